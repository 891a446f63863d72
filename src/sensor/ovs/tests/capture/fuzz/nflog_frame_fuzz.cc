// Fuzz target of the dropped-packet capture: arbitrary NFLOG frames through the attribute walk and
// the handler into the flow table; a payload found outside the frame aborts.
#include <pcap/pcap.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "sensor/common/flow_table.h"
#include "sensor/common/sensor_log.h"
#include "sensor/ovs/nflog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = [] {
    log_output = 0;
    return init_flow_table(1024, 300) == 0;
  }();
  if (!ready) return 0;
  uint8_t *frame = static_cast<uint8_t *>(malloc(size ? size : 1));
  if (size) memcpy(frame, data, size);
  uint32_t len = 0;
  const u_char *payload = get_payload_tlv(frame, static_cast<uint32_t>(size), &len);
  if (payload != nullptr && (payload < frame || payload + len > frame + size)) abort();
  struct pcap_pkthdr hdr = {};
  hdr.caplen = hdr.len = static_cast<uint32_t>(size);
  packet_handler_drop(nullptr, &hdr, frame);
  free(frame);
  return 0;
}
