/*
 * Implements the reader declared in netlink.h over the byte cursor. nl_recv and nl_send wrap
 * recvmsg and sendto and retry on EINTR. nl_next resumes at the position the reader's cursor kept
 * from its last call, so a caller feeds one datagram and calls nl_next until a step other than
 * NL_MESSAGE comes back. nl_attr_parse walks a separate cursor of its own.
 */
#include "common/netlink.h"

#include <errno.h>
#include <linux/netlink.h>
#include <sys/socket.h>

#include <climits>
#include <cstring>

namespace {

// Messages and attributes start 4-byte aligned; the last one may end unpadded.
uint32_t padded_step(uint32_t len, uint32_t left) {
  // The length is rounded up to a multiple of 4, so 21 becomes 24. If rounding wraps (step < len),
  // or the padded step passes the end, as with an unpadded last item of 21 bytes with 21 left, the
  // step is exactly what is left, so the cursor lands at the end instead of failing.
  uint32_t step = (len + 3u) & ~3u;
  return step < len || step > left ? left : step;
}

// Cursor sizes are 32-bit, so a longer buffer is walked only up to UINT32_MAX bytes.
uint32_t clamp_size(size_t len) { return len < UINT32_MAX ? static_cast<uint32_t>(len) : UINT32_MAX; }

}  // namespace

ssize_t nl_recv(int fd, uint8_t *buf, size_t size, int flags, nl_counts *counts) {
  struct sockaddr_nl from;
  struct iovec iov = {buf, size};
  struct msghdr msg;
  memset(&from, 0, sizeof from);
  memset(&msg, 0, sizeof msg);
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  ssize_t n;
  do {
    n = recvmsg(fd, &msg, flags);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return -1;
  // Truncation is checked before the sender, so a cut datagram from any port counts as truncated.
  // Its partial copy is never handed on.
  if ((msg.msg_flags & MSG_TRUNC) != 0) {
    if (counts != nullptr) counts->truncated++;
    errno = EMSGSIZE;
    return -1;
  }
  // Any local process may send to our port; only the kernel's word counts.
  if (msg.msg_namelen < sizeof from || from.nl_family != AF_NETLINK || from.nl_pid != 0) {
    if (counts != nullptr) counts->foreign++;
    // 0 rather than -1, so a caller can simply read the next datagram.
    return 0;
  }
  return n;
}

int nl_send(int fd, const void *request, size_t len) {
  struct sockaddr_nl kernel;
  memset(&kernel, 0, sizeof kernel);
  // An nl_pid of 0 addresses the kernel.
  kernel.nl_family = AF_NETLINK;
  ssize_t n;
  do {
    n = sendto(fd, request, len, 0, reinterpret_cast<const sockaddr *>(&kernel), sizeof kernel);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return -1;
  // A partial send is reported as EMSGSIZE.
  if (static_cast<size_t>(n) != len) {
    errno = EMSGSIZE;
    return -1;
  }
  return 0;
}

void nl_reader_init_request(nl_reader *r, uint32_t seq) {
  // Zeroing also clears the counters, the error, the cursor and done_is_data.
  memset(r, 0, sizeof *r);
  r->seq = seq;
  r->check_seq = 1;
}

void nl_reader_init_events(nl_reader *r, int done_is_data) {
  memset(r, 0, sizeof *r);
  r->done_is_data = done_is_data;
}

// Only the cursor is reset, so the counters and the error carry over from datagram to datagram.
void nl_reader_feed(nl_reader *r, const uint8_t *buf, size_t len) { r->cursor = make_cursor(buf, clamp_size(len)); }

nl_step nl_next(nl_reader *r, nl_message *msg) {
  byte_cursor &c = r->cursor;
  while (cursor_left(c) > 0) {
    struct nlmsghdr nh;
    cursor_copy(&c, 0, &nh, sizeof nh);
    // A short header is copied as zeros with the cursor failed. The length must cover the header
    // and fit in what is left; otherwise the cursor jumps to the end, so the next call returns
    // NL_END_OF_DATAGRAM.
    if (c.failed || nh.nlmsg_len < NLMSG_HDRLEN || nh.nlmsg_len > cursor_left(c)) {
      r->counts.malformed++;
      cursor_skip(&c, cursor_left(c));
      return NL_MALFORMED;
    }
    const uint8_t *data = cursor_take(&c, NLMSG_HDRLEN, nh.nlmsg_len - NLMSG_HDRLEN);
    uint32_t len = nh.nlmsg_len - NLMSG_HDRLEN;
    // The cursor moves past this message before any check, so every return and continue below
    // resumes at the next message.
    cursor_skip(&c, padded_step(nh.nlmsg_len, cursor_left(c)));
    // The sequence check comes first, so an NLMSG_ERROR of another request counts as stale instead
    // of failing this one.
    if (r->check_seq && nh.nlmsg_seq != r->seq) {
      r->counts.stale++;
      continue;
    }
    if (nh.nlmsg_flags & NLM_F_DUMP_INTR) return NL_INTERRUPTED;
    if (nh.nlmsg_type == NLMSG_NOOP) continue;
    if (nh.nlmsg_type == NLMSG_ERROR) {
      int code;
      // An error payload starts with an int code, so at least 4 bytes are needed.
      if (len < sizeof code) {
        r->counts.malformed++;
        cursor_skip(&c, cursor_left(c));
        return NL_MALFORMED;
      }
      memcpy(&code, data, sizeof code);
      if (code == 0) return NL_DONE;
      // A positive or unnegatable code is no errno the kernel would send.
      r->error = code < 0 && code != INT_MIN ? -code : EPROTO;
      return NL_ERROR;
    }
    // With done_is_data set, NLMSG_DONE falls through and is returned as a message.
    if (nh.nlmsg_type == NLMSG_DONE && !r->done_is_data) return NL_DONE;
    msg->type = nh.nlmsg_type;
    msg->flags = nh.nlmsg_flags;
    msg->seq = nh.nlmsg_seq;
    msg->data = data;
    msg->len = len;
    return NL_MESSAGE;
  }
  return NL_END_OF_DATAGRAM;
}

int nl_attr_parse(const uint8_t *data, size_t len, nl_attr *table, uint16_t max_type) {
  // The table must hold max_type + 1 entries.
  memset(table, 0, (static_cast<size_t>(max_type) + 1) * sizeof *table);
  byte_cursor c = make_cursor(data, clamp_size(len));
  while (cursor_left(c) > 0) {
    struct nlattr a;
    cursor_copy(&c, 0, &a, sizeof a);
    // Entries filled before the bad attribute are kept.
    if (c.failed || a.nla_len < NLA_HDRLEN || a.nla_len > cursor_left(c)) return -1;
    uint16_t type = a.nla_type & NLA_TYPE_MASK;
    // An empty value still gets a non-null pointer from cursor_take, so it counts as present and
    // blocks a later one of its type.
    if (type <= max_type && table[type].data == nullptr) {
      table[type].data = cursor_take(&c, NLA_HDRLEN, a.nla_len - NLA_HDRLEN);
      table[type].len = a.nla_len - NLA_HDRLEN;
    }
    cursor_skip(&c, padded_step(a.nla_len, cursor_left(c)));
  }
  return 0;
}
