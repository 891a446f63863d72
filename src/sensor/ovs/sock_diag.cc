// Socket diagnostics: one old-style (type 18) inet_diag request per lookup, and /proc scans for the
// process holding a socket inode.
#include "sensor/ovs/sock_diag.h"

#include <dirent.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "common/netlink.h"
#include "sensor/common/sensor_log.h"

namespace {

// The old single-socket query (TCPDIAG_GETSOCK): the kernel answers with at most one socket.
constexpr uint16_t kTcpDiagGetSock = 18;
// Size of the buffer each reply datagram is received into.
constexpr size_t kReplyMax = 8192;

// The netlink header followed directly by the request, sent as one message whose nlmsg_len covers
// both.
struct diag_request {
  nlmsghdr nlh;
  inet_diag_req req;
};
// The kernel reads the request right after the 16-byte header, so any padding would shift it: 16 +
// 60 = 76.
static_assert(sizeof(diag_request) == 76, "the request is 76 bytes");

// One socket inode and the pid of a process found holding it.
struct inode_pid {
  uint32_t inode;
  int pid;
};

// is_initialized tells get_pid_from_inode_pid_mapping whether to build first; total_used counts
// filled entries, which stay in /proc scan order, so the sockets of one process are adjacent.
struct inode_pid_map {
  int is_initialized;
  int total_used;
  inode_pid inode_pid_storage[INODE_PID_MAP_MAX];
};

// Shared by every map function below with no locking.
inode_pid_map inode_pid_global_map;
// Effective capacity of the map, never above INODE_PID_MAP_MAX.
uint32_t s_inode_pid_map_limit = INODE_PID_MAP_MAX;
// The monotonic second the map was emptied in by get_pid_from_inode_pid_mapping_at.
uint64_t s_inode_pid_map_second = 0;
// Tells "no second recorded yet" apart from second 0, so the first timed lookup always resets the
// map.
bool s_inode_pid_map_second_known = false;

// The cookies are INET_DIAG_NOCOOKIE, so the kernel matches the socket by addresses and ports
// alone. Ports go out in network order. Returns nl_send's result, which the caller treats as
// success only when it is 0.
int send_diag_message(int fd, uint32_t seq, int addr_family, const uint8_t *src_address,
                      const uint8_t *dst_address, uint16_t src_port, uint16_t dst_port) {
  // Value-initialised, so the unused address bytes, states and other fields go out as zero.
  diag_request msg{};
  msg.nlh.nlmsg_len = sizeof(msg);
  msg.nlh.nlmsg_type = kTcpDiagGetSock;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.nlh.nlmsg_seq = seq;
  msg.req.idiag_family = static_cast<uint8_t>(addr_family);
  msg.req.id.idiag_sport = htons(src_port);
  msg.req.id.idiag_dport = htons(dst_port);
  // For IPv4 only the first of the four address words is filled; the rest stay zero.
  size_t len = addr_family == AF_INET ? 4 : 16;
  memcpy(msg.req.id.idiag_src, src_address, len);
  memcpy(msg.req.id.idiag_dst, dst_address, len);
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return nl_send(fd, &msg, sizeof(msg));
}

// Positive decimal name of a /proc entry, else 0.
int pid_of_entry(const char *name) {
  char *end = nullptr;
  errno = 0;
  long v = strtol(name, &end, 10);
  // errno catches overflow, end == name catches no digits, *end catches trailing text: "self" or
  // "12a" give 0, "123" gives 123.
  if (errno != 0 || end == name || *end != '\0' || v <= 0 || v > INT_MAX) return 0;
  return static_cast<int>(v);
}

// Calls fn(inode) for each socket descriptor of process `pid` until it returns true; true then.
template <typename Fn>
bool for_each_socket(int pid, Fn fn) {
  char dir_path[32];
  snprintf(dir_path, sizeof(dir_path), "/proc/%d/fd", pid);
  DIR *dir = opendir(dir_path);
  if (dir == nullptr) return false;  // gone, or not ours to read
  bool stop = false;
  while (!stop) {
    dirent *e = readdir(dir);
    if (e == nullptr) break;
    // Room for the directory path, a slash and any d_name.
    char link_path[sizeof(dir_path) + sizeof(e->d_name) + 1];
    char link[1024];
    snprintf(link_path, sizeof(link_path), "%s/%s", dir_path, e->d_name);
    // readlink writes no terminator, so one byte is kept for it; "." and "..", and descriptors
    // closed since readdir, fail and are skipped.
    ssize_t n = readlink(link_path, link, sizeof(link) - 1);
    if (n <= 0) continue;
    link[n] = '\0';
    unsigned inode = 0;
    // A socket descriptor links to text like "socket:[12345]"; a zero inode is never a match.
    if (strstr(link, "socket:") == nullptr || sscanf(link, "socket:[%u]", &inode) != 1 || inode == 0) continue;
    // A true result ends the scan, and for_each_socket then returns true.
    stop = fn(static_cast<uint32_t>(inode));
  }
  closedir(dir);
  return stop;
}

}  // namespace

// Ports are compared in host order. For AF_INET each address may sit in the first word, or in the
// last word when the reply is an IPv4-mapped address of a dual-stack socket. AF_INET6 also needs
// the reply's family to be AF_INET6.
int get_info_from_diag_msg(const inet_diag_msg *diag_msg, int addr_family, const uint8_t *src_address,
                           const uint8_t *dst_address, uint16_t src_port, uint16_t dst_port, uint32_t *inode,
                           uint32_t *uid, uint32_t *conn_state) {
  if (ntohs(diag_msg->id.idiag_sport) != src_port || ntohs(diag_msg->id.idiag_dport) != dst_port) return -1;
  const __be32 *src = diag_msg->id.idiag_src;
  const __be32 *dst = diag_msg->id.idiag_dst;
  if (addr_family == AF_INET) {
    // Plain, or IPv4-mapped in a dual-stack socket.
    if ((memcmp(src_address, &src[0], 4) != 0 && memcmp(src_address, &src[3], 4) != 0) ||
        (memcmp(dst_address, &dst[0], 4) != 0 && memcmp(dst_address, &dst[3], 4) != 0)) {
      return -1;
    }
  } else if (diag_msg->idiag_family != AF_INET6 || memcmp(src_address, src, 16) != 0 ||
             memcmp(dst_address, dst, 16) != 0) {
    return -1;
  }
  *inode = diag_msg->idiag_inode;
  *uid = diag_msg->idiag_uid;
  *conn_state = diag_msg->idiag_state;
  return 0;
}

// Any message the reader yields counts as an answer. Messages of another type or shorter than
// inet_diag_msg are skipped, and the first that matches returns 0. The result is 1 only when the
// datagram ended without yielding a message.
int diag_answer_from_datagram(nl_reader *reader, const uint8_t *buf, size_t len, int addr_family,
                              const uint8_t *src_address, const uint8_t *dst_address, uint16_t src_port,
                              uint16_t dst_port, uint32_t *inode, uint32_t *uid, uint32_t *conn_state) {
  nl_reader_feed(reader, buf, len);
  nl_message m;
  nl_step step;
  bool answered = false;
  while ((step = nl_next(reader, &m)) == NL_MESSAGE) {
    answered = true;
    if (m.type != kTcpDiagGetSock || m.len < sizeof(inet_diag_msg)) continue;
    inet_diag_msg diag;
    memcpy(&diag, m.data, sizeof(diag));
    if (get_info_from_diag_msg(&diag, addr_family, src_address, dst_address, src_port, dst_port, inode, uid,
                               conn_state) == 0) {
      return 0;
    }
  }
  return step == NL_END_OF_DATAGRAM && !answered ? 1 : -1;
}

// The outputs are zeroed first, so every failure leaves them 0. A new netlink socket is opened for
// each call and closed before returning.
int get_info_for_flow(int addr_family, int protocol, const uint8_t *src_address, const uint8_t *dst_address,
                      uint16_t src_port, uint16_t dst_port, uint32_t *inode, uint32_t *uid, uint32_t *conn_state) {
  *inode = 0;
  *uid = 0;
  *conn_state = 0;
  // Only TCP is asked: the type-18 query is TCP's.
  if (protocol != IPPROTO_TCP || (addr_family != AF_INET && addr_family != AF_INET6)) return -1;
  int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_INET_DIAG);
  if (fd < 0) {
    perror("socket()");
    return -1;
  }
  // Atomic, so concurrent callers get distinct sequence numbers, by which the reader picks out
  // replies to this request.
  static std::atomic<uint32_t> s_seq{0};
  uint32_t seq = ++s_seq;
  int found = -1;
  if (send_diag_message(fd, seq, addr_family, src_address, dst_address, src_port, dst_port) == 0) {
    // Aligned for nlmsghdr so headers can be read in place from the buffer.
    alignas(nlmsghdr) uint8_t buf[kReplyMax];
    nl_reader reader;
    nl_reader_init_request(&reader, seq);
    // A datagram of another sender, or with no answer to this request, is not the answer.
    int r = 1;
    // Stops on a match (0) or a final miss (-1); when nl_recv fails r stays 1 and the result is
    // -1.
    while (r == 1) {
      ssize_t got = nl_recv(fd, buf, sizeof(buf), 0, &reader.counts);
      if (got < 0) break;
      r = diag_answer_from_datagram(&reader, buf, static_cast<size_t>(got), addr_family, src_address, dst_address,
                                    src_port, dst_port, inode, uid, conn_state);
    }
    found = r == 0 ? 0 : -1;
  }
  close(fd);
  return found;
}

// The owner of /proc/<pid> is compared with uid, so processes of other users are skipped before
// their descriptors are read. The first match in readdir order wins.
int get_pid_from_inode_uid(uint32_t inode, uint32_t uid, int *pid) {
  *pid = 0;
  DIR *proc = opendir("/proc");
  if (proc == nullptr) return -1;
  while (dirent *e = readdir(proc)) {
    int entry_pid = pid_of_entry(e->d_name);
    if (entry_pid == 0) continue;
    char path[32];
    snprintf(path, sizeof(path), "/proc/%d", entry_pid);
    struct stat st{};
    if (lstat(path, &st) != 0 || st.st_uid != uid) continue;
    if (for_each_socket(entry_pid, [inode](uint32_t sock) { return sock == inode; })) {
      *pid = entry_pid;
      break;
    }
  }
  closedir(proc);
  return *pid != 0 ? 0 : -1;
}

// Only the count and flag are reset; the next lookup rebuilds over the old storage.
void init_inode_pid_mapping(void) {
  inode_pid_global_map.is_initialized = 0;
  inode_pid_global_map.total_used = 0;
}

void deinit_inode_pid_mapping(void) { init_inode_pid_mapping(); }

// A socket shared by several processes gives several entries, and lookups take the first. With a
// limit of 2, the third socket logs the error and ends the whole scan with total_used 2.
void build_inode_pid_mapping(void) {
  inode_pid_map &map = inode_pid_global_map;
  map.total_used = 0;
  DIR *proc = opendir("/proc");
  if (proc == nullptr) return;
  bool full = false;
  while (!full) {
    dirent *e = readdir(proc);
    if (e == nullptr) break;
    int entry_pid = pid_of_entry(e->d_name);
    if (entry_pid == 0) continue;
    full = for_each_socket(entry_pid, [entry_pid](uint32_t inode) {
      inode_pid_map &m = inode_pid_global_map;
      if (m.total_used == static_cast<int>(s_inode_pid_map_limit)) {
        pr_err("Number of entries in inode->pid mapping exceeded %u.\n", s_inode_pid_map_limit);
        return true;
      }
      m.inode_pid_storage[m.total_used++] = {inode, entry_pid};
      return false;
    });
  }
  closedir(proc);
}

// The map is built once per reset; a failed /proc open still marks it built, so lookups miss until
// the next reset. On a miss *pid is left unchanged.
int get_pid_from_inode_pid_mapping(uint32_t inode, int *pid) {
  inode_pid_map &map = inode_pid_global_map;
  if (!map.is_initialized) {
    build_inode_pid_mapping();
    map.is_initialized = 1;
  }
  for (int i = 0; i < map.total_used; i++) {
    if (map.inode_pid_storage[i].inode == inode) {
      *pid = map.inode_pid_storage[i].pid;
      return 0;
    }
  }
  return -1;
}

// Within one second the cached map is reused, so a socket opened after the build is not found
// until the second changes.
int get_pid_from_inode_pid_mapping_at(uint32_t inode, uint64_t second, int *pid) {
  if (!s_inode_pid_map_second_known || second != s_inode_pid_map_second) {
    init_inode_pid_mapping();
    s_inode_pid_map_second = second;
    s_inode_pid_map_second_known = true;
  }
  return get_pid_from_inode_pid_mapping(inode, pid);
}

void set_inode_pid_map_limit(uint32_t limit) {
  // A limit of 0 makes the first socket found hit the bound.
  s_inode_pid_map_limit = limit < INODE_PID_MAP_MAX ? limit : INODE_PID_MAP_MAX;
}

const socket_lookup_hooks sock_diag_lookup_hooks = {get_info_for_flow, get_pid_from_inode_uid};

void dump_inode_pid_mapping(void) {
  const inode_pid_map &map = inode_pid_global_map;
  printf("Total number of mapping entries %d.\n", map.total_used);
  for (int i = 0; i < map.total_used; i++) {
    // A separator starts each run of entries with the same pid, which by build order is one
    // process.
    if (i == 0 || map.inode_pid_storage[i].pid != map.inode_pid_storage[i - 1].pid) {
      printf("------------------------------\n");
    }
    printf("Inode %u --> Pid %d\n", map.inode_pid_storage[i].inode, map.inode_pid_storage[i].pid);
  }
}
