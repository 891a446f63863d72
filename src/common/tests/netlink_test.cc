/*
 * Tests the netlink reader in two ways. Crafted datagrams and attribute lists are built byte by
 * byte and walked to their last step, and the payload sizes, step, errno and counters are checked
 * against each case. Live sockets check a routing-netlink link dump ending in NLMSG_DONE, a
 * refused request, a datagram too large for the buffer, and a datagram from another user-space
 * socket. The live tests skip where the kernel or the permissions give no socket.
 */
#include "common/netlink.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Appends the raw bytes of v in host order, which is the order netlink headers use.
template <class T>
void Append(Bytes &out, const T &v) {
  size_t at = out.size();
  out.resize(at + sizeof v);
  memcpy(out.data() + at, &v, sizeof v);
}

// A message of nlmsg_len `len` (its header plus `body` when len is 0), padded to 4 bytes.
Bytes Msg(uint16_t type, uint32_t seq, const Bytes &body = {}, uint16_t flags = 0, uint32_t len = 0) {
  nlmsghdr h{};
  // A given len makes a header that lies about its size: 12 is below the 16-byte header, and 40
  // reaches past a 24-byte message.
  h.nlmsg_len = len != 0 ? len : static_cast<uint32_t>(NLMSG_HDRLEN + body.size());
  h.nlmsg_type = type;
  h.nlmsg_flags = flags;
  h.nlmsg_seq = seq;
  Bytes out;
  Append(out, h);
  // The header plus the body is padded to 4 bytes: 16 + 5 = 21 becomes 24.
  out.resize((sizeof h + body.size() + 3) & ~size_t{3});
  if (!body.empty()) memcpy(out.data() + sizeof h, body.data(), body.size());
  return out;
}

Bytes Int(int v) {
  Bytes out;
  Append(out, v);
  return out;
}

// Cutting Msg(16, 7, Bytes(5, 1)) to 21 bytes leaves exactly nlmsg_len with no padding.
Bytes Cut(Bytes b, size_t n) {
  b.resize(n);
  return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The steps of one datagram up to the first that is no message, with the payload sizes of the
// messages handed on.
struct Walk {
  std::vector<uint32_t> messages;
  nl_step last;
  // The reader is kept so the tests can read its counters and error after the walk.
  nl_reader r;
};

// In request mode the reader checks sequence number seq, 7 by default; in event mode done_is_data
// is 1, so NLMSG_DONE is returned as data.
Walk WalkDatagram(const Bytes &datagram, bool request, uint32_t seq = 7) {
  Walk w{};
  if (request) {
    nl_reader_init_request(&w.r, seq);
  } else {
    nl_reader_init_events(&w.r, 1);
  }
  // An exact-size copy: a read past the datagram is caught under AddressSanitizer.
  std::vector<uint8_t> exact(datagram);
  // An empty datagram is fed as null with size 0; nl_next then ends at once, since nothing is
  // left.
  nl_reader_feed(&w.r, exact.empty() ? nullptr : exact.data(), exact.size());
  nl_message m;
  for (;;) {
    w.last = nl_next(&w.r, &m);
    if (w.last != NL_MESSAGE) break;
    // Each payload handed on must lie wholly inside the copy.
    EXPECT_GE(m.data, exact.data());
    EXPECT_LE(m.data + m.len, exact.data() + exact.size());
    w.messages.push_back(m.len);
  }
  return w;
}

TEST(NetlinkReader, CraftedDatagrams) {
  struct Case {
    const char *name;
    Bytes datagram;
    bool request;
    std::vector<uint32_t> messages;
    nl_step last;
    int error;
    uint64_t stale, malformed;
  };
  const Bytes body8(8, 0xab);
  // In "truncated header", 15 bytes cannot hold the 16-byte header. In "good then bad length", the
  // first 24-byte message yields 8 bytes, then 99 exceeds the 16 left. In "wrong sequence number
  // skipped", both seq 6 messages, the error among them, are counted stale, and the datagram ends
  // normally. In "error without its code", 2 payload bytes are under 4, so the good message after
  // it is dropped too.
  const Case cases[] = {
      {"empty", {}, true, {}, NL_END_OF_DATAGRAM, 0, 0, 0},
      {"truncated header", Bytes(15, 0), true, {}, NL_MALFORMED, 0, 0, 1},
      {"length below the header", Msg(16, 7, body8, 0, 12), true, {}, NL_MALFORMED, 0, 0, 1},
      {"length past the datagram", Msg(16, 7, body8, 0, 40), true, {}, NL_MALFORMED, 0, 0, 1},
      {"good then bad length", Cat({Msg(16, 7, body8), Msg(16, 7, {}, 0, 99)}), true, {8}, NL_MALFORMED, 0, 0, 1},
      {"two messages, padded, then done", Cat({Msg(16, 7, Bytes(5, 1)), Msg(16, 7, body8), Msg(NLMSG_DONE, 7, Int(0))}),
       true, {5, 8}, NL_DONE, 0, 0, 0},
      {"last message unpadded", Cut(Msg(16, 7, Bytes(5, 1)), 21), true, {5},
       NL_END_OF_DATAGRAM, 0, 0, 0},
      {"wrong sequence number skipped", Cat({Msg(16, 6, body8), Msg(NLMSG_ERROR, 6, Int(-EBUSY)), Msg(16, 7, body8)}),
       true, {8}, NL_END_OF_DATAGRAM, 0, 2, 0},
      {"dump interrupted", Cat({Msg(16, 7, body8), Msg(16, 7, body8, NLM_F_MULTI | NLM_F_DUMP_INTR)}), true, {8},
       NL_INTERRUPTED, 0, 0, 0},
      {"error message", Msg(NLMSG_ERROR, 7, Cat({Int(-ENOENT), Msg(18, 7)})), true, {}, NL_ERROR, ENOENT, 0, 0},
      {"acknowledgement", Msg(NLMSG_ERROR, 7, Cat({Int(0), Msg(18, 7)})), true, {}, NL_DONE, 0, 0, 0},
      {"error without its code", Cat({Msg(NLMSG_ERROR, 7, Bytes(2, 0)), Msg(16, 7, body8)}), true, {}, NL_MALFORMED, 0, 0,
       1},
      {"error code no errno", Msg(NLMSG_ERROR, 7, Int(INT_MIN)), true, {}, NL_ERROR, EPROTO, 0, 0},
      {"positive error code", Msg(NLMSG_ERROR, 7, Int(5)), true, {}, NL_ERROR, EPROTO, 0, 0},
      {"no-op skipped", Cat({Msg(NLMSG_NOOP, 7), Msg(16, 7, body8)}), true, {8}, NL_END_OF_DATAGRAM, 0, 0, 0},
      {"events: any sequence number, done is data", Cat({Msg(NLMSG_DONE, 1, body8), Msg(NLMSG_DONE, 900, body8)}), false,
       {8, 8}, NL_END_OF_DATAGRAM, 0, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Walk w = WalkDatagram(c.datagram, c.request);
    EXPECT_EQ(w.messages, c.messages);
    EXPECT_EQ(w.last, c.last);
    if (c.last == NL_ERROR) {
      EXPECT_EQ(w.r.error, c.error);
    }
    EXPECT_EQ(w.r.counts.stale, c.stale);
    EXPECT_EQ(w.r.counts.malformed, c.malformed);
    // Once a datagram is dropped, nothing more comes of it.
    if (c.last == NL_MALFORMED) {
      nl_message m;
      // The cursor was moved to the end, so the walk cannot restart midway.
      EXPECT_EQ(nl_next(&w.r, &m), NL_END_OF_DATAGRAM);
    }
  }
}

// An attribute of `type` with `value`, padded, or with the length field `len` when given.
Bytes Attr(uint16_t type, const Bytes &value, uint16_t len = 0) {
  nlattr a{};
  // A given len makes the length field lie, below the 4-byte header or past the list.
  a.nla_len = len != 0 ? len : static_cast<uint16_t>(NLA_HDRLEN + value.size());
  a.nla_type = type;
  Bytes out;
  Append(out, a);
  out.resize((sizeof a + value.size() + 3) & ~size_t{3});
  if (!value.empty()) memcpy(out.data() + sizeof a, value.data(), value.size());
  return out;
}

TEST(NetlinkAttributes, IntoATableByType) {
  struct Case {
    const char *name;
    Bytes list;
    int result;
    std::vector<int> lengths;  // of types 0..3, -1 when absent
  };
  // Types 9 and 0x3fff are above max_type 3. In "overflow past the end", 200 exceeds the 8 bytes
  // left, yet type 1 stays. A length of 3 is below the header. The 2 trailing bytes of "cut
  // header" cannot hold a header. In "last value unpadded", 7 bytes are the 4-byte header plus 3.
  const Case cases[] = {
      {"empty", {}, 0, {-1, -1, -1, -1}},
      {"by type, padded", Cat({Attr(1, Bytes(3, 1)), Attr(3, Bytes(4, 3))}), 0, {-1, 3, -1, 4}},
      {"unknown types skipped", Cat({Attr(9, Bytes(4, 9)), Attr(2, Bytes(1, 2)), Attr(0x3fff, {})}), 0, {-1, -1, 1, -1}},
      {"first of a type kept", Cat({Attr(2, Bytes(4, 1)), Attr(2, Bytes(8, 2))}), 0, {-1, -1, 4, -1}},
      {"flags masked", Attr(NLA_F_NESTED | 1, Bytes(4, 0)), 0, {-1, 4, -1, -1}},
      {"empty value", Attr(0, {}), 0, {0, -1, -1, -1}},
      {"overflow past the end", Cat({Attr(1, Bytes(4, 1)), Attr(2, Bytes(4, 2), 200)}), -1, {-1, 4, -1, -1}},
      {"length below the header", Cat({Attr(3, Bytes(4, 1)), Attr(2, {}, 3)}), -1, {-1, -1, -1, 4}},
      {"cut header", Cat({Attr(1, {}), Bytes(2, 0)}), -1, {-1, 0, -1, -1}},
      {"last value unpadded", Cut(Attr(1, Bytes(3, 1)), 7), 0, {-1, 3, -1, -1}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes exact(c.list);
    nl_attr table[4];
    EXPECT_EQ(nl_attr_parse(exact.data(), exact.size(), table, 3), c.result);
    for (int t = 0; t < 4; t++) {
      SCOPED_TRACE(t);
      // An absent type has null data and is shown as -1.
      EXPECT_EQ(table[t].data == nullptr ? -1 : static_cast<int>(table[t].len), c.lengths[t]);
      if (table[t].data != nullptr) {
        EXPECT_LE(table[t].data + table[t].len, exact.data() + exact.size());
      }
    }
  }
}

// A routing-netlink socket; -1 (and the test skips) where the kernel has none.
int RouteSocket() { return socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE); }

int SendRequest(int fd, uint16_t type, uint16_t flags, uint32_t seq) {
  struct {
    nlmsghdr h;
    rtgenmsg g;
  } req{};
  // NLMSG_LENGTH adds the header to the rtgenmsg size, and the result is the whole request length
  // sent.
  req.h.nlmsg_len = NLMSG_LENGTH(sizeof req.g);
  req.h.nlmsg_type = type;
  req.h.nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags);
  req.h.nlmsg_seq = seq;
  // AF_UNSPEC asks for every family.
  req.g.rtgen_family = AF_UNSPEC;
  return nl_send(fd, &req, req.h.nlmsg_len);
}

TEST(NetlinkKernel, DumpOfLinksEndsWithDone) {
  int fd = RouteSocket();
  if (fd < 0) GTEST_SKIP() << "no routing netlink: " << strerror(errno);
  ASSERT_EQ(SendRequest(fd, RTM_GETLINK, NLM_F_DUMP, 41), 0);
  nl_reader r;
  nl_reader_init_request(&r, 41);
  // A dump may span several datagrams, so reading goes on while the walk ends with
  // NL_END_OF_DATAGRAM.
  std::vector<uint8_t> buf(32768);
  int links = 0;
  nl_step step = NL_END_OF_DATAGRAM;
  while (step == NL_END_OF_DATAGRAM) {
    // Passing the reader's own counters makes drops at receive show in the same totals.
    ssize_t n = nl_recv(fd, buf.data(), buf.size(), 0, &r.counts);
    ASSERT_GT(n, 0) << strerror(errno);
    nl_reader_feed(&r, buf.data(), static_cast<size_t>(n));
    nl_message m;
    while ((step = nl_next(&r, &m)) == NL_MESSAGE) {
      EXPECT_EQ(m.type, RTM_NEWLINK);
      links++;
    }
  }
  EXPECT_EQ(step, NL_DONE);
  EXPECT_GE(links, 1);  // the loopback device is in every namespace
  close(fd);
}

TEST(NetlinkKernel, RefusedRequestIsAnError) {
  int fd = RouteSocket();
  if (fd < 0) GTEST_SKIP() << "no routing netlink: " << strerror(errno);
  // RTM_MAX + 1 is no routing message type; NLM_F_ACK asks the kernel to answer, and it refuses
  // with EOPNOTSUPP.
  ASSERT_EQ(SendRequest(fd, RTM_MAX + 1, NLM_F_ACK, 5), 0);
  std::vector<uint8_t> buf(8192);
  ssize_t n = nl_recv(fd, buf.data(), buf.size(), 0, nullptr);
  ASSERT_GT(n, 0) << strerror(errno);
  nl_reader r;
  nl_reader_init_request(&r, 5);
  nl_reader_feed(&r, buf.data(), static_cast<size_t>(n));
  nl_message m;
  EXPECT_EQ(nl_next(&r, &m), NL_ERROR);
  EXPECT_EQ(r.error, EOPNOTSUPP);
  close(fd);
}

TEST(NetlinkKernel, DatagramLargerThanTheBufferIsDropped) {
  int fd = RouteSocket();
  if (fd < 0) GTEST_SKIP() << "no routing netlink: " << strerror(errno);
  ASSERT_EQ(SendRequest(fd, RTM_GETLINK, NLM_F_DUMP, 1), 0);
  // The first dump datagram is expected to exceed 32 bytes, so it is cut and dropped.
  uint8_t small[32];
  nl_counts counts{};
  errno = 0;
  EXPECT_EQ(nl_recv(fd, small, sizeof small, 0, &counts), -1);
  EXPECT_EQ(errno, EMSGSIZE);
  EXPECT_EQ(counts.truncated, 1u);
  close(fd);
}

TEST(NetlinkKernel, DatagramOfAnotherProcessIsDropped) {
  // User-space sockets of the same family may write to each other's port.
  int rx = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_USERSOCK);
  int tx = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_USERSOCK);
  if (rx < 0 || tx < 0) GTEST_SKIP() << "no user-space netlink: " << strerror(errno);
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  // Binding with nl_pid 0 lets the kernel pick a port, which getsockname then reads back.
  ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr *>(&local), sizeof local), 0);
  socklen_t len = sizeof local;
  ASSERT_EQ(getsockname(rx, reinterpret_cast<sockaddr *>(&local), &len), 0);
  // A forged refusal with sequence number 0 would read as an error if it were accepted.
  Bytes forged = Msg(NLMSG_ERROR, 0, Int(-EPERM));
  ssize_t sent = sendto(tx, forged.data(), forged.size(), 0, reinterpret_cast<sockaddr *>(&local), sizeof local);
  if (sent < 0 && errno == EPERM) GTEST_SKIP() << "sending to another port needs CAP_NET_ADMIN here";
  ASSERT_EQ(sent, static_cast<ssize_t>(forged.size()));
  uint8_t buf[256];
  nl_counts counts{};
  // The sender's nl_pid is not 0, so the datagram is dropped and 0 comes back.
  EXPECT_EQ(nl_recv(rx, buf, sizeof buf, 0, &counts), 0);
  EXPECT_EQ(counts.foreign, 1u);
  close(rx);
  close(tx);
}

}  // namespace
