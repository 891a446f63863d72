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
#include <string>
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
  ForensicEvent* fePe = nullptr;
  ForensicEvent* feSc = nullptr;
  ForensicEvent* feFa = nullptr;
  ForensicEvent* feUnseen = nullptr;  // exported once
  ForensicEvent* feUser = nullptr;
  ForensicEvent* feSChan = nullptr;
  ForensicEvent* feBinChg = nullptr;  // exported once
  ForensicEvent* feRawSock = nullptr;
};

class IDS final : public arbiter::IDS {
 public:
  // `maxUnseenCmds` bounds both tables; below 1 the default is used (with a log line).
  explicit IDS(int64_t maxUnseenCmds);

  bool EvalNew(pi::Process& p) override;
  bool EvalUpdate(const ProcessInfo& info, pi::Process& p) override;
  void RemoveTransientFE(pi::Process& p) override;

  // The LRU of (source program, source user, command): true when seen before; either way the
  // triple is the most recent one afterwards.
  bool isCmdSeen(const std::string& srcBinPath, const std::string& srcUser, const std::string& cmdBinPath);
  size_t cmdCount() const { return cmdMapList_.size(); }
  int64_t maxUnseenCmds() const { return maxUnseenCmds_; }

 private:
  struct srcProcess {
    std::string binPath;
    std::string userid;
    bool operator==(const srcProcess&) const = default;
  };
  struct srcHash {
    size_t operator()(const srcProcess& s) const;
  };
  struct cmdKeysStruct;
  using cmdList = std::list<cmdKeysStruct>;
  using cmdMapType = std::unordered_map<srcProcess, std::unordered_map<std::string, cmdList::iterator>, srcHash>;
  struct cmdKeysStruct {
    cmdMapType::iterator src;
    std::string cmd;
  };

  bool idsCheckPE(const ProcessInfo& info, pi::Process& p);
  bool idsCheckCmdNotSeen(const ProcessInfo& info, pi::Process& p);
  bool idsCheckBinAttrChanged(const ProcessInfo& info, pi::Process& p);
  bool checkRawFe(const ProcessInfo& info, pi::Process& p);
  bool checkShellcode(const ProcessInfo& info, pi::Process& p);
  uint64_t sensorUptimeUs() const;

  cmdMapType cmdMap_;
  cmdList cmdMapList_;
  std::unordered_map<std::string, SensorProto::FileAttr> cmdAttrMap_;
  int64_t maxUnseenCmds_;
  std::chrono::steady_clock::time_point idsUptime_;
};

// The evaluation state of `p`, made on first use.
procData& getProcData(pi::Process& p);
// The process is an sshd run by root, or descends from one or from a seen user logon.
bool isLogin(pi::Process& p);
// A shell or interpreter (or no path at all): its command line tells its runs apart.
bool useFullCmd(const std::string& path);
// The exec path, or for a shell the path and its command line joined by a comma.
std::string getBinPathOrFullCmd(const ProcessInfo& info);
// An interpreter left running without a terminal: fills `fe` and returns true.
bool isShellcode(const ProcessInfo& info, pi::Process& p, ForensicEvent& fe);

}  // namespace deep::ids
