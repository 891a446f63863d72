// export_pcap_read_loop: the bare libpcap read loop over a capture file, the physical limit of
// the replay path.
#include <pcap/pcap.h>

#include <cstdint>
#include <cstdio>

namespace {
void count_packet(u_char *arg, const struct pcap_pkthdr *h, const u_char *) {
  auto *totals = reinterpret_cast<uint64_t *>(arg);
  totals[0]++;
  totals[1] += h->caplen;
}
}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: export_pcap_read_loop FILE\n");
    return 2;
  }
  char err[PCAP_ERRBUF_SIZE];
  pcap_t *p = pcap_open_offline(argv[1], err);
  if (p == nullptr) {
    fprintf(stderr, "%s\n", err);
    return 1;
  }
  uint64_t totals[2] = {0, 0};
  pcap_loop(p, -1, count_packet, reinterpret_cast<u_char *>(totals));
  pcap_close(p);
  printf("%llu packets %llu bytes\n", static_cast<unsigned long long>(totals[0]),
         static_cast<unsigned long long>(totals[1]));
  return 0;
}
