/*
 * Thin layer over the shared C netlink reader. Put encodes a 16-byte header, and Send and Receive
 * each move one datagram, mapping particular errno values to shared sentinel errors. ParseEvents
 * walks a received datagram into Message records whose Data spans point back into it. The
 * sentinels are function-local statics, so every call returns the same object for comparison.
 */
#include "unix/lowlevel/netlink/netlink.h"

#include <cerrno>

#include "common/netlink.h"
#include "runtime/hostbytes.h"

namespace deep::netlink {

// Offsets 0, 4, 6, 8 and 12 give 4+2+2+4+4 = 16 bytes in host order.
void Put(const NlMsghdr& hdr, std::span<std::byte, kHeaderLen> out) {
  runtime::StoreHost(out, 0, hdr.Len);
  runtime::StoreHost(out, 4, hdr.Type);
  runtime::StoreHost(out, 6, hdr.Flags);
  runtime::StoreHost(out, 8, hdr.Seq);
  runtime::StoreHost(out, 12, hdr.Pid);
}

const runtime::Error& Foreign() {
  static const runtime::Error e = runtime::Error::New("netlink datagram of another sender than the kernel dropped");
  return e;
}

const runtime::Error& Truncated() {
  static const runtime::Error e = runtime::Error::New("netlink datagram larger than the buffer dropped");
  return e;
}

const runtime::Error& Refused() {
  static const runtime::Error e = runtime::Error::FromErrno(ECONNREFUSED, "send");
  return e;
}

runtime::Error Send(int fd, std::span<const std::byte> request) {
  if (nl_send(fd, request.data(), request.size()) != 0) {
    // ECONNREFUSED returns the shared sentinel so callers can test for it with Is(); any other
    // errno gets a fresh error.
    return errno == ECONNREFUSED ? Refused() : runtime::Error::FromErrno(errno, "send");
  }
  return runtime::Error();
}

runtime::Error Receive(int fd, std::vector<std::byte>& buf) {
  // At most buf.size() bytes are read, so the caller must size buf before each call; a zero count
  // is treated as a dropped foreign datagram, and EMSGSIZE as a truncated one.
  const ssize_t n = nl_recv(fd, reinterpret_cast<uint8_t*>(buf.data()), buf.size(), 0, nullptr);
  if (n == 0) return Foreign();
  if (n < 0) return errno == EMSGSIZE ? Truncated() : runtime::Error::FromErrno(errno, "recvmsg");
  buf.resize(static_cast<size_t>(n));
  return runtime::Error();
}

runtime::Error ParseEvents(std::span<const std::byte> b, bool doneIsData, std::vector<Message>& out) {
  out.clear();
  nl_reader r;
  nl_reader_init_events(&r, doneIsData ? 1 : 0);
  const auto* base = reinterpret_cast<const uint8_t*>(b.data());
  nl_reader_feed(&r, base, b.size());
  for (;;) {
    nl_message m;
    switch (nl_next(&r, &m)) {
      case NL_MESSAGE:
        // Data is located by the pointer's offset from base, so every Message stays valid only
        // while b's storage lives.
        out.push_back({m.type, m.flags, m.seq, b.subspan(static_cast<size_t>(m.data - base), m.len)});
        break;
      case NL_END_OF_DATAGRAM:
      case NL_DONE:
        return runtime::Error();
      case NL_ERROR:
        return runtime::Error::FromErrno(r.error, "netlink error message");
      case NL_INTERRUPTED:
        return runtime::Error::New("netlink dump interrupted");
      case NL_MALFORMED:
        return runtime::Error::New("netlink message length does not fit the datagram");
    }
  }
}

}  // namespace deep::netlink
