// Test helper: writes LINES numbered lines ("%08u\n") to standard output in pieces of CHUNK bytes.
// The supervisor hands its programs a non-blocking pipe, so a full pipe is waited out, not lost.
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 3)
        return 2;
    unsigned long lines = strtoul(argv[1], NULL, 10);
    size_t chunk = strtoul(argv[2], NULL, 10);
    if (chunk == 0)
        return 2;
    std::string all;
    char line[24];
    for (unsigned long i = 0; i < lines; i++) {
        snprintf(line, sizeof line, "%08lu\n", i);
        all += line;
    }
    size_t off = 0;
    while (off < all.size()) {
        size_t len = all.size() - off < chunk ? all.size() - off : chunk;
        ssize_t n = write(1, all.data() + off, len);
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
        off += (size_t)n;
    }
    return 0;
}
