// Any datagram goes through the netlink reader and the connector and process-event decoders
// without a crash or an overread.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "unix/lowlevel/cnproc/cnproc.h"
#include "unix/lowlevel/connector/connector.h"
#include "unix/lowlevel/netlink/netlink.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace deep;
  std::span<const std::byte> b(reinterpret_cast<const std::byte*>(data), size);
  std::vector<netlink::Message> msgs;
  (void)netlink::ParseEvents(b, true, msgs);
  for (const netlink::Message& m : msgs) {
    if (m.Data.data() < b.data() || m.Data.data() + m.Data.size() > b.data() + b.size()) __builtin_trap();
    connector::CnMsg ch;
    std::span<const std::byte> cnPayload;
    if (connector::Parse(m.Data, ch, cnPayload)) cnPayload = m.Data;
    cnproc::ProcEventHeader ph;
    cnproc::ProcEventData pd;
    (void)cnproc::ParseProcEvent(cnPayload, ph, pd);
  }
  return 0;
}
