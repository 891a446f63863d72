/*
 * Tests the length-prefixed frame writer and reader, and the background frame stream built on
 * them. Most cases run against in-memory sources and sinks that can hand out input a few bytes at
 * a time or fail after a set number of writes. Real socket and pipe descriptors are used to check
 * concurrent writers and cancellation. A writer frame is the payload length, in the chosen width
 * and byte order, followed by the payload. The RunReader tests route log lines through a capturing
 * sink and reset it to null before their assertions.
 */
#include "delim/delim.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "thread_syscall.h"

namespace deep::delim {
namespace {

using runtime::IoResult;

// Lets frames be written as literal byte values; each int is converted to one byte.
std::vector<std::byte> Bytes(std::initializer_list<int> v) {
  std::vector<std::byte> out;
  for (int b : v) out.push_back(static_cast<std::byte>(b));
  return out;
}

// Serves a fixed byte string, `chunk` bytes per read at most, to exercise read-full loops.
class MemReader final : public runtime::Reader {
 public:
  explicit MemReader(std::vector<std::byte> data, size_t chunk = 1 << 20)
      : data_(std::move(data)), chunk_(chunk) {}
  // Reports end of input only after every byte has been served. Otherwise it copies the smallest
  // of the buffer space, the bytes left and `chunk_`. With a chunk of 1, a 4-byte length needs
  // four calls, so the reader under test must keep reading until its field is full.
  IoResult Read(std::span<std::byte> p) override {
    if (pos_ == data_.size()) return {0, runtime::Eof()};
    size_t n = std::min({p.size(), data_.size() - pos_, chunk_});
    std::copy_n(data_.begin() + static_cast<long>(pos_), n, p.begin());
    pos_ += n;
    return {n, runtime::Error()};
  }

 private:
  std::vector<std::byte> data_;
  size_t pos_ = 0;
  size_t chunk_;
};

// Records every successful write in `data`. A `fail_after_` of -1 never fails. A value N lets N
// writes through and fails each one after that, storing nothing and reporting 0 bytes.
class MemWriter final : public runtime::Writer {
 public:
  IoResult Write(std::span<const std::byte> p) override {
    if (fail_after_ >= 0 && writes_ >= fail_after_) return {0, runtime::Error::New("disk full")};
    ++writes_;
    data.insert(data.end(), p.begin(), p.end());
    return {p.size(), runtime::Error()};
  }
  std::vector<std::byte> data;
  int fail_after_ = -1;
  int writes_ = 0;
};

// 300 is 0x012C, so the little-endian 32-bit prefix is 2C 01 00 00, and the sink holds 4 + 300 =
// 304 bytes.
TEST(Writer, FrameIsLittleEndianLengthThenPayload) {
  MemWriter sink;
  uint32_t len = 0;
  auto [w, err] = NewWriter(sink, ByteOrder::LittleEndian, &len);
  ASSERT_FALSE(err);
  std::vector<std::byte> msg(300, std::byte{0xAB});
  IoResult res = w->Write(msg);
  EXPECT_FALSE(res.err);
  EXPECT_EQ(res.n, 300u);
  ASSERT_EQ(sink.data.size(), 304u);
  EXPECT_EQ(std::vector<std::byte>(sink.data.begin(), sink.data.begin() + 4), Bytes({0x2C, 0x01, 0, 0}));
  EXPECT_EQ(len, 300u);
}

// Both writers share one sink. The 16-bit big-endian frame is 0,3 then three payload bytes. The
// empty 64-bit frame adds only eight zero length bytes, giving 13 bytes in all.
TEST(Writer, WidthsAndOrders) {
  MemWriter sink;
  uint16_t be16 = 0;
  int64_t le64 = 0;
  auto w16 = NewWriter(sink, ByteOrder::BigEndian, &be16).writer;
  auto w64 = NewWriter(sink, ByteOrder::LittleEndian, &le64).writer;
  std::vector<std::byte> three(3, std::byte{1});
  EXPECT_FALSE(w16->Write(three).err);
  EXPECT_FALSE(w64->Write({}).err);
  EXPECT_EQ(sink.data, Bytes({0, 3, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
  uint8_t small = 0;
  auto w8 = NewWriter(sink, ByteOrder::LittleEndian, &small).writer;
  sink.data.clear();
  std::vector<std::byte> big(300, std::byte{2});
  EXPECT_FALSE(w8->Write(big).err);
  // With a uint8_t delimiter, 300 is cut to 300 & 0xFF = 44 while the full payload is still
  // written.
  EXPECT_EQ(sink.data[0], std::byte{300 & 0xFF});  // only the low bits fit
}

TEST(Writer, FailedLengthWriteWritesNoPayload) {
  MemWriter sink;
  // A budget of zero writes fails the very first write, which is the length prefix. The test
  // expects the payload never to be attempted.
  sink.fail_after_ = 0;
  uint32_t len = 0;
  auto w = NewWriter(sink, ByteOrder::LittleEndian, &len).writer;
  std::vector<std::byte> msg(10);
  IoResult res = w->Write(msg);
  EXPECT_EQ(res.n, 0u);
  EXPECT_EQ(res.err.Text(), "disk full");
  EXPECT_TRUE(sink.data.empty());
}

TEST(Writer, NilDelimiterIsRefused) {
  MemWriter sink;
  auto [w, err] = NewWriter<uint32_t>(sink, ByteOrder::LittleEndian, nullptr);
  EXPECT_FALSE(w);
  EXPECT_EQ(err.Text(), "invalid delimiter type <nil>");
  MemReader src({});
  EXPECT_TRUE(NewReader<int16_t>(src, ByteOrder::BigEndian, nullptr, 10).err);
}

// Four threads each write 200 frames of 70000 + t*1000 bytes. These are larger than a socket
// buffer, so each frame takes several writes. The parse below only succeeds if no two frames
// interleave. The writer threads are joined at the end of the inner block, before the write end is
// closed.
TEST(Writer, ConcurrentWritersProduceWholeFrames) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  runtime::FdWriter out(sv[0]);
  uint32_t len = 0;
  auto w = NewWriter(out, ByteOrder::LittleEndian, &len).writer;
  constexpr int kFrames = 200;
  std::vector<std::byte> got;
  std::jthread drain([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(sv[1], buf, sizeof buf)) > 0) {
      auto* b = reinterpret_cast<std::byte*>(buf);
      got.insert(got.end(), b, b + n);
    }
  });
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < 4; ++t) {
      writers.emplace_back([&, t] {
        std::vector<std::byte> payload(70000 + t * 1000, static_cast<std::byte>('a' + t));
        for (int i = 0; i < kFrames; ++i) ASSERT_FALSE(w->Write(payload).err);
      });
    }
  }
  ::close(sv[0]);
  // The drain loop stops only when read returns 0. That happens once sv[0] is closed, so the close
  // must come before this join.
  drain.join();
  ::close(sv[1]);
  MemReader src(got);
  uint32_t rlen = 0;
  auto r = NewReader(src, ByteOrder::LittleEndian, &rlen, 1 << 20).reader;
  std::vector<std::byte> buf(1 << 20);
  int frames = 0;
  for (;;) {
    IoResult res = r->Read(buf);
    if (res.err) {
      EXPECT_TRUE(res.err.Is(runtime::Eof()));
      break;
    }
    ++frames;
    ASSERT_GE(res.n, 70000u);
    const std::byte first = buf[0];
    // The payload length identifies its writer. For example, a first byte of 'c' means thread 2,
    // so the length must be 70000 + 2*1000 = 72000.
    ASSERT_EQ(res.n, 70000u + static_cast<size_t>(static_cast<int>(first) - 'a') * 1000);
    for (size_t i = 0; i < res.n; ++i) ASSERT_EQ(buf[i], first);
  }
  EXPECT_EQ(frames, 4 * kFrames);
}

TEST(Reader, FramesEmptyFramesAndChunkedInput) {
  // The input is frame "abcde" (length 5), an empty frame (length 0) and frame "xy". Reading one
  // byte at a time forces every field to be assembled over several reads.
  MemReader src(Bytes({5, 0, 0, 0, 'a', 'b', 'c', 'd', 'e', 0, 0, 0, 0, 2, 0, 0, 0, 'x', 'y'}), 1);
  uint32_t len = 0;
  auto r = NewReader(src, ByteOrder::LittleEndian, &len, 65535).reader;
  std::vector<std::byte> buf(65535);
  IoResult res = r->Read(buf);
  ASSERT_FALSE(res.err);
  EXPECT_EQ(res.n, 5u);
  res = r->Read(buf);  // the empty frame is skipped
  ASSERT_FALSE(res.err);
  EXPECT_EQ(res.n, 2u);
  EXPECT_EQ(buf[0], std::byte{'x'});
  res = r->Read(buf);
  EXPECT_TRUE(res.err.Is(runtime::Eof()));
  EXPECT_TRUE(r->Read(buf).err.Is(runtime::Eof()));  // sticky
}

// A 2-byte buffer takes the first two bytes of the 3-byte frame. The next read returns only the
// remaining byte, not the start of the following frame.
TEST(Reader, SmallBufferNeverCrossesFrames) {
  MemReader src(Bytes({3, 0, 0, 0, 1, 2, 3, 1, 0, 0, 0, 9}));
  uint32_t len = 0;
  auto r = NewReader(src, ByteOrder::LittleEndian, &len, 100).reader;
  std::vector<std::byte> buf(2);
  EXPECT_EQ(r->Read(buf).n, 2u);
  EXPECT_EQ(r->Read(buf).n, 1u);
  IoResult res = r->Read(buf);
  EXPECT_EQ(res.n, 1u);
  EXPECT_EQ(buf[0], std::byte{9});
}

// Read as little-endian, 0,0,0,5 is 5<<24 = 83886080, and 0,0,1,0 is 65536, one above the limit.
// Then come half a length field, and a length of 4 with only 2 payload bytes; both truncations are
// expected to report unexpected EOF.
TEST(Reader, Errors) {
  struct Case {
    std::vector<std::byte> in;
    const char* want;
    bool unexpected_eof;
  } cases[] = {
      {Bytes({0, 0, 0, 5, 1, 2, 3, 4, 5}), "read oversized delimiter: 83886080>65535", false},
      {Bytes({0, 0, 1, 0}), "read oversized delimiter: 65536>65535", false},
      {Bytes({1, 0}), "unexpected EOF", true},
      {Bytes({4, 0, 0, 0, 1, 2}), "unexpected EOF", true},
  };
  for (const auto& c : cases) {
    MemReader src(c.in);
    uint32_t len = 0;
    auto r = NewReader(src, ByteOrder::LittleEndian, &len, 65535).reader;
    std::vector<std::byte> buf(65535);
    IoResult res = r->Read(buf);
    EXPECT_EQ(res.err.Text(), c.want);
    EXPECT_EQ(res.err.Is(runtime::UnexpectedEof()), c.unexpected_eof);
  }
}

TEST(Reader, SignedAndHugeUnsignedLengths) {
  {
    // A negative signed length is skipped like an empty frame.
    MemReader src(Bytes({0xFF, 0xFF, 0, 1, 'z'}));
    // Big-endian 0xFFFF read as int16_t is -1. That frame is skipped, and the next frame, of
    // length 1, holds 'z'.
    int16_t len = 0;
    auto r = NewReader(src, ByteOrder::BigEndian, &len, 10).reader;
    std::vector<std::byte> buf(10);
    IoResult res = r->Read(buf);
    EXPECT_EQ(res.n, 1u);
  }
  {
    // Eight 0xFF bytes as uint64_t give 18446744073709551615. The test expects the error text to
    // print it unsigned.
    MemReader src(Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    uint64_t len = 0;
    auto r = NewReader(src, ByteOrder::BigEndian, &len, 10).reader;
    std::vector<std::byte> buf(10);
    EXPECT_EQ(r->Read(buf).err.Text(), "read oversized delimiter: 18446744073709551615>10");
  }
}

TEST(RunReader, DeliversFramesThenClosesAtEnd) {
  std::vector<std::string> logs;
  runtime::log::SetSink([&](std::string_view l) { logs.emplace_back(l); });
  // A chunk of 3 makes length prefixes straddle reads. The third Recv is expected to report the
  // closed stream as an empty optional.
  MemReader src(Bytes({1, 0, 0, 0, 'a', 0, 0, 0, 0, 2, 0, 0, 0, 'b', 'c'}), 3);
  uint32_t len = 0;
  FrameStream s = RunReader(runtime::Context::Background(), src, ByteOrder::LittleEndian, &len, 65535);
  auto f1 = s.frames->Recv();
  auto f2 = s.frames->Recv();
  auto f3 = s.frames->Recv();
  s.task.join();
  runtime::log::SetSink(nullptr);
  ASSERT_TRUE(f1 && f2);
  EXPECT_EQ(f1->size(), 1u);
  EXPECT_EQ(*f2, Bytes({'b', 'c'}));
  EXPECT_FALSE(f3);
  EXPECT_TRUE(logs.empty());  // a clean end is silent
}

TEST(RunReader, OversizedFrameIsLoggedAndEndsStream) {
  std::vector<std::string> logs;
  runtime::log::SetSink([&](std::string_view l) { logs.emplace_back(l); });
  // Length 65536 exceeds the 65535 limit. The stream closes without a frame, and exactly one log
  // line is expected.
  MemReader src(Bytes({0, 0, 1, 0}));
  uint32_t len = 0;
  FrameStream s = RunReader(runtime::Context::Background(), src, ByteOrder::LittleEndian, &len, 65535);
  EXPECT_FALSE(s.frames->Recv());
  s.task.join();
  runtime::log::SetSink(nullptr);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_NE(logs[0].find("read oversized delimiter: 65536>65535"), std::string::npos);
}

TEST(RunReader, CancelStopsBlockedReader) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
  runtime::FdReader in(fds[0], ctx);
  uint32_t len = 0;
  FrameStream s = RunReader(ctx, in, ByteOrder::LittleEndian, &len, 65535);
  // Waits until the thread named "delim-reader" is inside a system call. This makes the cancel
  // reach a reader that is blocked on an empty pipe rather than one that has not started yet.
  EXPECT_TRUE(qrv_test::WaitThreadInSyscall(::getpid(), "delim-reader", qrv_test::kPollCalls));
  cancel();
  EXPECT_FALSE(s.frames->Recv());
  s.task.join();
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace deep::delim
