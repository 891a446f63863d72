// The "ssl" transport: a TLS client connection to a collector over a buffered BIO chain.
#pragma once

#include <cstddef>

using BIO = struct bio_st;

// Write buffer of a connection; a frame larger than it is refused.
constexpr int SSL_WRITE_BUFFER_SIZE = 2048000;

// The client context, made once: 0; -1 when it cannot be made; -2 when the client key does not
// belong to the client certificate (said once: no collector can ever connect, the program ends).
int init_ssl_context();
int ssl_connect(void **pdata, const char *hostname, const char *port, long timeout_us);
int ssl_reconnect(void *pdata, long timeout_us, int with_reset);
long bio_ssl_write(void *pdata, const void *buf, size_t size, long timeout_us);
long bio_ssl_read(void *pdata, void *buf, size_t size, long timeout_us);
long ssl_pending(void *pdata);
long ssl_shutdown(void *pdata, long timeout_us);
void ssl_close(void *pdata);
void print_ssl_errors(BIO *bio, const char *prefx);
