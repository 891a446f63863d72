// The processes the arbiter knows, keyed by pid and start time, with parent-child links, the
// live process of every pid, and the processes waiting for a parent pid that was not live when
// they were added. Ended processes stay while they have children, so a living process's
// ancestry can always be reported. Used by the arbiter's task alone.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "processinfo/process/process.h"
#include "runtime/error.h"

namespace deep::tree {

using PID = uint32_t;
using ProcessRef = std::shared_ptr<pi::Process>;

struct Key {
  PID Pid = 0;
  uint64_t StartTime = 0;
  bool operator==(const Key&) const = default;
};
// "{PID:1 StartTime:2}"
std::string Format(const Key& k);

struct KeyHash {
  size_t operator()(const Key& k) const { return std::hash<uint64_t>()((uint64_t{k.Pid} << 40) ^ k.StartTime); }
};

// "duplicate key: {PID:.. StartTime:..}" and "duplicate live PID: %d"; compared with Is().
const runtime::Error& DupKeyError();
const runtime::Error& DupLivePIDError();

class Tree {
 public:
  // Adds `p` under `key`; with a parent pid, links it to that pid's live process or queues it
  // for a parent of that pid. Returns the waiting orphans it adopted.
  runtime::Error Add(const Key& key, const PID* parentPid, const ProcessRef& p, std::vector<ProcessRef>& adopted);
  ProcessRef Get(const Key& key) const;
  ProcessRef GetLive(PID pid) const;
  // The live processes whose pid is not in `seen`.
  std::vector<ProcessRef> GetLiveDiff(const std::unordered_set<PID>& seen) const;
  // Marks `p` dead, takes it out of the live index (only when the index holds `p` itself) and
  // reaps what can go.
  void Kill(const ProcessRef& p);
  std::vector<ProcessRef> Complete() const;
  void ForEach(const std::function<void(const ProcessRef&)>& f) const;
  size_t Size() const { return keyToProcess_.size(); }

 private:
  void reap(pi::Process* p);

  std::unordered_map<Key, ProcessRef, KeyHash> keyToProcess_;
  std::unordered_map<PID, ProcessRef> pidToLiveProcess_;
  std::unordered_map<PID, std::vector<ProcessRef>> parentPIDToOrphanProcesses_;
};

// Links `child` under `parent` after the checks (both in a tree, no parent yet, not older).
runtime::Error AdoptOrphan(const ProcessRef& child, const ProcessRef& parent);
// The process, its parent, grandparent and so on.
std::vector<pi::Process*> Lineage(pi::Process* p);
// Its parent alone, or none: no list built.
pi::Process* Parent(pi::Process* p);

}  // namespace deep::tree
