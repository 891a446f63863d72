// Byte streams: reader and writer interfaces, file-descriptor implementations whose reads wake
// when a context is cancelled, and whole-buffer helpers.
#pragma once

#include <cstddef>
#include <mutex>
#include <span>

#include "runtime/context.h"
#include "runtime/error.h"

namespace deep::runtime {

struct [[nodiscard]] IoResult {
  size_t n = 0;
  Error err;
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to p.size() bytes; 0 bytes only together with an error (Eof() at the end).
  virtual IoResult Read(std::span<std::byte> p) = 0;
};

class ReadCloser : public Reader {
 public:
  virtual Error Close() = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of p or returns an error with the count written so far.
  virtual IoResult Write(std::span<const std::byte> p) = 0;
};

// Reads exactly p.size() bytes: Eof() when the stream ends before the first byte,
// UnexpectedEof() when it ends after some.
IoResult ReadFull(Reader& r, std::span<std::byte> p);

// Reads from a descriptor, waiting in poll() on it and on the context's wake fd, so a blocked
// read returns the context's error when the context ends.
class FdReader final : public ReadCloser {
 public:
  FdReader(int fd, Context ctx) : fd_(fd), ctx_(std::move(ctx)) {}
  IoResult Read(std::span<std::byte> p) override;
  // Closes the descriptor once; later reads fail.
  Error Close() override;

 private:
  std::mutex mu_;
  int fd_;
  Context ctx_;
};

// Writes whole buffers to a descriptor: short writes and EINTR are continued, a non-blocking
// descriptor is waited on.
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  IoResult Write(std::span<const std::byte> p) override;

 private:
  int fd_;
};

// The loop behind FdWriter, for callers holding a raw descriptor.
IoResult WriteAll(int fd, std::span<const std::byte> p);

inline std::span<const std::byte> AsBytes(std::string_view s) {
  return std::as_bytes(std::span<const char>(s.data(), s.size()));
}

}  // namespace deep::runtime
