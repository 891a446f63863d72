// The forensic evaluator: decides which security observations a process gets, attaches them to
// its stored record and says when its lineage must be exported. Global state is the commands
// seen so far (an LRU of parent program, user and command) and the attributes last seen for
// each executable; per-process state lives in the process's IDS slot. Used by the arbiter's
// task alone.
#pragma once

#include "machine_info.pb.h"

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "processinfo/arbiter/arbiter.h"
#include "processinfo/process/process.h"

namespace deep::ids {

using SensorProto::ForensicEvent;
using SensorProto::ProcessInfo;

// One process's evaluation state. The events point into the stored record's forensic_events,
// so later observations update them in place.
struct procData final : pi::IDSProcessData {
  bool fromLogin = false;
  uint64_t lastPrivDropUs = 0;
  uint64_t lastPrivEscalatedUs = 0;
  // The uid as the process's events last told it. Snapshots rewrite the stored uid at any
  // time, even between two events, so credential changes are judged against this one.
  std::optional<uint32_t> eventUid;
  ForensicEvent* fePe = nullptr;
  ForensicEvent* feSc = nullptr;
  ForensicEvent* feFa = nullptr;
  ForensicEvent* feUnseen = nullptr;  // exported once
  ForensicEvent* feUser = nullptr;
  ForensicEvent* feSChan = nullptr;
  ForensicEvent* feBinChg = nullptr;  // exported once
  ForensicEvent* feRawSock = nullptr;
};

// What one process's record keeps of the events that every occurrence adds (failed logons,
// account changes): the newest, within both bounds, so that no flood of log lines makes the record
// too large to export. Older ones give way, counted in ArbiterForensicEventsDropped.
inline constexpr int kMaxRepeatedEvents = 64;
inline constexpr size_t kMaxRepeatedEventBytes = 16 * 1024;

class IDS final : public arbiter::IDS {
 public:
  // `maxUnseenCmds` bounds both tables; below 1 the default is used (with a log line).
  explicit IDS(int64_t maxUnseenCmds);

  bool EvalNew(pi::Process& p) override;
  bool EvalUpdate(const ProcessInfo& info, pi::Process& p) override;
  void RemoveTransientFE(pi::Process& p) override;

  // The LRU of (source program, source user, command): true when seen before; either way the
  // triple is the most recent one afterwards.
  bool isCmdSeen(std::string_view srcBinPath, std::string_view srcUser, std::string_view cmdBinPath);
  size_t cmdCount() const { return cmdMapList_.size(); }
  int64_t maxUnseenCmds() const { return maxUnseenCmds_; }

 private:
  // Lookups by view: the hot path builds no key strings once a triple is known.
  struct textHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  template <class V>
  using textMap = std::unordered_map<std::string, V, textHash, std::equal_to<>>;
  struct cmdKeysStruct;
  using cmdList = std::list<cmdKeysStruct>;
  using cmdInnerMap = textMap<cmdList::iterator>;
  // Keyed by the source: its user, a NUL (never part of a user), its program.
  using cmdMapType = textMap<cmdInnerMap>;
  // Pointers to the map entries, which stay put while the maps grow (iterators may not); the
  // command text is the inner map's key.
  struct cmdKeysStruct {
    cmdMapType::value_type* src;
    const std::string* cmd;
  };

  // The checks of an event take the process's evaluation state from the caller.
  bool idsCheckPE(const ProcessInfo& info, pi::Process& p, procData& pd);
  bool idsCheckCmdNotSeen(const ProcessInfo& info, pi::Process& p, procData& pd);
  bool idsCheckBinAttrChanged(const ProcessInfo& info, pi::Process& p, procData& pd);
  bool checkRawFe(const ProcessInfo& info, pi::Process& p);
  bool checkShellcode(const ProcessInfo& info, pi::Process& p);
  uint64_t sensorUptimeUs() const;

  cmdMapType cmdMap_;
  cmdList cmdMapList_;
  textMap<SensorProto::FileAttr> cmdAttrMap_;
  // The attribute table as it was when last emptied: its nodes are reused by the next new paths.
  textMap<SensorProto::FileAttr> retiredAttrs_;
  int64_t maxUnseenCmds_;
  std::chrono::steady_clock::time_point idsUptime_;
  std::string srcKey_, srcBuf_, cmdBuf_;  // reused by every check
};

// The evaluation state of `p`, made on first use.
procData& getProcData(pi::Process& p);
// The process is an sshd run by root, or descends from one or from a seen user logon.
bool isLogin(pi::Process& p);
// A shell or interpreter (or no path at all): its command line tells its runs apart.
bool useFullCmd(const std::string& path);
// The exec path, or for a shell the path and its command line joined by a comma, into `out`.
void getBinPathOrFullCmd(const ProcessInfo& info, std::string& out);
// An interpreter left running without a terminal: fills `fe` and returns true.
bool isShellcode(const ProcessInfo& info, pi::Process& p, ForensicEvent& fe);

}  // namespace deep::ids
