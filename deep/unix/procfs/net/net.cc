/*
 * Parses the kernel's TCP and UDP socket tables from the proc file system into shared
 * NetworkCommunicationInfo records. It then maps them to processes by socket inode. Load reads the
 * four tables under the proc path, turns each line into a record through parseNetLine and the
 * address parsers, and keys it by inode, replacing the previous contents. GetProcNetCommInfo lists
 * a process's descriptor links, keeps those of the form "socket:[inode]", and looks each inode up
 * in the last loaded cache. Lines that fail to parse, or whose TCP state the mask leaves out, are
 * dropped without an error.
 */
#include "unix/procfs/net/net.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>

#include "runtime/strings.h"

namespace deep::net {

using SensorProto::NetworkCommunicationInfo;

namespace {

struct TableParams {
  const char* name;
  AddressType type;
  uint32_t protocol;
};
// The order follows procNetFile's values, which String uses as indexes; 6 and 17 are the IP
// protocol numbers of TCP and UDP.
constexpr TableParams kTables[] = {
    {"tcp", NetworkCommunicationInfo::IPV4, 6},
    {"udp", NetworkCommunicationInfo::IPV4, 17},
    {"tcp6", NetworkCommunicationInfo::IPV6, 6},
    {"udp6", NetworkCommunicationInfo::IPV6, 17},
};
// Longer lines are skipped whole by Load.
constexpr size_t kMaxLine = 64 * 1024;

// Up to `width` hexadecimal digits (at least one) from the front of `s`, as scanf's "%Nx" takes them.
bool TakeHex(std::string_view& s, size_t width, uint32_t& v) {
  // Capping the digits at width stops "0100007F0050" after eight digits, so the missing colon is
  // caught.
  const size_t n = std::min(width, s.size());
  auto r = std::from_chars(s.data(), s.data() + n, v, 16);
  // Signs are refused; from_chars accepts no "0x" prefix either.
  if (r.ec != std::errc() || s.starts_with('-') || s.starts_with('+')) return false;
  s.remove_prefix(static_cast<size_t>(r.ptr - s.data()));
  return true;
}

runtime::Error ScanFailure(std::string_view word, const char* why) {
  return runtime::Error::New(runtime::Sprintf("scan failure: %.*s, %s", static_cast<int>(word.size()),
                                              word.data(), why));
}

// `words` 32-bit hexadecimal words, a colon and a 16-bit hexadecimal port.
runtime::Error ParseAddressAndPort(std::string_view word, int words, std::string& addr, uint32_t& port) {
  std::string_view s = word;
  addr.clear();
  for (int i = 0; i < words; ++i) {
    uint32_t w;
    if (!TakeHex(s, 8, w)) return ScanFailure(word, "expected a hexadecimal address word");
    char bytes[4];
    // Copying the parsed value keeps the kernel's bytes: on a little-endian host "0100007F"
    // becomes 7F 00 00 01, that is 127.0.0.1.
    std::memcpy(bytes, &w, 4);  // host order: the kernel's own layout
    addr.append(bytes, 4);
  }
  if (!s.starts_with(':')) return ScanFailure(word, "expected a colon");
  s.remove_prefix(1);
  // At most four digits, so the port fits in 16 bits: "0050" gives 80.
  if (!TakeHex(s, 4, port)) return ScanFailure(word, "expected a hexadecimal port");
  return runtime::Error();
}

// Splits on runs of spaces and tabs; leading, trailing and repeated separators produce no empty
// words.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> w;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const size_t b = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > b) w.push_back(line.substr(b, i - b));
  }
  return w;
}

template <class T>
bool Whole(std::string_view s, T& v, int base) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, base);
  // The whole text must be digits of the base, so "12x" and "" both fail.
  return r.ec == std::errc() && r.ptr == s.data() + s.size() && !s.empty();
}

}  // namespace

std::string String(procNetFile f) {
  const auto i = static_cast<size_t>(f);
  if (i < std::size(kTables)) return kTables[i].name;
  // An out-of-range value such as 9 gives "procNetFile(9)".
  return runtime::Sprintf("procNetFile(%d)", static_cast<int>(f));
}

runtime::Error parseV4AddressAndPort(std::string_view word, std::string& addr, uint32_t& port) {
  return ParseAddressAndPort(word, 1, addr, port);
}

runtime::Error parseV6AddressAndPort(std::string_view word, std::string& addr, uint32_t& port) {
  return ParseAddressAndPort(word, 4, addr, port);
}

runtime::Error parseNetLine(uint64_t tcpStateMask, AddressType type, uint32_t protocol,
                            std::string_view line, uint64_t& inode, Record& rec) {
  // Cleared first so that no earlier record is left behind after an error or a skipped state.
  rec.reset();
  const std::vector<std::string_view> w = Words(line);
  // The inode is at index 9, after the slot, local and remote addresses and state; a line with
  // fewer words is refused.
  if (w.size() < 10) return runtime::Error::New("EOF");
  // The inode is parsed before anything else, so it is set even when the line yields no record. A
  // heading line fails here, since its tenth word is "uid".
  if (!Whole(w[9], inode, 10)) return runtime::Error::New("invalid inode: " + std::string(w[9]));
  auto info = std::make_shared<NetworkCommunicationInfo>();
  if (protocol == 6) {
    uint64_t state;
    if (!Whole(w[3], state, 16)) return runtime::Error::New("invalid tcp state: " + std::string(w[3]));
    // States of 64 or more cannot have a bit in a 64-bit mask and are skipped without error, like
    // masked ones; LISTEN, 0x0A, needs bit 10, which is mask 1024.
    if (state >= 64 || (tcpStateMask & (uint64_t{1} << state)) == 0) return runtime::Error();
    if (!NetworkCommunicationInfo::TCPConnectionState_IsValid(static_cast<int>(state))) {
      return runtime::Error::New("invalid tcp state: " + std::string(w[3]));
    }
    info->set_tcp_state(static_cast<NetworkCommunicationInfo::TCPConnectionState>(state));
  }
  std::string src, dst;
  uint32_t sport = 0, dport = 0;
  auto parse = type == NetworkCommunicationInfo::IPV4 ? parseV4AddressAndPort
               : type == NetworkCommunicationInfo::IPV6 ? parseV6AddressAndPort
                                                        : nullptr;
  // Only IPV4 and IPV6 have a parser; any other type is an error.
  if (parse == nullptr) return runtime::Error::New(runtime::Sprintf("invalid address type: %d", type));
  if (runtime::Error err = parse(w[1], src, sport)) return err;
  if (runtime::Error err = parse(w[2], dst, dport)) return err;
  info->set_protocol(protocol);
  info->set_address_type(type);
  info->set_src_address(std::move(src));
  info->set_src_port(sport);
  info->set_dst_address(std::move(dst));
  info->set_dst_port(dport);
  rec = std::move(info);
  return runtime::Error();
}

void Cache::Load(uint64_t tcpStateMask) {
  // A reload replaces everything, including records of sockets closed since the last load.
  cache_.clear();
  for (const TableParams& t : kTables) {
    std::ifstream in(procPath_ + "/net/" + t.name);
    // A missing table, for example tcp6 on a host without IPv6, is skipped.
    if (!in) continue;
    std::string line;
    while (std::getline(in, line)) {
      if (line.size() > kMaxLine) continue;
      uint64_t inode = 0;
      Record rec;
      // A true return from parseNetLine is an error; errors and masked-out states are both
      // skipped.
      if (parseNetLine(tcpStateMask, t.type, t.protocol, line, inode, rec) || !rec) continue;
      // A later line with the same inode replaces the earlier one.
      cache_.insert_or_assign(inode, std::move(rec));
    }
  }
  // Set even when no table could be read.
  loaded_ = true;
}

void Cache::Clear() {
  cache_.clear();
  loaded_ = false;
}

runtime::Error getProcSocketInodes(const std::string& dir, std::vector<uint64_t>& inodes) {
  const std::string fd_dir = dir + "/fd";
  DIR* d = ::opendir(fd_dir.c_str());
  if (d == nullptr) return runtime::Error::FromErrno(errno, "open " + fd_dir);
  // A link text of 64 bytes or more is skipped as possibly truncated.
  char link[64];
  while (dirent* e = ::readdir(d)) {
    // Skips "." and "..".
    if (e->d_name[0] == '.') continue;
    const ssize_t n = ::readlinkat(dirfd(d), e->d_name, link, sizeof link);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof link) continue;
    std::string_view text(link, static_cast<size_t>(n));
    if (!text.starts_with("socket:[") || !text.ends_with(']')) continue;
    uint64_t inode;
    // "socket:[" is 8 characters and "]" one more, so "socket:[12345]" leaves "12345"; "socket:[]"
    // leaves nothing and is skipped.
    if (Whole(text.substr(8, text.size() - 9), inode, 10)) inodes.push_back(inode);
  }
  ::closedir(d);
  return runtime::Error();
}

runtime::Error Cache::GetProcNetCommInfo(const std::string& dir, std::vector<Record>& out) const {
  out.clear();
  // With nothing loaded the directory is never read, so even a missing process directory gives no
  // error.
  if (cache_.empty()) return runtime::Error();
  std::vector<uint64_t> inodes;
  if (runtime::Error err = getProcSocketInodes(dir, inodes)) return err;
  for (uint64_t inode : inodes) {
    auto it = cache_.find(inode);
    // Sockets not in the tables, or left out by the mask, are dropped; a socket behind two
    // descriptors appears twice with the same record.
    if (it != cache_.end()) out.push_back(it->second);
  }
  return runtime::Error();
}

}  // namespace deep::net
