// Writes a numbered byte pattern to standard output for the supervisor benchmark.
//   engine_writer BYTES [RATE_BYTES_PER_SEC]
// Without a rate it writes as fast as the reader takes the bytes, waiting for room when the
// (non-blocking) pipe is full. With a rate it writes 4 KiB pieces on that schedule and counts
// every byte the full pipe refused, like a program that does not retry; the count goes to
// "writer.lost" in the working directory.
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

// The pattern repeats every 251 bytes (a prime, so no piece boundary lines up with it); every
// piece is a slice of one prepared buffer, which keeps the writer's own work out of the figure.
#define PERIOD 251

static unsigned char pattern_byte(unsigned long long off)
{
    return (unsigned char)(((off % PERIOD) * 2654435761ULL) >> 13);
}

static double now_sec(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    unsigned long long total = strtoull(argv[1], NULL, 10);
    double rate = argc > 2 ? strtod(argv[2], NULL) : 0;
    const size_t piece = rate > 0 ? 4096 : 65536;
    static unsigned char pattern[65536 + PERIOD];
    for (size_t i = 0; i < sizeof pattern; i++)
        pattern[i] = pattern_byte(i);
    unsigned long long off = 0, lost = 0;
    double start = now_sec();
    while (off < total) {
        size_t len = total - off < piece ? (size_t)(total - off) : piece;
        const unsigned char *buf = pattern + off % PERIOD;
        if (rate > 0) {
            double due = start + (double)off / rate;
            double wait = due - now_sec();
            if (wait > 0) {
                struct timespec ts = {(time_t)wait, (long)((wait - (double)(time_t)wait) * 1e9)};
                nanosleep(&ts, NULL);
            }
            ssize_t n = write(1, buf, len);
            if (n < 0)
                n = 0;
            lost += len - (size_t)n;
            off += len;
            continue;
        }
        size_t done = 0;
        while (done < len) {
            ssize_t n = write(1, buf + done, len - done);
            if (n < 0) {
                if (errno == EAGAIN) {
                    struct pollfd pfd = {1, POLLOUT, 0};
                    poll(&pfd, 1, -1);
                    continue;
                }
                if (errno == EINTR)
                    continue;
                return 1;
            }
            done += (size_t)n;
        }
        off += len;
    }
    if (rate > 0) {
        FILE *f = fopen("writer.lost", "w");
        if (f) {
            fprintf(f, "%llu\n", lost);
            fclose(f);
        }
    }
    return 0;
}
