// The one netlink reader of the agents: every socket's datagrams come through nl_recv, every
// message through nl_next and every attribute list through nl_attr_parse, so that each check is
// made once: the sender is the kernel, a datagram was not cut, a reply belongs to its request, an
// interrupted dump is said, error and end messages are told apart from data, and no length is
// trusted before it is checked against the bytes that are there.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "common/byte_cursor.h"

// What the reader did not hand on, by why.
struct nl_counts {
  uint64_t foreign;    // datagrams from a port other than the kernel's
  uint64_t truncated;  // datagrams larger than the receive buffer
  uint64_t stale;      // messages with another request's sequence number
  uint64_t malformed;  // messages or attributes whose length does not fit
};

// One datagram from the kernel into buf: its length; 0 when a datagram of another sender was
// dropped; -1 with errno (EMSGSIZE: the datagram was larger than size and is dropped; ENOBUFS: the
// kernel dropped messages; EAGAIN with MSG_DONTWAIT). `counts` may be null.
ssize_t nl_recv(int fd, uint8_t *buf, size_t size, int flags, nl_counts *counts);
// One request of len bytes to the kernel: 0, or -1 with errno.
int nl_send(int fd, const void *request, size_t len);

enum nl_step {
  NL_MESSAGE,          // a message for the caller
  NL_END_OF_DATAGRAM,  // read the next datagram
  NL_DONE,             // the dump ended, or the kernel acknowledged the request
  NL_ERROR,            // the kernel refused the request: the reader's error holds its errno
  NL_INTERRUPTED,      // the dump changed while it was read: ask again or report it
  NL_MALFORMED,        // a length that does not fit: the rest of the datagram is dropped
};

struct nl_message {
  uint16_t type;
  uint16_t flags;
  uint32_t seq;
  const uint8_t *data;  // the payload after the header
  uint32_t len;
};

struct nl_reader {
  uint32_t seq;      // the request's sequence number
  int check_seq;     // replies to a request; events carry their sender's own numbers
  int done_is_data;  // the process connector sends every event as NLMSG_DONE
  int error;         // errno of the last NL_ERROR
  byte_cursor cursor;
  nl_counts counts;
};

// A reader of the replies to the request numbered seq.
void nl_reader_init_request(nl_reader *r, uint32_t seq);
// A reader of a multicast group's events.
void nl_reader_init_events(nl_reader *r, int done_is_data);
// The datagram the following nl_next calls walk; it must outlive them.
void nl_reader_feed(nl_reader *r, const uint8_t *buf, size_t len);
// The next step of the datagram; *msg is set for NL_MESSAGE.
nl_step nl_next(nl_reader *r, nl_message *msg);

// An attribute's value; data is null when the list had none of the type.
struct nl_attr {
  const uint8_t *data;
  uint32_t len;
};

// The attributes of [data, data + len) into table[0..max_type] by type (the nested and
// byte-order flags masked off); types above max_type are skipped, and of two of one type the first
// is kept. 0, or -1 at an attribute whose length does not fit (those before it stay in the table).
int nl_attr_parse(const uint8_t *data, size_t len, nl_attr *table, uint16_t max_type);
