// The physical limit of the capture-file path: libpcap reads every packet and does nothing else.
#include <pcap/pcap.h>

#include <chrono>
#include <cstdio>

namespace {
void count_packet(u_char *user, const struct pcap_pkthdr *header, const u_char *) {
  unsigned long long *counts = reinterpret_cast<unsigned long long *>(user);
  counts[0]++;
  counts[1] += header->caplen;
}
}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  char errbuf[PCAP_ERRBUF_SIZE];
  auto start = std::chrono::steady_clock::now();
  pcap_t *p = pcap_open_offline(argv[1], errbuf);
  if (p == nullptr) {
    fprintf(stderr, "%s\n", errbuf);
    return 1;
  }
  unsigned long long counts[2] = {0, 0};
  pcap_loop(p, -1, count_packet, reinterpret_cast<u_char *>(counts));
  pcap_close(p);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  printf("%llu packets in %.3f s\n", counts[0], secs);
  return 0;
}
