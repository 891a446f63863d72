// The kernel's TCP and UDP socket tables (IPv4 and IPv6) from the proc file system, cached by
// socket inode for one network snapshot, and each process's sockets found through the socket
// links of its descriptors. A Cache is for one task; the records it hands out are shared.
#pragma once

#include "machine_info.pb.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "runtime/error.h"

namespace deep::net {

enum class procNetFile { tcp = 0, udp = 1, tcp6 = 2, udp6 = 3 };
std::string String(procNetFile f);

using Record = std::shared_ptr<const SensorProto::NetworkCommunicationInfo>;
using AddressType = SensorProto::NetworkCommunicationInfo::AddressType;

class Cache {
 public:
  explicit Cache(std::string procPath) : procPath_(std::move(procPath)) {}

  // Reads the four tables; TCP sockets only in the states whose bit is set in `tcpStateMask`.
  void Load(uint64_t tcpStateMask);
  void Clear();
  bool Loaded() const { return loaded_; }
  size_t Size() const { return cache_.size(); }

  // The sockets of the process directory `dir`, one per descriptor. Nothing, and no error,
  // while the cache is empty.
  runtime::Error GetProcNetCommInfo(const std::string& dir, std::vector<Record>& out) const;

 private:
  std::string procPath_;
  std::unordered_map<uint64_t, Record> cache_;
  bool loaded_ = false;
};

// One table line: its inode and record; no record (and no error) for a TCP state the mask
// leaves out.
runtime::Error parseNetLine(uint64_t tcpStateMask, AddressType type, uint32_t protocol,
                            std::string_view line, uint64_t& inode, Record& rec);
// "0100007F:0050" and its 32-hex-digit IPv6 form: the address bytes in the kernel's memory
// order, and the port.
runtime::Error parseV4AddressAndPort(std::string_view word, std::string& addr, uint32_t& port);
runtime::Error parseV6AddressAndPort(std::string_view word, std::string& addr, uint32_t& port);
// The socket inodes behind the descriptors of the process directory `dir`, in directory order.
runtime::Error getProcSocketInodes(const std::string& dir, std::vector<uint64_t>& inodes);

}  // namespace deep::net
