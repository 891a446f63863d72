// Length-delimited frames: a length field (one of the eight fixed-width integer types, in the
// caller's byte order) followed by that many payload bytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "runtime/chan.h"
#include "runtime/context.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/strings.h"
#include "runtime/task.h"

namespace deep::delim {

enum class ByteOrder { LittleEndian, BigEndian };

template <class T>
concept LengthType =
    std::is_same_v<T, int8_t> || std::is_same_v<T, int16_t> || std::is_same_v<T, int32_t> ||
    std::is_same_v<T, int64_t> || std::is_same_v<T, uint8_t> || std::is_same_v<T, uint16_t> ||
    std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t>;

namespace detail {

template <LengthType T>
void Encode(T v, ByteOrder order, std::byte* out) {
  using U = std::make_unsigned_t<T>;
  U u = static_cast<U>(v);
  for (size_t i = 0; i < sizeof(T); ++i) {
    size_t pos = order == ByteOrder::LittleEndian ? i : sizeof(T) - 1 - i;
    out[pos] = static_cast<std::byte>(u & 0xFF);
    u = static_cast<U>(static_cast<uint64_t>(u) >> 8);
  }
}

template <LengthType T>
T Decode(const std::byte* in, ByteOrder order) {
  using U = std::make_unsigned_t<T>;
  uint64_t u = 0;
  for (size_t i = 0; i < sizeof(T); ++i) {
    size_t pos = order == ByteOrder::LittleEndian ? sizeof(T) - 1 - i : i;
    u = (u << 8) | static_cast<uint8_t>(in[pos]);
  }
  return static_cast<T>(static_cast<U>(u));
}

inline runtime::Error NilDelimiter() { return runtime::Error::New("invalid delimiter type <nil>"); }

}  // namespace detail

// Writes one frame per Write call; concurrent callers' frames never interleave.
template <LengthType T>
class Writer final : public runtime::Writer {
 public:
  Writer(runtime::Writer& realWriter, ByteOrder order, T* delimiter)
      : real_(realWriter), order_(order), delimiter_(delimiter) {}

  // Returns the payload bytes written. A failed length write writes no payload.
  runtime::IoResult Write(std::span<const std::byte> p) override {
    std::lock_guard lock(mu_);
    *delimiter_ = static_cast<T>(p.size());  // beyond the type's range only the low bits stay
    std::byte head[sizeof(T)];
    detail::Encode(*delimiter_, order_, head);
    runtime::IoResult res = real_.Write(head);
    if (res.err) return {0, res.err};
    return real_.Write(p);
  }

  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }

 private:
  std::mutex mu_;
  runtime::Writer& real_;
  const ByteOrder order_;
  T* const delimiter_;
};

template <LengthType T>
struct WriterResult {
  std::unique_ptr<Writer<T>> writer;
  runtime::Error err;
};

template <LengthType T>
WriterResult<T> NewWriter(runtime::Writer& realWriter, ByteOrder order, T* delimiter) {
  if (delimiter == nullptr) return {nullptr, detail::NilDelimiter()};
  return {std::make_unique<Writer<T>>(realWriter, order, delimiter), runtime::Error()};
}

// Returns payload bytes of at most one frame per call; frames of length 0 are skipped. The first
// error is kept and returned by every later call.
template <LengthType T>
class Reader final : public runtime::Reader {
 public:
  Reader(runtime::Reader& realReader, ByteOrder order, T* delimiter, int64_t maxSize)
      : real_(realReader), order_(order), delimiter_(delimiter), max_size_(maxSize) {}

  runtime::IoResult Read(std::span<std::byte> p) override {
    if (err_) return {0, err_};
    while (bytes_rem_ <= 0) {
      std::byte head[sizeof(T)];
      runtime::IoResult res = runtime::ReadFull(real_, head);
      if (res.err) {
        err_ = res.err;
        return {0, err_};
      }
      *delimiter_ = detail::Decode<T>(head, order_);
      const T len = *delimiter_;
      bool oversized;
      if constexpr (std::is_unsigned_v<T>) {
        // Compared unsigned: a huge 64-bit length must not turn negative and pass as empty.
        oversized = max_size_ < 0 || static_cast<uint64_t>(len) > static_cast<uint64_t>(max_size_);
      } else {
        oversized = static_cast<int64_t>(len) > max_size_;
      }
      if (oversized) {
        bytes_rem_ = 0;
        if constexpr (std::is_unsigned_v<T>) {
          err_ = runtime::Error::New(runtime::Sprintf("read oversized delimiter: %llu>%lld",
                                                      static_cast<unsigned long long>(len),
                                                      static_cast<long long>(max_size_)));
        } else {
          err_ = runtime::Error::New(runtime::Sprintf("read oversized delimiter: %lld>%lld",
                                                      static_cast<long long>(len),
                                                      static_cast<long long>(max_size_)));
        }
        return {0, err_};
      }
      bytes_rem_ = static_cast<int64_t>(len);
    }
    size_t want = std::min<uint64_t>(static_cast<uint64_t>(bytes_rem_), p.size());
    runtime::IoResult res = runtime::ReadFull(real_, p.first(want));
    if (res.err) {
      // The stream ended inside the payload.
      err_ = res.err.Is(runtime::Eof()) ? runtime::UnexpectedEof() : res.err;
    }
    bytes_rem_ -= static_cast<int64_t>(res.n);
    return {res.n, err_};
  }

 private:
  runtime::Reader& real_;
  const ByteOrder order_;
  T* const delimiter_;
  const int64_t max_size_;
  int64_t bytes_rem_ = 0;
  runtime::Error err_;
};

template <LengthType T>
struct ReaderResult {
  std::unique_ptr<Reader<T>> reader;
  runtime::Error err;
};

template <LengthType T>
ReaderResult<T> NewReader(runtime::Reader& realReader, ByteOrder order, T* delimiter,
                          int64_t maxSize) {
  if (delimiter == nullptr) return {nullptr, detail::NilDelimiter()};
  return {std::make_unique<Reader<T>>(realReader, order, delimiter, maxSize), runtime::Error()};
}

using Frame = std::vector<std::byte>;
using FrameChan = runtime::Chan<Frame>;

// The reader task and the channel it hands whole frames on, one at a time. The channel closes
// when the task ends: at the end of input, on an error (logged), or when the context ends.
struct FrameStream {
  std::shared_ptr<FrameChan> frames;
  runtime::Task task;
};

// `realReader` and `delimiter` must outlive the task.
template <LengthType T>
FrameStream RunReader(runtime::Context ctx, runtime::Reader& realReader, ByteOrder order,
                      T* delimiter, int64_t maxSize) {
  auto frames = std::make_shared<FrameChan>(0);
  runtime::Task task = runtime::Go("delim-reader", [ctx, &realReader, order, delimiter, maxSize,
                                                    frames] {
    auto [reader, err] = NewReader(realReader, order, delimiter, maxSize);
    if (err) {
      runtime::log::Print(err.Text());
      frames->Close();
      return;
    }
    const size_t cap = maxSize > 0 ? static_cast<size_t>(maxSize) : 0;
    for (;;) {
      Frame buf(cap);
      runtime::IoResult res = reader->Read(buf);
      if (res.err) {
        if (!res.err.Is(runtime::Eof()) && !ctx.Done()) runtime::log::Print(res.err.Text());
        break;
      }
      buf.resize(res.n);
      if (!frames->Send(std::move(buf), ctx.Token())) break;
    }
    frames->Close();
  });
  return {std::move(frames), std::move(task)};
}

}  // namespace deep::delim
