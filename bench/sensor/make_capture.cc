// Writes the replay benchmark's capture: about a million packets across 100,000 flows, a few
// thousand of them live at a time, cut to a 128-byte snapshot like a live capture.
#include <cstdio>
#include <cstdlib>

#include "pcap_writer.h"
#include "synthetic_mix.h"

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s FILE [flows] [packets-per-flow] [live]\n", argv[0]);
    return 2;
  }
  uint32_t flows = argc > 2 ? static_cast<uint32_t>(atoi(argv[2])) : 100000;
  uint32_t per_flow = argc > 3 ? static_cast<uint32_t>(atoi(argv[3])) : 10;
  uint32_t live = argc > 4 ? static_cast<uint32_t>(atoi(argv[4])) : 3000;
  if (flows == 0 || per_flow == 0 || live == 0 || live > flows) {
    fprintf(stderr, "flows, packets per flow and live must be positive, live at most flows\n");
    return 2;
  }
  sensor_test::PcapWriter w(argv[1]);
  if (!w.ok()) return 1;
  uint64_t written = sensor_bench::WriteMixCapture(w, flows, per_flow, live);
  printf("%llu packets, %u flows\n", static_cast<unsigned long long>(written), flows);
  return 0;
}
