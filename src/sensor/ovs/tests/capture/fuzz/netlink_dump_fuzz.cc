// Fuzz target of the interface monitor's dump walk: arbitrary datagrams as link or address dumps
// into the table (the first byte picks which), over a table that keeps what earlier inputs left.
#include <linux/rtnetlink.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "sensor/ovs/iface_monitor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  uint16_t type = (data[0] & 1) ? RTM_NEWADDR : RTM_NEWLINK;
  if (data[0] & 2) reset_iface_info();
  // An exact-size copy, so that any read past the datagram is caught.
  size_t len = size - 1;
  uint8_t *buf = static_cast<uint8_t *>(malloc(len ? len : 1));
  if (len) memcpy(buf, data + 1, len);
  nl_reader reader;
  nl_reader_init_request(&reader, 0);
  iface_info_lock();
  iface_apply_dump(&reader, buf, len, type);
  iface_info_unlock();
  free(buf);
  return 0;
}
