// Fuzz target of the socket-diagnostics answers: the first byte picks the TCP-statistics dump or
// the answer to a lookup (and its family), the rest is one kernel datagram through the reader.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "sensor/ovs/sock_diag.h"
#include "sensor/ovs/ss_stats.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  // An exact-size copy, so that a read past the datagram is caught.
  size_t len = size - 1;
  auto *buf = static_cast<uint8_t *>(malloc(len ? len : 1));
  if (len) memcpy(buf, data + 1, len);
  nl_reader reader;
  nl_reader_init_request(&reader, 1);
  if ((data[0] & 1) == 0) {
    nl_reader_feed(&reader, buf, len);
    nl_message m;
    while (nl_next(&reader, &m) == NL_MESSAGE) {
      ss_entry e;
      ss_entry_from_diag(&m, &e);
    }
  } else {
    uint8_t src[16] = {10, 0, 0, 1};
    uint8_t dst[16] = {10, 0, 0, 2};
    uint32_t inode, uid, state;
    diag_answer_from_datagram(&reader, buf, len, (data[0] & 2) ? AF_INET6 : AF_INET, src, dst, 40000, 443, &inode,
                              &uid, &state);
  }
  free(buf);
  return 0;
}
