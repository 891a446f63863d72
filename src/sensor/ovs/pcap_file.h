// Capture-file mode: the file reader feeds the flow table and drives the exports by the packets'
// own time.
#pragma once
#include <pcap/pcap.h>
#include <sys/time.h>

#include <cstdint>

struct pcap_handler_file_args {
  uint64_t *previous_time_us;        // wall clock when the current pass began (pacing)
  struct timeval *pcap_file_prev_ts;  // packet time of the last export
  int debug;
  struct timeval last_pkt_ts;         // time of the last packet read
};

// libpcap callback: export when the packet is more than one export interval after the last export,
// then the packet into the flow table under flow_table_mutex.
void packet_handler_file(u_char *args, const struct pcap_pkthdr *header, const u_char *packet);

uint64_t get_current_time(void);

// One pass over the file: up to packet_cnt packets (0 = all; fewer once the end of the program is asked for: the
// replay stops reading at the next frame and exports what it read),
// then one export pass at the time of the last packet. 0, or -1 when the file cannot be opened
// ("Couldn't open pcap %s: %s\n"), its link type is not Ethernet, or a read fails (libpcap's error
// is logged; what was read is exported).
int replay_pcap_file(const char *file_name, uint32_t packet_cnt, pcap_handler_file_args *args);

// The capture-file main loop: `loop_on_pfile` passes ("num of loops left = %d\n" between them; 0
// replays practically without end), ended early when the end of the program is asked for. 0, or -1 when a pass fails.
int run_pcap_file_loop(const char *file_name, pcap_handler_file_args *args);
