/*
 * Implements the byte-stream helpers. ReadFull loops on a Reader until the buffer is full and
 * classifies an early end. FdReader polls its descriptor together with the context's wake fd, so
 * cancellation interrupts a blocked read. WriteAll continues over short writes, EINTR and EAGAIN,
 * and FdWriter simply delegates to it.
 */
#include "runtime/io.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace deep::runtime {

IoResult ReadFull(Reader& r, std::span<std::byte> p) {
  size_t got = 0;
  while (got < p.size()) {
    IoResult res = r.Read(p.subspan(got));
    got += res.n;
    if (res.err) {
      // An error arriving with the final bytes is dropped, since the caller already got everything
      // it asked for.
      if (got == p.size()) return {got, Error()};
      // For example, 2 of 4 bytes then Eof gives {2, UnexpectedEof}; Eof before any byte passes
      // through as Eof.
      if (res.err.Is(Eof()) && got > 0) return {got, UnexpectedEof()};
      return {got, res.err};
    }
  }
  return {got, Error()};
}

IoResult FdReader::Read(std::span<std::byte> p) {
  int fd;
  {
    std::lock_guard lock(mu_);
    // The descriptor is copied under the lock and the lock is released, so Close is not held up by
    // a long poll.
    fd = fd_;
  }
  if (fd < 0) return {0, Error::New("read: file already closed")};
  if (p.empty()) return {0, Error()};
  for (;;) {
    if (ctx_.Done()) return {0, ctx_.Err()};
    pollfd fds[2] = {{fd, POLLIN, 0}, {ctx_.WakeFd(), POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return {0, Error::FromErrno(errno, "poll")};
    }
    // The wake fd is checked before the data fd, so a cancelled context wins even when data is
    // also ready.
    if (fds[1].revents != 0) return {0, ctx_.Err()};
    if (fds[0].revents == 0) continue;
    ssize_t n = ::read(fd, p.data(), p.size());
    if (n > 0) return {static_cast<size_t>(n), Error()};
    if (n == 0) return {0, Eof()};
    if (errno == EINTR || errno == EAGAIN) continue;
    return {0, Error::FromErrno(errno, "read")};
  }
}

Error FdReader::Close() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return Error::New("close: file already closed");
  int rc = ::close(fd_);
  fd_ = -1;
  if (rc < 0 && errno != EINTR) return Error::FromErrno(errno, "close");
  return Error();
}

IoResult WriteAll(int fd, std::span<const std::byte> p) {
  size_t done = 0;
  while (done < p.size()) {
    ssize_t n = ::write(fd, p.data() + done, p.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd pfd{fd, POLLOUT, 0};
      ::poll(&pfd, 1, -1);
      continue;
    }
    if (n == 0) return {done, Error::New("write: no progress")};
    return {done, Error::FromErrno(errno, "write")};
  }
  return {done, Error()};
}

IoResult FdWriter::Write(std::span<const std::byte> p) { return WriteAll(fd_, p); }

}  // namespace deep::runtime
