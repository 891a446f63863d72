// Process monitor: snapshots of /proc with each process's sockets, and process-connector events,
// packed by hand into one transmit buffer whose front stays free for the message head.
#include "machine_info.pb.h"

#include "sensor/ovs/proc_monitor.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <arpa/inet.h>
#include <linux/capability.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unordered_map>

#include "common/netlink.h"
#include "sensor/common/cpulimit.h"
#include "sensor/common/sensor_config.h"
#include "sensor/common/sensor_log.h"
#include "sensor/common/sensor_os.h"
#include "sensor/common/varint.h"
#include "sensor/ovs/task_group.h"

namespace {

// Size of the one transmit buffer. The records behind kPsTxFront are held to ps_message_limit(),
// which is never above kPsMessageMax, less the front.
constexpr size_t kPsTxBufSize = 6404;
// Records start here; the bytes in front take the relay head, the host prefix and the MachineInfo head.
constexpr size_t kPsTxFront = HOSTNAME_ID_BUF_SIZE;
// Upper bound of a message, front included. A configured export_size above it is cut down to it by
// ps_message_limit.
constexpr long kPsMessageMax = 6400;
// Below this much room no socket entry is tried.
constexpr long kPsSocketRoom = 144;
// Bytes at the very start of each sent record that send_process_info leaves unwritten. The size
// passed to the sender counts only the bytes after them.
constexpr size_t kPsRelayHead = 8;
// Read size when hashing an executable. The buffer is allocated once, on the first hash, and
// reused.
constexpr size_t kPsHashChunk = 131072;
// Upper bound on the command line read from /proc, even when ps_cmdline_max_size asks for more.
constexpr size_t kPsCmdlineMax = 4096;
constexpr size_t kPsAttrMax = 128;
constexpr size_t kPsExePathMax = 4095;
// Receive buffer for one connector datagram. A larger datagram is counted as lost, not parsed.
constexpr size_t kPsEventRecv = 1024;
// Asked for with SO_RCVBUFFORCE. A refusal is only logged, and the socket keeps the kernel's
// default size.
constexpr int kPsEventRcvBuf = 1048576;
// Caps on sockets loaded from /proc/net per snapshot: this one in normal mode, the next in ERSPAN
// mode.
constexpr size_t kPsSocketsMax = 100000;
constexpr size_t kPsSocketsMaxErspan = 1000000;
// Hashes of executables not seen in the last snapshot are forgotten above this many.
constexpr size_t kPsHashCacheKeep = 4096;
constexpr uint8_t kTagProcessInfo = 0x22;    // MachineInfo.process_info
constexpr uint8_t kTagMachineInfo = 0x1A;    // FlowInfoFromSensor.machine_info
constexpr uint8_t kTagTimestamp = 0x28;      // MachineInfo.sensor_timestamp_usec
constexpr uint8_t kTagUpdateType = 0x40;     // MachineInfo.update_type
constexpr uint8_t kTagLsm = 0x4A;            // MachineInfo.lsm
// TCP_TIME_WAIT in the state column of /proc/net/tcp. Such sockets are skipped when loading.
constexpr int kTcpTimeWait = 6;
// Slots in the user-name table. A uid always maps to slot uid % 64.
constexpr unsigned kPsUidNames = 64;

// One row of /proc/net/{tcp,tcp6,udp,udp6}. The rows are sorted by inode so a process's socket fds
// can be matched by binary search.
struct socket_info {
  uint16_t src_port;
  uint16_t dst_port;
  uint16_t tcp_state;
  uint16_t address_type;
  uint32_t src_addr[4];
  uint32_t dst_addr[4];
  uint32_t inode;
};

// Wall-clock µs of boot, rounded to whole seconds of uptime. It is added to tick and nanosecond
// times counted since boot.
uint64_t s_start_time_us;
// Zero until init_ps_start_time has run, which proc_snapshot and run_process_monitor use as the
// sign to call it.
uint64_t s_us_per_tick;
uint8_t s_proto_tx_buf[kPsTxBufSize];
// Bytes of packed records after kPsTxFront; 0 means nothing is pending. send_process_info resets
// it after each send or drop.
size_t s_proto_tx_buf_size;
// Wall time of the running snapshot. Every snapshot message is stamped with it, not with its send
// time.
struct timeval sensor_ps_tv;
// Index passed to the sender. It grows with each real-time send and each snapshot.
uint32_t msg_count;
// Monotonic second of the last snapshot. It is compared only once s_snapshot_taken is set, so the
// first check_snapshot always takes one.
time_t s_last_snapshot_time;
bool s_snapshot_taken;
// Last connector sequence number per CPU. 0 means none seen yet, so no gap is counted against it.
uint32_t *seq_per_cpu;
uint32_t s_seq_cpus;
uint64_t s_events_lost;
// The listen request is sent on the first socket only. Later sockets opened after an error do not
// send it again.
bool s_listen_sent;
// Shared by getpwuid_r and the numeric fallback, so a name returned by get_username_by_uid holds
// only until the next lookup.
char s_getpw_buf[4096];
ps_send_fn s_ps_send;

// Growable array of sockets for the running snapshot. The count and capacity follow it, and
// ps_free_sockets empties it after each snapshot.
socket_info *s_socket_info;
size_t s_num_socket_info;
size_t s_socket_info_cap;

// The fd listing of one process, kept open while its sockets spread over several messages.
DIR *s_fd_dir;
// Pid whose fd directory is open. A call for another pid closes the listing and starts over.
int s_fd_dir_pid;
// Sockets written for this pid so far, across continuation messages. It is compared against
// ps_snapshot_max_sockets.
uint32_t s_fd_dir_sockets;
// Body length of the record the sockets are appended to, and where its tag is.
size_t s_rec_start;
size_t s_rec_body;

// User names looked up within the current monotonic second: a snapshot or a burst of events meets
// few distinct users, and a renamed user shows within a second.
struct ps_uid_name {
  uint32_t uid;
  bool valid;
  // A name of 64 or more characters is returned but not stored.
  char name[64];
};
// The whole table is marked invalid when the monotonic second changes, so an entry lives at most
// until the next second.
ps_uid_name s_uid_names[kPsUidNames];
time_t s_uid_names_second;

// Identity of an executable's content as seen by stat. Rewriting a file in place normally changes
// its size or mtime, so it gets a fresh hash.
struct ps_exe_key {
  uint64_t dev;
  uint64_t ino;
  int64_t size;
  int64_t mtime_sec;
  int64_t mtime_nsec;
  bool operator==(const ps_exe_key &) const = default;
};
// Multiply-and-xor mixing of all five fields, with a final shift folding the high bits into the
// low ones that the buckets use.
struct ps_exe_key_hash {
  size_t operator()(const ps_exe_key &k) const {
    uint64_t h = k.dev * 0x9E3779B97F4A7C15ull ^ k.ino;
    h = h * 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(k.size);
    h = h * 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(k.mtime_sec) ^ static_cast<uint64_t>(k.mtime_nsec);
    return static_cast<size_t>(h ^ (h >> 29));
  }
};
struct ps_exe_hash {
  uint8_t sha256[32];
  // The number of the last snapshot that found this entry. ps_trim_exe_hashes keeps only entries
  // of the current one.
  uint32_t snapshot;
};
// Allocated once and never destroyed: the monitor's thread may still run while the process exits.
auto &s_exe_hashes = *new std::unordered_map<ps_exe_key, ps_exe_hash, ps_exe_key_hash>;
// Incremented at the start of each proc_snapshot, before any hash lookup of that snapshot.
uint32_t s_snapshot_number;
uint64_t s_hashes_computed;
// The hash buffer and digest context are created on the first miss and reused, never freed.
uint8_t *s_hash_buf;
EVP_MD_CTX *s_hash_ctx;

// Reused between records, so that their strings keep their capacity; never destroyed, as above.
auto &s_ps_record = *new SensorProto::ProcessInfo;
// Holds exactly one net_comm_info, rewritten for each socket, so that serializing it yields a
// single entry to append.
auto &s_ps_socket_record = *new SensorProto::ProcessInfo;

time_t ps_monotonic_sec(void) {
  struct timespec now{};
  clock_gettime_impl(CLOCK_MONOTONIC, &now);
  return now.tv_sec;
}

// Bytes of a base-128 varint: 127 needs 1, 300 needs 2 (300 >> 7 is 2, below 0x80).
size_t ps_varint_size(uint64_t value) {
  size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    n++;
  }
  return n;
}

// When a worker program is configured, this monitor takes neither snapshots nor events.
// check_snapshot and run_process_monitor both test this.
bool ps_worker_configured(void) {
  const char *bin = sensor_conf.audit_parser_bin;
  return bin != nullptr && bin[0] != '\0';
}

// export_size, capped at kPsMessageMax. With export_size 8000 the limit is 6400; with 4000 it is
// 4000.
long ps_message_limit(void) {
  long size = static_cast<long>(conf_load(sensor_conf.export_size));
  return std::min(size, kPsMessageMax);
}

// Room still free for records: the message limit, less the reserved front, less what is packed. It
// goes negative when the limit is lowered below what is already packed.
long ps_tx_room(void) {
  return ps_message_limit() - static_cast<long>(kPsTxFront) - static_cast<long>(s_proto_tx_buf_size);
}

// Where the next record or socket entry is written.
uint8_t *ps_tx_end(void) { return s_proto_tx_buf + kPsTxFront + s_proto_tx_buf_size; }

// Uid from the owner of /proc/<pid>/, or -1 when the process is gone.
int get_uid_by_pid(int pid) {
  char path[32];
  snprintf(path, sizeof path, "/proc/%d/", pid);
  struct stat st{};
  if (stat(path, &st) != 0) return -1;
  return static_cast<int>(st.st_uid);
}

// On any lookup failure the decimal uid is written into s_getpw_buf and returned instead of a
// name.
const char *get_username_by_uid(uint32_t uid) {
  struct passwd pw{};
  struct passwd *found = nullptr;
  if (getpwuid_r(uid, &pw, s_getpw_buf, sizeof s_getpw_buf, &found) == 0 && found != nullptr) return found->pw_name;
  snprintf(s_getpw_buf, sizeof s_getpw_buf, "%u", uid);
  return s_getpw_buf;
}

// The user name through the snapshot's small table: a snapshot looks up few distinct users.
const char *ps_cached_username(uint32_t uid) {
  // A new monotonic second invalidates every slot before the lookup.
  if (time_t now = ps_monotonic_sec(); now != s_uid_names_second) {
    for (auto &entry : s_uid_names) entry.valid = false;
    s_uid_names_second = now;
  }
  // Direct-mapped by uid. Uids 1000 and 1064 share slot 40, and each lookup of one replaces the
  // other.
  ps_uid_name &slot = s_uid_names[uid % kPsUidNames];
  if (slot.valid && slot.uid == uid) return slot.name;
  const char *name = get_username_by_uid(uid);
  size_t len = strlen(name);
  // Only names that fit with their terminator are cached. Longer ones go through getpwuid_r on
  // every call.
  if (len < sizeof slot.name) {
    slot.uid = uid;
    slot.valid = true;
    memcpy(slot.name, name, len + 1);
  }
  return name;
}

// Sets uid and user_id from the owner of /proc/<pid>/; the name for log lines, or "".
const char *ps_set_user(SensorProto::ProcessInfo &rec, int pid) {
  int uid = get_uid_by_pid(pid);
  if (uid < 0) return "";
  const char *name = ps_cached_username(static_cast<uint32_t>(uid));
  rec.set_uid(static_cast<uint32_t>(uid));
  rec.set_user_id(name);
  return name;
}

// ps_cmdline_max_size, capped at kPsCmdlineMax. The cmd buffers are kPsCmdlineMax + 1 bytes, so
// the limit plus a terminator always fits.
size_t ps_cmdline_limit(void) {
  return std::min<size_t>(conf_load(sensor_conf.ps_cmdline_max_size), kPsCmdlineMax);
}

// ---- sockets from /proc/net ----

int cmp_sock_info(const void *a, const void *b) {
  // Throttles even the sort, which may compare up to a million rows in ERSPAN mode.
  cpulimit_wait();
  uint32_t x = static_cast<const socket_info *>(a)->inode;
  uint32_t y = static_cast<const socket_info *>(b)->inode;
  return x < y ? -1 : x > y ? 1 : 0;
}

// Checked before each line is read, so once full, the remaining tables of the snapshot are not
// read at all.
bool ps_socket_table_full(void) {
  return s_num_socket_info >= (sensor_conf.erspan_mode ? kPsSocketsMaxErspan : kPsSocketsMax);
}

// One line of a /proc/net table; false for the header and anything else that does not parse.
bool ps_parse_socket_line(const char *line, bool v6, bool tcp, socket_info *out) {
  unsigned src[4] = {}, dst[4] = {};
  unsigned src_port = 0, dst_port = 0, state = 0;
  unsigned long inode = 0;
  if (v6) {
    // Skips the slot number, then reads four address words and the hex port for each side and the
    // state. It skips tx/rx queue, timer, retransmits, uid and timeout, and ends at the inode (12
    // conversions).
    if (sscanf(line, " %*u: %8x%8x%8x%8x:%4x %8x%8x%8x%8x:%4x %2x %*x:%*x %*x:%*x %*x %*u %*d %lu", &src[0], &src[1],
               &src[2], &src[3], &src_port, &dst[0], &dst[1], &dst[2], &dst[3], &dst_port, &state, &inode) != 12) {
      return false;
    }
  } else if (sscanf(line, " %*u: %8x:%4x %8x:%4x %2x %*x:%*x %*x:%*x %*x %*u %*d %lu", &src[0], &src_port, &dst[0],
                    &dst_port, &state, &inode) != 6) {
    return false;
  }
  // Ports wider than 16 bits and inodes above 32 bits are rejected, since socket_info stores
  // narrower fields.
  if (inode > UINT32_MAX || src_port > 0xffff || dst_port > 0xffff) return false;
  *out = socket_info{};
  out->src_port = static_cast<uint16_t>(src_port);
  out->dst_port = static_cast<uint16_t>(dst_port);
  // TCP states in /proc/net start at 1, so 0 marks a UDP socket. ps_append_socket picks protocol 6
  // or 17 from this.
  out->tcp_state = static_cast<uint16_t>(tcp ? state : 0);
  out->address_type = static_cast<uint16_t>(v6 ? AF_INET6 : AF_INET);
  // The kernel prints each address word as it lies in memory: the bytes are in network order.
  memcpy(out->src_addr, src, sizeof src);
  memcpy(out->dst_addr, dst, sizeof dst);
  out->inode = static_cast<uint32_t>(inode);
  return true;
}

void ps_read_socket_table(const char *name, bool v6, bool tcp) {
  char path[32];
  snprintf(path, sizeof path, "/proc/net/%s", name);
  FILE *f = fopen(path, "re");
  if (f == nullptr) return;
  char line[512];
  // Each table is read line by line up to the shared cap. Unparseable lines, the header included,
  // are skipped below.
  while (!ps_socket_table_full() && fgets(line, sizeof line, f) != nullptr) {
    cpulimit_wait();
    socket_info si;
    if (!ps_parse_socket_line(line, v6, tcp, &si)) continue;
    // TIME_WAIT sockets are skipped, as no process fd points at them.
    if (tcp && si.tcp_state == kTcpTimeWait) continue;
    if (s_num_socket_info == s_socket_info_cap) {
      // Doubles from 256 rows: 256, 512, 1024 and so on, up to the cap.
      size_t cap = s_socket_info_cap == 0 ? 256 : s_socket_info_cap * 2;
      auto *grown = static_cast<socket_info *>(realloc(s_socket_info, cap * sizeof(socket_info)));
      if (grown == nullptr) {
        pr_err("can not allocate memory for socket_info\n");
        // On allocation failure the rows already loaded are kept and this table stops. The other
        // tables still try to read.
        break;
      }
      s_socket_info = grown;
      s_socket_info_cap = cap;
    }
    s_socket_info[s_num_socket_info++] = si;
  }
  fclose(f);
}

// Rebuilds the table for one snapshot from all four files, then sorts it by inode for
// ps_find_socket.
void ps_load_sockets(void) {
  static const struct {
    const char *name;
    bool v6;
    bool tcp;
  } kPsSocketTables[] = {{"tcp", false, true}, {"tcp6", true, true}, {"udp", false, false}, {"udp6", true, false}};
  s_num_socket_info = 0;
  for (const auto &table : kPsSocketTables) ps_read_socket_table(table.name, table.v6, table.tcp);
  // Rows with the same inode keep no particular order; ps_find_socket returns the first.
  qsort(s_socket_info, s_num_socket_info, sizeof(socket_info), cmp_sock_info);
}

void ps_free_sockets(void) {
  free(s_socket_info);
  s_socket_info = nullptr;
  s_num_socket_info = 0;
  s_socket_info_cap = 0;
}

// Binary search on the sorted table; null when no row has the inode or the table is empty.
const socket_info *ps_find_socket(uint32_t inode) {
  const socket_info *begin = s_socket_info;
  const socket_info *end = begin + s_num_socket_info;
  const socket_info *it = std::lower_bound(begin, end, inode,
                                           [](const socket_info &s, uint32_t value) { return s.inode < value; });
  return it != end && it->inode == inode ? it : nullptr;
}

// Resets the resume state of serialize_socket_info_by_pid, so the next call opens a fresh listing.
void ps_close_fd_listing(void) {
  if (s_fd_dir != nullptr) closedir(s_fd_dir);
  s_fd_dir = nullptr;
  s_fd_dir_pid = 0;
  s_fd_dir_sockets = 0;
}

// Appends the socket entry behind the current record and widens the record's length prefix.
void ps_append_socket(const socket_info &si) {
  // The first call creates the single entry; later calls overwrite it.
  if (s_ps_socket_record.net_comm_info_size() == 0) s_ps_socket_record.add_net_comm_info();
  SensorProto::NetworkCommunicationInfo *nci = s_ps_socket_record.mutable_net_comm_info(0);
  bool v6 = si.address_type == AF_INET6;
  size_t addr_len = v6 ? 16 : 4;
  nci->set_protocol(si.tcp_state != 0 ? 6 : 17);
  nci->set_address_type(v6 ? SensorProto::NetworkCommunicationInfo::IPV6 : SensorProto::NetworkCommunicationInfo::IPV4);
  nci->mutable_src_address()->assign(reinterpret_cast<const char *>(si.src_addr), addr_len);
  nci->mutable_dst_address()->assign(reinterpret_cast<const char *>(si.dst_addr), addr_len);
  nci->set_src_port(si.src_port);
  nci->set_dst_port(si.dst_port);
  nci->set_tcp_state(static_cast<SensorProto::NetworkCommunicationInfo::TCPConnectionState>(si.tcp_state));
  // ByteSizeLong caches the sizes that SerializeWithCachedSizesToArray then relies on, so these
  // two lines stay in this order. The entry is written at the buffer's end.
  size_t entry = s_ps_socket_record.ByteSizeLong();
  s_ps_socket_record.SerializeWithCachedSizesToArray(ps_tx_end());
  uint8_t *rec = s_proto_tx_buf + kPsTxFront + s_rec_start;
  // The record's head is its tag byte plus its varint length. The length can grow by a byte when
  // the body crosses a power of 128.
  size_t old_head = 1 + ps_varint_size(s_rec_body);
  size_t new_head = 1 + ps_varint_size(s_rec_body + entry);
  // Example: body 120 (1-byte length) plus a 30-byte entry gives 150, which needs 2 bytes. The 150
  // bytes of body and entry move up one byte, and the buffer grows by 31.
  if (new_head != old_head) memmove(rec + new_head, rec + old_head, s_rec_body + entry);
  s_rec_body += entry;
  // Rewrites the length just after the tag. Appending a serialized ProcessInfo holding one
  // net_comm_info to the body adds one repeated entry to the record.
  uint32_pack(static_cast<uint32_t>(s_rec_body), rec + 1);
  s_proto_tx_buf_size += entry + new_head - old_head;
}

// Formats the addresses only at debug level, to save the inet_ntop work otherwise.
void ps_log_socket(const socket_info &si) {
  if (loglevel.load(std::memory_order_relaxed) < LOG_LVL_DEBUG) return;
  char src[INET6_ADDRSTRLEN];
  char dst[INET6_ADDRSTRLEN];
  int family = si.address_type;
  inet_ntop(family, si.src_addr, src, sizeof src);
  inet_ntop(family, si.dst_addr, dst, sizeof dst);
  pr_debug("\t%s:%d <---> %s:%d type: %d, state: %d inode: %d\n", src, si.src_port, dst, si.dst_port, family,
           si.tcp_state, static_cast<int>(si.inode));
}

// The sockets of `pid` behind the current record: 1 when more remain for a next message, else 0.
int serialize_socket_info_by_pid(int pid, size_t *added) {
  *added = 0;
  uint32_t max_sockets = conf_load(sensor_conf.ps_snapshot_max_sockets);
  // No sockets are sent when the configured maximum is 0 or no socket table was loaded.
  if (max_sockets == 0 || s_num_socket_info == 0) return 0;
  // Returning 1 here makes the caller flush and come back with a fresh record for the same pid.
  if (ps_tx_room() < kPsSocketRoom) {
    pr_info("Not enough room for socket_info. Flush tx_buf\n");
    return 1;
  }
  // A listing left open by an earlier call for this pid is resumed where readdir stopped, so no fd
  // is sent twice.
  if (s_fd_dir == nullptr || s_fd_dir_pid != pid) {
    ps_close_fd_listing();
    char path[32];
    snprintf(path, sizeof path, "/proc/%d/fd", pid);
    s_fd_dir = opendir(path);
    if (s_fd_dir == nullptr) return 0;
    s_fd_dir_pid = pid;
  }
  while (struct dirent *de = readdir(s_fd_dir)) {
    if (de->d_name[0] == '.') continue;
    char link[64];
    // 64 bytes hold any "socket:[N]" with a 32-bit inode. Longer targets are not sockets and fail
    // the sscanf.
    ssize_t n = readlinkat(dirfd(s_fd_dir), de->d_name, link, sizeof link - 1);
    if (n <= 0) continue;
    link[n] = '\0';
    unsigned long inode = 0;
    // Fds that are not sockets, or sockets not found in the table (other protocols or families, or
    // opened after loading), are skipped.
    if (sscanf(link, "socket:[%lu]", &inode) != 1 || inode > UINT32_MAX) continue;
    const socket_info *si = ps_find_socket(static_cast<uint32_t>(inode));
    if (si == nullptr) continue;
    size_t before = s_proto_tx_buf_size;
    ps_append_socket(*si);
    *added += s_proto_tx_buf_size - before;
    ps_log_socket(*si);
    // At the per-process maximum the loop ends and the listing is closed, so the rest of the
    // sockets are dropped.
    if (++s_fd_dir_sockets >= max_sockets) break;
    long room = ps_tx_room();
    if (room < kPsSocketRoom) {
      pr_info("Running out of tx_buf for pid %d. net_info_size: %d, remain_size: %d (%lu)\n", pid,
              static_cast<int>(*added), static_cast<int>(room), static_cast<unsigned long>(s_proto_tx_buf_size));
      return 1;
    }
  }
  // The listing is exhausted, so the next pid starts fresh.
  ps_close_fd_listing();
  return 0;
}

// ---- records and messages ----

long ps_record_need(const SensorProto::ProcessInfo &rec) {
  // Tag byte, varint length and body. ByteSizeLong also refreshes the cached size that
  // ps_append_record reads, so each append follows a call to this.
  size_t size = rec.ByteSizeLong();
  return static_cast<long>(1 + ps_varint_size(size) + size);
}

void ps_append_record(const SensorProto::ProcessInfo &rec) {
  // Uses the size cached by the last ps_record_need. A change to rec after that call would be
  // written with a stale length.
  size_t size = rec.GetCachedSize();
  uint8_t *p = ps_tx_end();
  s_rec_start = s_proto_tx_buf_size;
  s_rec_body = size;
  *p++ = kTagProcessInfo;
  p += uint32_pack(static_cast<uint32_t>(size), p);
  rec.SerializeWithCachedSizesToArray(p);
  s_proto_tx_buf_size += 1 + ps_varint_size(size) + size;
}

// Adds a record (and for snapshots its sockets); 0, or -1 when it is too large for any message.
int serialize_process_info(SensorProto::ProcessInfo &rec, int is_snapshot) {
  // Too large for what is left: the pending records go out first. Snapshot records are sent as a
  // snapshot, event records as real time.
  long need = ps_record_need(rec);
  if (need > ps_tx_room()) {
    send_process_info(!is_snapshot);
    if (need > ps_tx_room()) {
      long limit = ps_message_limit();
      // Still too large in an empty buffer: the command line is cut to seven-eighths of the limit
      // (5600 bytes for 6400). Only then is the record given up.
      auto keep = static_cast<size_t>(limit - limit / 8);
      if (rec.command_string().size() > keep) rec.mutable_command_string()->resize(keep);
      need = ps_record_need(rec);
      if (need > ps_tx_room()) {
        pr_info("pid %d ProcessInfo is larger than %d bytes (%d)\n", static_cast<int>(rec.process_id()),
                static_cast<int>(limit), static_cast<int>(need));
        return -1;
      }
    }
  }
  cpulimit_wait();
  ps_append_record(rec);
  if (!is_snapshot) return 0;
  int pid = static_cast<int>(rec.process_id());
  size_t added = 0;
  // Event records carry no sockets. For snapshots the sockets follow the record, perhaps over
  // several messages while the function returns 1.
  int more = serialize_socket_info_by_pid(pid, &added);
  while (more) {
    if (added != 0) pr_info("More socket_info to be serialized\n");
    send_process_info(0);
    // Receivers merge the repeated record with the first one; the command line came with that.
    rec.clear_command_string();
    // Each continuation starts with the same record (pid and the rest), now without a command
    // line, and then the remaining sockets.
    if (ps_record_need(rec) > ps_tx_room()) break;
    ps_append_record(rec);
    size_t start = s_rec_start;
    more = serialize_socket_info_by_pid(pid, &added);
    // A continuation that got no socket is taken back out of the buffer. s_rec_start is where its
    // tag was.
    if (added == 0) {
      s_proto_tx_buf_size = start;
      break;
    }
  }
  // Closes a listing left open when the loop broke early.
  ps_close_fd_listing();
  return 0;
}

// "/selinux/enforce": LSM_PERMISSIVE for "0", LSM_ENABLED for "1", else 0 (no lsm sent).
int ps_selinux_status(void) {
  // One byte of the enforce file decides the status; a missing or unreadable file means no lsm
  // field.
  int fd = open("/selinux/enforce", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char c = 0;
  ssize_t n = read(fd, &c, 1);
  close(fd);
  if (n != 1) return 0;
  if (c == '0') return SensorProto::LinuxSecurityModule::LSM_PERMISSIVE;
  if (c == '1') return SensorProto::LinuxSecurityModule::LSM_ENABLED;
  return 0;
}

// ---- snapshot ----

bool ps_read_uptime_us(uint64_t *out) {
  // Parses the first number of /proc/uptime as seconds and a fraction; false when the file cannot
  // be read or parsed.
  char buf[64];
  int fd = open("/proc/uptime", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  unsigned long sec = 0, frac = 0;
  int frac_start = 0, frac_end = 0;
  // %n stores the offsets around the fraction, so its digit count is known. %n does not count
  // toward the return of 2.
  if (sscanf(buf, "%lu.%n%lu%n", &sec, &frac_start, &frac, &frac_end) != 2) return false;
  // The fraction has as many digits as the kernel printed (two): scale it to µs.
  for (int digits = frac_end - frac_start; digits < 6; digits++) frac *= 10;
  // Example: "12345.67" gives sec 12345 and frac 67 over 2 digits. That becomes 670000, so the
  // result is 12345670000 µs.
  for (int digits = frac_end - frac_start; digits > 6; digits--) frac /= 10;
  *out = static_cast<uint64_t>(sec) * 1000000u + frac;
  return true;
}

// Parent pid and start time (clock ticks) from /proc/<pid>/stat; the name may hold blanks and ')'.
bool ps_parse_stat(const char *stat, int *ppid, unsigned long long *start_ticks) {
  // The last ')' ends the command name, so a name such as "a) b" cannot shift the fields.
  const char *close = strrchr(stat, ')');
  if (close == nullptr) return false;
  // After the name: state, ppid (field 4), then fields 5 to 21 skipped, then starttime (field 22).
  // Both must convert.
  return sscanf(close + 1,
                " %*c %d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu", ppid,
                start_ticks) == 2;
}

// SHA-256 of the executable behind /proc/<pid>/exe, once per (device, inode, size, mtime).
bool ps_exe_sha256(int pid, const struct stat &st, uint8_t out[32]) {
  // The key comes from the stat of the executable through /proc/<pid>/exe, so the same file is
  // hashed once however many processes run it.
  ps_exe_key key{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
                 static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int64_t>(st.st_mtim.tv_nsec)};
  auto it = s_exe_hashes.find(key);
  // A hit marks the entry as used by this snapshot, which keeps it through the next trim.
  if (it != s_exe_hashes.end()) {
    it->second.snapshot = s_snapshot_number;
    memcpy(out, it->second.sha256, 32);
    return true;
  }
  // If either allocation fails, no hash is given; the allocation is tried again on the next miss.
  if (s_hash_buf == nullptr) s_hash_buf = static_cast<uint8_t *>(malloc(kPsHashChunk));
  if (s_hash_ctx == nullptr) s_hash_ctx = EVP_MD_CTX_new();
  if (s_hash_buf == nullptr || s_hash_ctx == nullptr) return false;
  char path[32];
  snprintf(path, sizeof path, "/proc/%d/exe", pid);
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  // A failed init makes the loop below read nothing and the function return false.
  bool ok = EVP_DigestInit_ex(s_hash_ctx, EVP_sha256(), nullptr) == 1;
  for (;;) {
    ssize_t n = read(fd, s_hash_buf, kPsHashChunk);
    // An interrupted read is retried. Any other error, or a failed update, abandons the hash, and
    // nothing is cached.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0 || !ok) break;
    ok = EVP_DigestUpdate(s_hash_ctx, s_hash_buf, static_cast<size_t>(n)) == 1;
  }
  close(fd);
  unsigned int len = 0;
  // Only a complete 32-byte digest is stored and returned.
  if (!ok || EVP_DigestFinal_ex(s_hash_ctx, out, &len) != 1 || len != 32) return false;
  s_hashes_computed++;
  // Inserts, or overwrites an entry for the same key.
  ps_exe_hash &entry = s_exe_hashes[key];
  memcpy(entry.sha256, out, 32);
  entry.snapshot = s_snapshot_number;
  return true;
}

// Drops hashes of executables the last snapshot did not meet once the cache has grown.
void ps_trim_exe_hashes(void) {
  // The cache may exceed kPsHashCacheKeep entries as long as the current snapshot uses them. Past
  // that size, every entry the snapshot did not meet is erased at once.
  if (s_exe_hashes.size() <= kPsHashCacheKeep) return;
  std::erase_if(s_exe_hashes, [](const auto &entry) { return entry.second.snapshot != s_snapshot_number; });
}

// Fills exec_path and the file attributes from /proc/<pid>/exe. Each later step is skipped when an
// earlier one fails, so a record may carry the path alone.
void ps_set_exe(SensorProto::ProcessInfo &rec, int pid) {
  char path[32];
  char target[kPsExePathMax + 1];
  snprintf(path, sizeof path, "/proc/%d/exe", pid);
  // Reads at most kPsExePathMax bytes, leaving room for the terminator that assign does not need.
  ssize_t n = readlink(path, target, kPsExePathMax);
  if (n <= 0) return;
  rec.mutable_exec_path()->assign(target, static_cast<size_t>(n));
  SensorProto::FileAttr *attr = rec.mutable_file_attr();
  // Through the link, not the path: the same file even in another mount namespace or once deleted.
  struct stat st{};
  if (stat(path, &st) != 0) return;
  attr->set_size(static_cast<uint64_t>(st.st_size));
  attr->set_ctime(static_cast<uint64_t>(st.st_ctim.tv_sec));
  attr->set_mtime(static_cast<uint64_t>(st.st_mtim.tv_sec));
  attr->set_mode(st.st_mode);
  uint8_t sha[32];
  // The hash is left out when the file cannot be read or hashed.
  if (ps_exe_sha256(pid, st, sha)) attr->mutable_hash()->assign(reinterpret_cast<const char *>(sha), sizeof sha);
}

// Fills the LSM labels and the three capability sets of the process.
void ps_set_linux_attr(SensorProto::ProcessInfo &rec, int pid) {
  SensorProto::LinuxProcessAttr *attr = rec.mutable_linux_attr();
  char label[kPsAttrMax + 1];
  if (get_proc_entry_from_pid(pid, "attr/current", label, sizeof label) > 0) {
    attr->set_linux_attr_current(label);
    // attr/prev is read only when attr/current gave a label.
    if (get_proc_entry_from_pid(pid, "attr/prev", label, sizeof label) > 0) attr->set_linux_attr_prev(label);
  }
  // Version 3 returns 64 capability bits as two 32-bit words, low word first.
  struct __user_cap_header_struct head = {_LINUX_CAPABILITY_VERSION_3, pid};
  struct __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &head, data) == 0) {
    // Example: a low word of 0x3000 and a high word of 1 give (1 << 32) | 0x3000.
    attr->set_caps_eff(data[0].effective | static_cast<uint64_t>(data[1].effective) << 32);
    attr->set_caps_prm(data[0].permitted | static_cast<uint64_t>(data[1].permitted) << 32);
    attr->set_caps_inh(data[0].inheritable | static_cast<uint64_t>(data[1].inheritable) << 32);
    return;
  }
  // A kernel without version 3 fails with EINVAL and writes the version it supports into
  // head.version. The retry then reads only the low 32 bits.
  if (errno == EINVAL && head.version == _LINUX_CAPABILITY_VERSION_1) {
    head.pid = pid;
    if (syscall(SYS_capget, &head, data) == 0) {
      attr->set_caps_eff(data[0].effective);
      attr->set_caps_prm(data[0].permitted);
      attr->set_caps_inh(data[0].inheritable);
      return;
    }
  }
  // ESRCH means the process ended in the meantime, which is not worth a warning.
  if (errno != ESRCH) pr_warn("capget: %s\n", strerror(errno));
}

// One process of the snapshot into the buffer; false when it is gone or unreadable.
bool ps_snapshot_process(int pid, uint64_t uptime_us) {
  // The first read decides whether the process still exists; an unreadable stat skips it.
  char stat[1024];
  if (get_proc_entry_from_pid(pid, "stat", stat, sizeof stat) <= 0) return false;
  cpulimit_wait();
  int ppid = 0;
  unsigned long long ticks = 0;
  if (!ps_parse_stat(stat, &ppid, &ticks)) return false;
  SensorProto::ProcessInfo &rec = s_ps_record;
  rec.Clear();
  rec.set_process_id(static_cast<uint32_t>(pid));
  rec.set_parent_process_id(static_cast<uint32_t>(ppid));
  // Example: at 100 ticks per second s_us_per_tick is 10000. A starttime of 250 ticks is then 2.5
  // s after boot, and it is added to the boot time for the start time.
  uint64_t since_boot = ticks * s_us_per_tick;
  rec.set_start_time_usec(since_boot + s_start_time_us);
  // Clamped to 0, as the uptime read at the start of the snapshot can trail a process started
  // after it.
  rec.set_uptime_usec(uptime_us > since_boot ? uptime_us - since_boot : 0);
  const char *user = ps_set_user(rec, pid);
  char cmd[kPsCmdlineMax + 1];
  // The command line is cut to ps_cmdline_limit() bytes. Kernel threads have an empty cmdline, so
  // they fall back to comm.
  if (get_proc_entry_from_pid(pid, "cmdline", cmd, ps_cmdline_limit() + 1) > 0) {
    rec.set_command_string(cmd);
  } else if (int n = get_proc_entry_from_pid(pid, "comm", cmd, sizeof cmd); n > 0) {
    // comm ends in a newline, which is stripped.
    if (cmd[n - 1] == '\n') cmd[n - 1] = '\0';
    rec.set_command_string(cmd);
  }
  ps_set_exe(rec, pid);
  ps_set_linux_attr(rec, pid);
  pr_info("pid %d, ppid %d, uid: (%s) starttime: %lu, uptime: %lu, cmd: %s\n", pid, ppid, user,
          static_cast<unsigned long>(rec.start_time_usec()), static_cast<unsigned long>(rec.uptime_usec()),
          rec.command_string().c_str());
  // The result is ignored: a process whose record cannot fit in any message still counts as read.
  serialize_process_info(rec, 1);
  return true;
}

// ---- events ----

using ps_event_kind = decltype(proc_event::what);

// Bytes of event data each kind needs behind the header.
size_t ps_event_data_size(ps_event_kind what) {
  // Fixed sizes of the kinds that are handled. Other kinds need 0, so no length check applies to
  // them and ps_handle_event logs them as unknown.
  switch (what) {
    case proc_event::PROC_EVENT_FORK:
      return sizeof(proc_event::event_data.fork);
    case proc_event::PROC_EVENT_EXEC:
      return sizeof(proc_event::event_data.exec);
    case proc_event::PROC_EVENT_UID:
    case proc_event::PROC_EVENT_GID:
      return sizeof(proc_event::event_data.id);
    case proc_event::PROC_EVENT_EXIT:
      return sizeof(proc_event::event_data.exit);
    default:
      return 0;
  }
}

// Counts gaps in a CPU's sequence as lost events. A repeat or the next number is accepted, and
// CPUs beyond the allocated array (CPU -1 among them) are ignored.
void ps_check_sequence(uint32_t cpu, uint32_t seq) {
  if (cpu >= s_seq_cpus) return;
  uint32_t last = seq_per_cpu[cpu];
  // Example: last 10, then seq 14, counts 3 lost (11, 12 and 13).
  if (last != 0 && seq != last && seq != last + 1) {
    uint32_t gap = seq - last - 1;
    s_events_lost += gap;
    pr_warn("Lost %u nl msgs (%d)\n", gap, static_cast<int>(cpu));
  }
  seq_per_cpu[cpu] = seq;
}

// Accepts an empty read (0 bytes), giving an empty command line. Only a failed open or read leaves
// it unset.
void ps_set_event_cmdline(SensorProto::ProcessInfo &rec, int pid) {
  char cmd[kPsCmdlineMax + 1];
  if (get_proc_entry_from_pid(pid, "cmdline", cmd, ps_cmdline_limit() + 1) >= 0) rec.set_command_string(cmd);
}

void ps_handle_event(const proc_event &ev, uint64_t when) {
  uint32_t mask = conf_load(sensor_conf.ps_event_mask);
  // Each event kind is a single bit, so ps_event_mask selects kinds; a kind whose bit is clear is
  // dropped before any /proc read.
  if ((static_cast<uint32_t>(ev.what) & mask) == 0) return;
  SensorProto::ProcessInfo &rec = s_ps_record;
  rec.Clear();
  rec.set_proc_event_time_usec(when);
  unsigned long t = static_cast<unsigned long>(when);
  switch (ev.what) {
    case proc_event::PROC_EVENT_FORK: {
      const auto &f = ev.event_data.fork;
      rec.set_proc_event(SensorProto::ProcessInfo::FORK);
      rec.set_process_id(static_cast<uint32_t>(f.child_pid));
      rec.set_thread_group_id(static_cast<uint32_t>(f.child_tgid));
      rec.set_parent_process_id(static_cast<uint32_t>(f.parent_pid));
      rec.set_parent_thread_group_id(static_cast<uint32_t>(f.parent_tgid));
      // A fork's start time is the event time itself, not read from /proc.
      rec.set_start_time_usec(when);
      // A new thread is no new program: it gets an empty command line.
      if (f.child_pid == f.child_tgid) {
        ps_set_event_cmdline(rec, f.child_pid);
      } else {
        rec.set_command_string("");
      }
      // The user comes from the owner of the child's /proc directory at handling time, which may
      // be gone already.
      const char *user = ps_set_user(rec, f.child_pid);
      pr_debug("%lu: PROC_EVENT_FORK: (ppid:%d / tgid: %d) -> pid: %d / tgid: %d uid: (%s) cmd: %s\n", t, f.parent_pid,
               f.parent_tgid, f.child_pid, f.child_tgid, user, rec.command_string().c_str());
      break;
    }
    case proc_event::PROC_EVENT_EXEC: {
      const auto &e = ev.event_data.exec;
      rec.set_proc_event(SensorProto::ProcessInfo::EXEC);
      rec.set_process_id(static_cast<uint32_t>(e.process_pid));
      rec.set_thread_group_id(static_cast<uint32_t>(e.process_tgid));
      ps_set_event_cmdline(rec, e.process_pid);
      const char *user = ps_set_user(rec, e.process_pid);
      rec.set_exec_time_usec(when);
      pr_debug("%lu: PROC_EVENT_EXEC: pid:%d , tgid:%d, uid: (%s) cmd: %s\n", t, e.process_pid, e.process_tgid, user,
               rec.command_string().c_str());
      break;
    }
    case proc_event::PROC_EVENT_UID: {
      const auto &id = ev.event_data.id;
      rec.set_proc_event(SensorProto::ProcessInfo::UID);
      rec.set_process_id(static_cast<uint32_t>(id.process_pid));
      rec.set_thread_group_id(static_cast<uint32_t>(id.process_tgid));
      // Only the effective uid is recorded; the real uid appears only in the debug line.
      rec.set_uid(id.e.euid);
      rec.set_user_id(ps_cached_username(id.e.euid));
      rec.set_privilege_changed(true);
      // A change to effective uid 0 counts as escalation; any other uid counts as a drop.
      if (id.e.euid == 0) {
        rec.set_privilege_escalated(true);
      } else {
        rec.set_privilege_dropped(true);
      }
      pr_debug("%lu: PROC_EVENT_UID: uid: (%s) pid:%d -> euid:%d ruid:%d\n", t, rec.user_id().c_str(), id.process_pid,
               static_cast<int>(id.e.euid), static_cast<int>(id.r.ruid));
      break;
    }
    // GID events carry only the kind and time; the pids and gids appear only in the debug line.
    case proc_event::PROC_EVENT_GID: {
      const auto &id = ev.event_data.id;
      rec.set_proc_event(SensorProto::ProcessInfo::GID);
      pr_debug("%lu: PROC_EVENT_GID: tgid:%d -> egid:%d rgid:%d\n", t, id.process_tgid, static_cast<int>(id.e.egid),
               static_cast<int>(id.r.rgid));
      break;
    }
    case proc_event::PROC_EVENT_EXIT: {
      const auto &x = ev.event_data.exit;
      rec.set_proc_event(SensorProto::ProcessInfo::EXIT);
      rec.set_process_id(static_cast<uint32_t>(x.process_pid));
      rec.set_thread_group_id(static_cast<uint32_t>(x.process_tgid));
      rec.set_end_time_usec(when);
      rec.set_exit_code(x.exit_code);
      rec.set_exit_signal(x.exit_signal);
      pr_debug("%lu: PROC_EVENT_EXIT: pid:%d , tgid:%d\n", t, x.process_pid, x.process_tgid);
      break;
    }
    default:
      pr_info("unknown proc_event: %d\n", static_cast<int>(ev.what));
      return;
  }
  serialize_process_info(rec, 0);
}

// One connector message: the header and the event are checked against the bytes received.
void ps_handle_connector_message(const uint8_t *data, size_t size) {
  // The datagram is copied into aligned structures, each copy bounded by the bytes actually
  // received.
  if (size < sizeof(cn_msg)) return;
  cn_msg cn;
  memcpy(&cn, data, sizeof cn);
  if (cn.id.idx != CN_IDX_PROC || cn.id.val != CN_VAL_PROC) return;
  // The declared length is trusted only up to the bytes that follow the header.
  size_t len = std::min<size_t>(cn.len, size - sizeof(cn_msg));
  constexpr size_t head = offsetof(proc_event, event_data);
  // Without the fixed event header (kind, CPU, timestamp) nothing can be read.
  if (len < head) return;
  proc_event ev{};
  // Shorter events leave the rest of ev zeroed; longer ones are cut to sizeof ev.
  memcpy(&ev, data + sizeof(cn_msg), std::min(len, sizeof ev));
  // Newer kernels number the answer to any listener's request in the same per-CPU sequence as
  // the events (older ones give it CPU -1), so it is checked before it is skipped.
  ps_check_sequence(ev.cpu, cn.seq);
  // The answer to the listen request carries no event; only its sequence was checked.
  if (ev.what == proc_event::PROC_EVENT_NONE) return;
  size_t need = ps_event_data_size(ev.what);
  // A known kind whose data is cut short is dropped rather than read from zeroed fields.
  if (need != 0 && len < head + need) {
    pr_warn("proc_event %d of %d bytes is short\n", static_cast<int>(ev.what), static_cast<int>(len));
    return;
  }
  // The event's nanosecond stamp since boot becomes wall-clock µs by adding the boot time.
  ps_handle_event(ev, ev.timestamp_ns / 1000 + s_start_time_us);
  check_snapshot();
}

// Allocated once, on the first datagram. If calloc fails, s_seq_cpus stays 0, so sequences go
// unchecked and the allocation is tried again on the next datagram.
void ps_alloc_sequences(void) {
  if (seq_per_cpu != nullptr) return;
  uint32_t cpus = sensor_conf.nr_cpu;
  // The configured CPU count wins; otherwise the configured processors, at least 1.
  if (cpus == 0) cpus = static_cast<uint32_t>(std::max(1L, sysconf(_SC_NPROCESSORS_CONF)));
  seq_per_cpu = static_cast<uint32_t *>(calloc(cpus, sizeof(uint32_t)));
  if (seq_per_cpu != nullptr) s_seq_cpus = cpus;
  pr_debug("number of process: %ld\n", static_cast<long>(cpus));
}

// Waits on the event socket and the stop fd. It returns on a stop, a poll or receive error, or
// when real-time events are turned off. The caller then closes the socket.
void ps_event_loop(int fd) {
  while (!tasks_stopping()) {
    cpulimit_wait();
    // The stop fd wakes the poll at once, instead of after up to a second.
    struct pollfd p[2] = {{fd, POLLIN, 0}, {task_stop_fd(), POLLIN, 0}};
    int r = poll(p, 2, 1000);
    if (r < 0 && errno == EINTR) continue;
    if (p[1].revents != 0) return;
    // A quiet second, or an error, flushes the pending real-time records, so events wait at most
    // about a second.
    if (r <= 0) {
      send_process_info(1);
      if (r < 0) return;
      check_snapshot();
      continue;
    }
    // Each readable wake takes one datagram; a receive error ends the loop so the socket is
    // reopened.
    if (receive_proc_events(fd) < 0) return;
    // Turning real-time events off ends the loop after the next datagram; run_process_monitor then
    // only checks snapshots.
    if (conf_load(sensor_conf.enable_real_time_ps) == 0) return;
  }
}

}  // namespace

// Boot time is now minus uptime. With now at 1000.5 s and uptime 12.34 s, it is 988.5 s, as the
// uptime is cut to whole seconds.
void init_ps_start_time(void) {
  struct timeval now{};
  gettimeofday_impl(&now, nullptr);
  uint64_t uptime_us = 0;
  ps_read_uptime_us(&uptime_us);
  uint64_t now_us = static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_usec);
  // Whole seconds of uptime, as the start times in /proc are whole ticks since then.
  s_start_time_us = now_us - uptime_us / 1000000u * 1000000u;
  long hz = sysconf(_SC_CLK_TCK);
  // Falls back to 10000 µs per tick when the tick rate is unavailable.
  s_us_per_tick = hz > 0 ? 1000000u / static_cast<uint64_t>(hz) : 10000u;
  pr_info("system start time: %lu\n", static_cast<unsigned long>(s_start_time_us));
}

// Null makes send_process_info drop each message after building it.
void set_ps_sender(ps_send_fn send) { s_ps_send = send; }

// Loops until the tasks stop, opening the event socket again after each error or turn-off. It
// waits 10 s before the first pass, and a false return from that wait ends the monitor.
void run_process_monitor(void) {
  if (s_us_per_tick == 0) init_ps_start_time();
  if (!task_sleep_ms(10000)) return;
  while (!tasks_stopping()) {
    // With a worker configured this thread only sleeps, an hour at a time, and checks again.
    if (ps_worker_configured()) {
      task_sleep_ms(3600000);
      continue;
    }
    bool snapshots = conf_load(sensor_conf.ps_snapshot_interval_sec) != 0;
    // Without real-time events, snapshots are checked once a second, and only after a full wait.
    if (conf_load(sensor_conf.enable_real_time_ps) == 0) {
      if (task_sleep_ms(1000) && snapshots) check_snapshot();
      continue;
    }
    // A failed open is retried a second later.
    int fd = open_proc_event_socket();
    if (fd < 0) {
      task_sleep_ms(1000);
      continue;
    }
    // The first snapshot, if enabled, comes before any event is read.
    if (snapshots) check_snapshot();
    ps_event_loop(fd);
    close(fd);
  }
}

// Takes a snapshot when none was taken yet or the interval has passed on the monotonic clock. An
// interval of 0 turns snapshots off.
void check_snapshot(void) {
  if (ps_worker_configured()) return;
  uint32_t interval = conf_load(sensor_conf.ps_snapshot_interval_sec);
  if (interval == 0) return;
  time_t now = ps_monotonic_sec();
  if (s_snapshot_taken && now - s_last_snapshot_time < static_cast<time_t>(interval)) return;
  // Pending real-time records are sent first, so they are not mixed into the snapshot's messages,
  // which are stamped as a snapshot.
  send_process_info(1);
  proc_snapshot();
  msg_count++;
  s_last_snapshot_time = now;
  s_snapshot_taken = true;
}

// Walks /proc, packing a record (with its sockets) for each numeric entry, up to
// ps_snapshot_max_processes successes. It returns how many were packed, or 0 when /proc cannot be
// opened.
int proc_snapshot(void) {
  if (s_us_per_tick == 0) init_ps_start_time();
  uint64_t uptime_us = 0;
  ps_read_uptime_us(&uptime_us);
  pr_info("system uptime: %lu\n", static_cast<unsigned long>(uptime_us));
  DIR *proc = opendir("/proc");
  if (proc == nullptr) return 0;
  ps_load_sockets();
  gettimeofday_impl(&sensor_ps_tv, nullptr);
  // Marks the hash entries this snapshot meets; see ps_trim_exe_hashes.
  s_snapshot_number++;
  uint32_t max_processes = conf_load(sensor_conf.ps_snapshot_max_processes);
  int count = 0;
  // Only processes read successfully count toward the maximum; vanished ones do not.
  while (static_cast<uint32_t>(count) < max_processes) {
    struct dirent *de = readdir(proc);
    if (de == nullptr) break;
    // Only pid directories start with a digit.
    if (!isdigit(static_cast<unsigned char>(de->d_name[0]))) continue;
    int pid = atoi(de->d_name);
    if (pid > 0 && ps_snapshot_process(pid, uptime_us)) count++;
  }
  closedir(proc);
  // The last, partly filled snapshot message goes out before the socket table is freed.
  send_process_info(0);
  pr_debug("number of processes: %d\n", count);
  ps_free_sockets();
  ps_trim_exe_hashes();
  return count;
}

// Wraps the pending records in a MachineInfo head and sends them; nothing happens when nothing is
// pending. Real-time messages carry the send time, snapshot messages the snapshot time and the LSM
// status.
void send_process_info(int is_real_time) {
  if (s_proto_tx_buf_size == 0) return;
  uint64_t stamp;
  // Real-time sends take the current time and advance msg_count; snapshot sends reuse sensor_ps_tv
  // and the count.
  if (is_real_time) {
    struct timeval now{};
    gettimeofday_impl(&now, nullptr);
    stamp = static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_usec);
    msg_count++;
  } else {
    stamp = static_cast<uint64_t>(sensor_ps_tv.tv_sec) * 1000000u + static_cast<uint64_t>(sensor_ps_tv.tv_usec);
  }
  uint8_t head[32];
  size_t h = 0;
  // The MachineInfo head: timestamp as a varint, then update type, then for snapshots optionally
  // lsm.
  head[h++] = kTagTimestamp;
  h += uint64_pack(stamp, head + h);
  head[h++] = kTagUpdateType;
  head[h++] = static_cast<uint8_t>(is_real_time ? SensorProto::MachineInfo::REAL_TIME : SensorProto::MachineInfo::SNAPSHOT);
  if (!is_real_time) {
    if (int status = ps_selinux_status(); status != 0) {
      static const char kSelinux[] = "selinux";
      head[h++] = kTagLsm;
      // The lsm body is 11 bytes: tag and length of the name, its 7 characters, then the status
      // tag and one value byte.
      head[h++] = 2 + (sizeof kSelinux - 1) + 2;
      head[h++] = 0x0A;  // name
      head[h++] = sizeof kSelinux - 1;
      memcpy(head + h, kSelinux, sizeof kSelinux - 1);
      h += sizeof kSelinux - 1;
      head[h++] = 0x10;  // status
      head[h++] = static_cast<uint8_t>(status);
    }
  }
  // MachineInfo body: the head fields just built, followed by all packed records.
  size_t machine_size = h + s_proto_tx_buf_size;
  uint8_t length[5];
  size_t length_size = uint32_pack(static_cast<uint32_t>(machine_size), length);
  // A negative host id size counts as no host prefix.
  size_t prefix = g_host_name_id_size > 0 ? static_cast<size_t>(g_host_name_id_size) : 0;
  // The relay head, host prefix, MachineInfo tag, its length and head are placed right before the
  // records, all within the reserved front.
  size_t front = kPsRelayHead + prefix + 1 + length_size + h;
  // If the front does not fit, the pending records are dropped, not sent.
  if (front > kPsTxFront) {
    pr_err("ipc buffer boundary check failed\n");
    s_proto_tx_buf_size = 0;
    return;
  }
  // The message is built backwards from kPsTxFront, so the records never move.
  uint8_t *record = s_proto_tx_buf + kPsTxFront - front;
  uint8_t *p = record + kPsRelayHead;
  memcpy(p, g_hostname_id_buf, prefix);
  p += prefix;
  *p++ = kTagMachineInfo;
  memcpy(p, length, length_size);
  p += length_size;
  memcpy(p, head, h);
  // The size counts from the host prefix to the end of the records; the kPsRelayHead bytes before
  // it are passed unwritten.
  if (s_ps_send != nullptr) s_ps_send(msg_count, record, front - kPsRelayHead + s_proto_tx_buf_size);
  // Emptied whether or not a sender is set.
  s_proto_tx_buf_size = 0;
}

// A netlink connector socket bound to the process events group. It is non-blocking, so
// ps_event_loop's poll decides when to read.
int open_proc_event_socket(void) {
  int fd = socket(PF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_CONNECTOR);
  if (fd < 0) {
    pr_err("can not create netlink socket: %s\n", strerror(errno));
    return -1;
  }
  // Forcing the buffer needs a privilege the process may lack; the smaller default then risks
  // ENOBUFS under bursts of events.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kPsEventRcvBuf, sizeof kPsEventRcvBuf) != 0) {
    pr_warn("could not set nl rcv buffer: %s\n", strerror(errno));
  }
  struct sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  // Joins the proc connector's multicast group, so events arrive without being asked for one by
  // one.
  sa.nl_groups = CN_IDX_PROC;
  if (bind(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) != 0) {
    pr_err("can not bind netlink socket: %s\n", strerror(errno));
    close(fd);
    return -1;
  }
  // The 40-byte request is a netlink header, a connector header with CN_IDX_PROC/CN_VAL_PROC, and
  // the PROC_CN_MCAST_LISTEN operation.
  if (!s_listen_sent) {
    // Netlink header, connector header, operation: 40 bytes.
    struct nlmsghdr nl{};
    struct cn_msg cn{};
    const uint32_t op = PROC_CN_MCAST_LISTEN;
    uint8_t req[sizeof nl + sizeof cn + sizeof op];
    static_assert(sizeof req == 40, "the listen request is 40 bytes");
    nl.nlmsg_len = sizeof req;
    nl.nlmsg_type = NLMSG_DONE;
    nl.nlmsg_pid = static_cast<uint32_t>(getpid());
    cn.id.idx = CN_IDX_PROC;
    cn.id.val = CN_VAL_PROC;
    cn.len = sizeof op;
    memcpy(req, &nl, sizeof nl);
    memcpy(req + sizeof nl, &cn, sizeof cn);
    memcpy(req + sizeof nl + sizeof cn, &op, sizeof op);
    if (nl_send(fd, req, sizeof req) != 0) {
      pr_err("failed to send proc connector mcast ctl op!\n");
      close(fd);
      return -1;
    }
    s_listen_sent = true;
  }
  // Non-blocking, so receive_proc_events returns 0 instead of blocking when the poll woke without
  // data.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// Reads one datagram: 0 when none is waiting, 1 after handling or skipping one, -1 on a receive
// error.
int receive_proc_events(int fd) {
  uint8_t buf[kPsEventRecv];
  ssize_t n = nl_recv(fd, buf, sizeof buf, 0, nullptr);
  // Nothing waiting is no error.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
  // A datagram larger than any event is no event of ours; dropped, the next is read.
  if (n < 0 && errno == EMSGSIZE) {
    // Counted as a lost event; the next datagram is read as usual.
    s_events_lost++;
    return 1;
  }
  if (n < 0) {
    // ENOBUFS means the socket's buffer overflowed and events were dropped. It counts as one loss,
    // though more may be gone.
    if (errno == ENOBUFS) s_events_lost++;
    pr_err("recv failed: %s\n", strerror(errno));
    return -1;
  }
  handle_proc_event_datagram(buf, static_cast<size_t>(n));
  return 1;
}

// Splits a datagram into netlink messages and passes each event message on. Netlink error messages
// are logged and skipped; the end of the data or anything else stops the walk.
void handle_proc_event_datagram(const uint8_t *data, size_t size) {
  ps_alloc_sequences();
  nl_reader reader;
  nl_reader_init_events(&reader, 1);
  nl_reader_feed(&reader, data, size);
  for (;;) {
    nl_message m;
    nl_step step = nl_next(&reader, &m);
    // The proc connector sends its events as NLMSG_DONE messages; other types are ignored.
    if (step == NL_MESSAGE && m.type == NLMSG_DONE) {
      ps_handle_connector_message(m.data, m.len);
    } else if (step == NL_ERROR) {
      pr_err("nl err received: %s\n", strerror(reader.error));
    } else if (step != NL_MESSAGE) {
      return;
    }
  }
}

// Reads up to size bytes of /proc/<pid>/<entry> in one read. It returns the bytes read, or -1 on
// failure, with the buffer terminated.
int get_proc_entry_from_pid(int pid, const char *entry, char *buf, size_t size) {
  if (size == 0) return -1;
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/%s", pid, entry);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    pr_info("can not open %s: %s\n", path, strerror(errno));
    return -1;
  }
  // One read only: longer content, such as a long cmdline, is cut to the buffer.
  ssize_t n = read(fd, buf, size);
  // An interrupted read is retried once.
  if (n < 0 && errno == EINTR) n = read(fd, buf, size);
  int err = errno;
  close(fd);
  if (n < 0) {
    pr_info("error reading %s: %s\n", path, strerror(err));
    return -1;
  }
  auto count = static_cast<size_t>(n);
  // Inner NULs become spaces, but not the first or the last byte. "ls\0-l\0" (6 bytes) becomes "ls
  // -l" with the final NUL kept.
  for (size_t i = 1; i + 1 < count; i++) {
    if (buf[i] == '\0') buf[i] = ' ';
  }
  // When the read filled the buffer, its last byte is overwritten by the terminator. The returned
  // count still includes that byte.
  buf[count < size ? count : size - 1] = '\0';
  return static_cast<int>(count);
}

// Running totals for reporting: the hashes computed, then the connector events counted as lost.
uint64_t ps_hashes_computed(void) { return s_hashes_computed; }

uint64_t ps_events_lost(void) { return s_events_lost; }
