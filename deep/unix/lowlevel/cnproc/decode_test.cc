/*
 * Table tests for the three decoding layers of a process-connector datagram (netlink framing, the
 * connector header and the process event itself), plus Pack and the kind names. Inputs are built
 * with LeBytes. Each case lists the error text expected, or none, and what must survive: payload
 * sizes, the variant alternative or the header fields.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <variant>

#include "le_bytes.h"
#include "unix/lowlevel/cnproc/cnproc.h"
#include "unix/lowlevel/connector/connector.h"
#include "unix/lowlevel/netlink/netlink.h"

namespace deep {
namespace {

using qrv::testing::LeBytes;

// Zero-filled bytes, for runt inputs and padding.
std::vector<std::byte> Zeros(size_t n) { return std::vector<std::byte>(n); }

std::vector<std::byte> Cat(std::vector<std::byte> a, const std::vector<std::byte>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A process-event header: kind, cpu, time stamp.
LeBytes Event(uint32_t what, uint32_t cpu = 3, uint64_t ts = 0x1122334455667788) {
  LeBytes b;
  b.u32(what).u32(cpu).u64(ts);
  return b;
}

TEST(NetlinkParseEvents, LengthsTypesAndErrors) {
  // A 16-byte netlink header: length, type, flags, sequence, port id.
  auto msg = [](uint32_t len, uint16_t type, uint32_t seq) { return LeBytes().u32(len).u16(type).u16(0).u32(seq).u32(0).b; };
  struct Case {
    const char* name;
    std::vector<std::byte> in;
    const char* err;  // nullptr: no error
    std::vector<size_t> payloads;
  };
  // Length 21 gives a 5-byte payload, and the next message starts at 24, the length rounded up to
  // 4. Type 2 is the netlink error message: its code becomes the errno text, while the event
  // before it is still returned.
  const std::vector<Case> cases = {
      {"empty", {}, nullptr, {}},
      {"15 bytes", Zeros(15), "netlink message length does not fit the datagram", {}},
      {"header only, Len 16", msg(16, 3, 7), nullptr, {0}},
      {"Len below header", msg(15, 3, 7), "netlink message length does not fit the datagram", {}},
      {"Len past the bytes", Cat(msg(24, 3, 7), Zeros(7)), "netlink message length does not fit the datagram", {}},
      {"two messages, the first padded", Cat(Cat(msg(21, 3, 7), Zeros(8)), msg(16, 3, 8)), nullptr, {5, 0}},
      {"error message after an event", Cat(msg(16, 3, 7), Cat(msg(20, 2, 7), LeBytes().u32(-EPERM).b)),
       "netlink error message: Operation not permitted", {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<netlink::Message> msgs;
    runtime::Error err = netlink::ParseEvents(c.in, true, msgs);
    if (c.err) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Text(), c.err);
    } else {
      EXPECT_FALSE(err) << err.Text();
    }
    ASSERT_EQ(msgs.size(), c.payloads.size());
    for (size_t i = 0; i < msgs.size(); ++i) {
      // The error message itself is not returned, so each message kept has type 3.
      EXPECT_EQ(msgs[i].Type, 3);
      EXPECT_EQ(msgs[i].Seq, 7u + i);
      EXPECT_EQ(msgs[i].Data.size(), c.payloads[i]);
    }
  }
}

TEST(ConnectorParse, LengthChecks) {
  // A 20-byte connector header: idx 1, val 1, sequence 42, ack 0, then the 16-bit payload length
  // and flags.
  auto hdr = [](uint16_t len) { return LeBytes().u32(1).u32(1).u32(42).u32(0).u16(len).u16(0).b; };
  struct Case {
    const char* name;
    std::vector<std::byte> in;
    const char* err;
    size_t payload;
  };
  // A payload is exactly Len bytes, so bytes past it are left out; 16385 is refused as a length
  // here and by Pack below.
  const std::vector<Case> cases = {
      {"19 bytes", Zeros(19), "runt buffer: 19 < CN_HDRLEN", 0},
      {"empty payload", hdr(0), nullptr, 0},
      {"39 of 40 payload bytes", Cat(hdr(40), Zeros(39)), "runt buffer: 39 < reported: 40", 0},
      {"exact payload", Cat(hdr(40), Zeros(40)), nullptr, 40},
      {"trailing bytes ignored", Cat(hdr(4), Zeros(40)), nullptr, 4},
      {"bogus length", Cat(hdr(16385), Zeros(16385)), "bogus length in header: 16385", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    connector::CnMsg h;
    std::span<const std::byte> payload;
    runtime::Error err = connector::Parse(c.in, h, payload);
    // Seq is filled as soon as 20 header bytes exist, even when the length check then fails.
    EXPECT_EQ(h.Seq, c.in.size() >= 20 ? 42u : 0u);
    if (c.err) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Text(), c.err);
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(h.Id.Idx, 1u);
    EXPECT_EQ(payload.size(), c.payload);
  }
}

TEST(ConnectorPack, SetsLengthAndRoundTrips) {
  std::vector<std::byte> out;
  const std::vector<std::byte> op = LeBytes().u32(cnproc::kMcastListen).b;
  // Len is given as 999, but Pack writes the payload's size: 4 at bytes 16 and 17, little-endian.
  ASSERT_FALSE(connector::Pack({{1, 1}, 0, 0, 999, 0}, op, out));
  ASSERT_EQ(out.size(), 24u);
  EXPECT_EQ(out[16], std::byte{4});
  EXPECT_EQ(out[17], std::byte{0});
  connector::CnMsg h;
  std::span<const std::byte> payload;
  ASSERT_FALSE(connector::Parse(out, h, payload));
  EXPECT_EQ(h.Len, 4);
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), op.begin(), op.end()));

  runtime::Error err = connector::Pack({}, Zeros(16385), out);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "oversized payload: 16385");
  // A refused payload leaves the output empty.
  EXPECT_TRUE(out.empty());
}

TEST(ParseProcEvent, Kinds) {
  struct Case {
    const char* name;
    std::vector<std::byte> in;
    const char* err;
    // Alternative 0 is monostate, 1 ack, 2 fork and so on, in the order of ProcEventData.
    size_t index;  // the variant alternative expected
  };
  // A runt record still selects its kind's alternative, and its message counts data bytes only,
  // without the 16-byte header. The 16-character name fills the comm record exactly (8 bytes of
  // ids plus 16 makes 24), while short gives 13. Bytes past the 16-byte exit record are ignored.
  const std::vector<Case> cases = {
      {"short header", Zeros(15), "runt buffer: 15 < minimum proc_event", 0},
      {"unknown kind", Event(0x20).b, "unsupported 'what' opcode: 0x20", 0},
      {"ack", Event(0).u32(0).b, nullptr, 1},
      {"runt ack", Event(0).b, "runt ack buffer: 0", 1},
      {"fork", Event(1).u32(1).u32(1).u32(2).u32(2).b, nullptr, 2},
      {"runt fork", Event(1).u32(1).u32(1).u32(2).b, "runt fork buffer: 12", 2},
      {"exec", Event(2).u32(5).u32(5).b, nullptr, 3},
      {"runt exec", Event(2).u32(5).b, "runt exec buffer: 4", 3},
      {"uid", Event(4).u32(5).u32(5).u32(1000).u32(0).b, nullptr, 4},
      {"gid", Event(0x40).u32(5).u32(5).u32(1000).u32(0).b, nullptr, 4},
      {"runt id", Event(0x40).u32(5).u32(5).u32(1000).b, "runt id buffer: 12", 4},
      {"sid", Event(0x80).u32(5).u32(5).b, nullptr, 5},
      {"runt sid", Event(0x80).u32(5).b, "runt sid buffer: 4", 5},
      {"ptrace", Event(0x100).u32(5).u32(5).u32(6).u32(6).b, nullptr, 6},
      {"runt ptrace", Event(0x100).u32(5).b, "runt ptrace buffer: 4", 6},
      {"comm", Event(0x200).u32(5).u32(5).str("kworker/u16:1xyz").b, nullptr, 7},
      {"runt comm", Event(0x200).u32(5).u32(5).str("short").b, "runt comm buffer: 13", 7},
      {"coredump", Event(0x40000000).u32(5).u32(5).b, nullptr, 8},
      {"runt coredump", Event(0x40000000).b, "runt coredump buffer: 0", 8},
      {"exit", Event(0x80000000).u32(5).u32(5).u32(768).u32(17).b, nullptr, 9},
      {"exit of 24 data bytes", Event(0x80000000).u32(5).u32(5).u32(768).u32(17).u32(9).u32(9).b, nullptr, 9},
      {"runt exit", Event(0x80000000).u32(5).u32(5).u32(768).b, "runt exit buffer: 12", 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cnproc::ProcEventHeader h;
    cnproc::ProcEventData d;
    runtime::Error err = cnproc::ParseProcEvent(c.in, h, d);
    if (c.err) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Text(), c.err);
    } else {
      EXPECT_FALSE(err) << err.Text();
    }
    EXPECT_EQ(d.index(), c.index);
    if (c.in.size() >= cnproc::kHeaderLen) {
      // The header is returned with every data error.
      EXPECT_EQ(h.Cpu, 3u);
      EXPECT_EQ(h.Timestamp_ns, 0x1122334455667788u);
    }
  }
}

TEST(ParseProcEvent, Fields) {
  cnproc::ProcEventHeader h;
  cnproc::ProcEventData d;
  // The two trailing words are ignored; only the first four fill the exit record.
  ASSERT_FALSE(cnproc::ParseProcEvent(Event(0x80000000).u32(10).u32(11).u32(768).u32(17).u32(1).u32(1).b, h, d));
  const auto& exit = std::get<cnproc::ProcEventExit>(d);
  EXPECT_EQ(exit.Process_pid, 10);
  EXPECT_EQ(exit.Process_tgid, 11);
  EXPECT_EQ(exit.Exit_code, 768u);
  EXPECT_EQ(exit.Exit_signal, 17u);

  ASSERT_FALSE(cnproc::ParseProcEvent(Event(1).u32(1).u32(2).u32(3).u32(4).b, h, d));
  const auto& fork = std::get<cnproc::ProcEventFork>(d);
  EXPECT_EQ(fork.Parent_pid, 1);
  EXPECT_EQ(fork.Parent_tgid, 2);
  EXPECT_EQ(fork.Child_pid, 3);
  EXPECT_EQ(fork.Child_tgid, 4);

  ASSERT_FALSE(cnproc::ParseProcEvent(Event(4).u32(7).u32(7).u32(1000).u32(0).b, h, d));
  EXPECT_EQ(std::get<cnproc::ProcEventID>(d).R, 1000u);
  EXPECT_EQ(std::get<cnproc::ProcEventID>(d).E, 0u);

  // A runt record comes back all zero.
  EXPECT_TRUE(cnproc::ParseProcEvent(Event(1).u32(9).b, h, d));
  EXPECT_EQ(std::get<cnproc::ProcEventFork>(d).Parent_pid, 0);
}

TEST(ProcEventWhat, Names) {
  EXPECT_EQ(cnproc::String(cnproc::PROC_EVENT_EXIT), "PROC_EVENT_EXIT");
  EXPECT_EQ(cnproc::String(cnproc::PROC_EVENT_GID), "PROC_EVENT_GID");
  // 0x20 has no name and prints as decimal 32.
  EXPECT_EQ(cnproc::String(0x20), "ProcEventWhat(32)");
}

}  // namespace
}  // namespace deep
