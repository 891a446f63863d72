// Any datagram goes through the three decoding layers without a crash or an overread.
#include <cstddef>
#include <cstdint>
#include <span>

#include "unix/lowlevel/cnproc/cnproc.h"
#include "unix/lowlevel/connector/connector.h"
#include "unix/lowlevel/netlink/netlink.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace deep;
  std::span<const std::byte> b(reinterpret_cast<const std::byte*>(data), size);
  netlink::NlMsghdr nh;
  std::span<const std::byte> nlPayload;
  if (netlink::Parse(b, nh, nlPayload)) nlPayload = b;
  connector::CnMsg ch;
  std::span<const std::byte> cnPayload;
  if (connector::Parse(nlPayload, ch, cnPayload)) cnPayload = nlPayload;
  cnproc::ProcEventHeader ph;
  cnproc::ProcEventData pd;
  (void)cnproc::ParseProcEvent(cnPayload, ph, pd);
  return 0;
}
