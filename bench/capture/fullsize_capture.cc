// Copies a capture file with each frame's wire length set to its captured length: the frames
// tcpreplay puts on a veth are then exactly those a replay of the copy reads.
#include <pcap/pcap.h>

#include <cstdio>

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s IN OUT\n", argv[0]);
    return 2;
  }
  char errbuf[PCAP_ERRBUF_SIZE];
  pcap_t *in = pcap_open_offline(argv[1], errbuf);
  if (in == nullptr) {
    fprintf(stderr, "%s\n", errbuf);
    return 1;
  }
  pcap_dumper_t *out = pcap_dump_open(in, argv[2]);
  if (out == nullptr) {
    fprintf(stderr, "%s\n", pcap_geterr(in));
    return 1;
  }
  struct pcap_pkthdr *h;
  const u_char *data;
  while (pcap_next_ex(in, &h, &data) == 1) {
    struct pcap_pkthdr copy = *h;
    copy.len = copy.caplen;
    pcap_dump(reinterpret_cast<u_char *>(out), &copy, data);
  }
  pcap_dump_close(out);
  pcap_close(in);
  return 0;
}
