#include "unix/lowlevel/netlink/netlink.h"

#include "runtime/hostbytes.h"
#include "runtime/strings.h"

namespace deep::netlink {

using runtime::LoadHost;

runtime::Error Parse(std::span<const std::byte> b, NlMsghdr& hdr, std::span<const std::byte>& payload) {
  hdr = {};
  payload = {};
  if (b.size() < kHeaderLen) {
    return runtime::Error::New(runtime::Sprintf("runt buffer: %zu < NLMSG_HDRLEN", b.size()));
  }
  hdr.Len = LoadHost<uint32_t>(b, 0);
  hdr.Type = LoadHost<uint16_t>(b, 4);
  hdr.Flags = LoadHost<uint16_t>(b, 6);
  hdr.Seq = LoadHost<uint32_t>(b, 8);
  hdr.Pid = LoadHost<uint32_t>(b, 12);
  if (hdr.Len < kHeaderLen) {
    return runtime::Error::New(runtime::Sprintf("bad length: %u < NLMSG_HDRLEN", hdr.Len));
  }
  if (b.size() < hdr.Len) {
    return runtime::Error::New(runtime::Sprintf("runt buffer: %zu < reported: %u", b.size(), hdr.Len));
  }
  payload = b.subspan(kHeaderLen, hdr.Len - kHeaderLen);
  return runtime::Error();
}

void Put(const NlMsghdr& hdr, std::span<std::byte, kHeaderLen> out) {
  runtime::StoreHost(out, 0, hdr.Len);
  runtime::StoreHost(out, 4, hdr.Type);
  runtime::StoreHost(out, 6, hdr.Flags);
  runtime::StoreHost(out, 8, hdr.Seq);
  runtime::StoreHost(out, 12, hdr.Pid);
}

}  // namespace deep::netlink
