// Writes the replay benchmark's capture: about a million packets across 100,000 flows, a few
// thousand of them live at a time, cut to a 128-byte snapshot like a live capture. A number of
// copies after the live count writes the capture that many times, each copy a second after the one
// before: the traffic a long-running sensor sees. With "syn-data" instead: one SYN carrying data
// for each flow, the capture that makes the packet path warn.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pcap_writer.h"
#include "synthetic_mix.h"

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr,
            "usage: %s FILE [flows] [packets-per-flow] [live] [copies]\n       %s FILE syn-data [flows]\n",
            argv[0], argv[0]);
    return 2;
  }
  if (argc > 2 && strcmp(argv[2], "syn-data") == 0) {
    uint32_t flows = argc > 3 ? static_cast<uint32_t>(atoi(argv[3])) : 36000;
    sensor_test::PcapWriter w(argv[1]);
    if (!w.ok()) return 1;
    using namespace sensor_test;
    for (uint32_t f = 0; f < flows; f++) {
      TcpOpts t;
      t.sport = static_cast<uint16_t>(1024 + f % 60000);
      t.payload = 10;
      Ipv4Opts ip;
      ip.src = ip4(10, static_cast<uint8_t>(f >> 16), static_cast<uint8_t>(f >> 8), static_cast<uint8_t>(f));
      w.Add(1700000000000000ull + 20ull * f, Frame(Ethernet(0x0800), Ipv4(ip, Tcp(t))));
    }
    printf("%u packets, %u flows\n", flows, flows);
    return 0;
  }
  uint32_t flows = argc > 2 ? static_cast<uint32_t>(atoi(argv[2])) : 100000;
  uint32_t per_flow = argc > 3 ? static_cast<uint32_t>(atoi(argv[3])) : 10;
  uint32_t live = argc > 4 ? static_cast<uint32_t>(atoi(argv[4])) : 3000;
  int copies = argc > 5 ? atoi(argv[5]) : 1;
  if (flows == 0 || per_flow == 0 || live == 0 || live > flows || copies < 1) {
    fprintf(stderr, "flows, packets per flow, live and copies must be positive, live at most flows\n");
    return 2;
  }
  sensor_test::PcapWriter w(argv[1]);
  if (!w.ok()) return 1;
  uint64_t written = 0;
  uint64_t start = 1700000000000000ull;
  for (int c = 0; c < copies; c++) {
    uint64_t packets = sensor_bench::WriteMixCapture(w, flows, per_flow, live, start);
    written += packets;
    start += packets * 10 + 1000000;  // one packet every 10 µs, then a second of quiet
  }
  printf("%llu packets, %u flows\n", static_cast<unsigned long long>(written), flows);
  return 0;
}
