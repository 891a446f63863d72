// Writes the replay benchmark's capture: about a million packets across 100,000 flows, a few
// thousand of them live at a time, cut to a 128-byte snapshot like a live capture.
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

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
  sensor_test::PcapWriter w(argv[1]);
  if (!w.ok()) return 1;
  std::mt19937 rng(11);
  std::vector<uint32_t> slot_flow(live), slot_sent(live, 0);
  uint32_t next_flow = 0;
  for (uint32_t s = 0; s < live; s++) slot_flow[s] = next_flow++;
  uint64_t t = 1700000000000000ull;
  uint64_t written = 0;
  uint32_t open = live;
  while (open > 0) {
    uint32_t s = rng() % live;
    if (slot_sent[s] == per_flow) continue;
    uint32_t wire = 0;
    sensor_test::Bytes frame = sensor_bench::MixFrame(slot_flow[s], slot_sent[s], &wire);
    uint32_t wire_len = wire;
    if (frame.size() > 128) frame.resize(128);
    w.Add(t, frame, wire_len);
    t += 10;  // 100,000 packets per second of capture time
    written++;
    if (++slot_sent[s] == per_flow) {
      if (next_flow < flows) {
        slot_flow[s] = next_flow++;
        slot_sent[s] = 0;
      } else {
        open--;
      }
    }
  }
  printf("%llu packets, %u flows\n", static_cast<unsigned long long>(written), next_flow);
  return 0;
}
