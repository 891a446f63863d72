// The physical limit of the capture-file path: libpcap reads every packet and does nothing else,
// LOOPS times over (1 by default), as qrv-sensor -l replays a file.
#include <pcap/pcap.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {
void count_packet(u_char *user, const struct pcap_pkthdr *header, const u_char *) {
  unsigned long long *counts = reinterpret_cast<unsigned long long *>(user);
  counts[0]++;
  counts[1] += header->caplen;
}
}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s FILE [LOOPS]\n", argv[0]);
    return 2;
  }
  int loops = argc > 2 ? atoi(argv[2]) : 1;
  if (loops < 1) {
    fprintf(stderr, "LOOPS must be positive\n");
    return 2;
  }
  char errbuf[PCAP_ERRBUF_SIZE];
  auto start = std::chrono::steady_clock::now();
  unsigned long long counts[2] = {0, 0};
  for (int i = 0; i < loops; i++) {
    pcap_t *p = pcap_open_offline(argv[1], errbuf);
    if (p == nullptr) {
      fprintf(stderr, "%s\n", errbuf);
      return 1;
    }
    pcap_loop(p, -1, count_packet, reinterpret_cast<u_char *>(counts));
    pcap_close(p);
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  printf("%llu packets in %.3f s\n", counts[0], secs);
  return 0;
}
