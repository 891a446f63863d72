/*
 * Keeps the known processes in three maps of shared references and stores each one's links in a
 * node placed in its Node slot. Add indexes a process, links it to the live process of its parent
 * pid or queues it, and adopts queued orphans of its own pid. Kill marks a process dead, and reap
 * removes it along with each dead ancestor that is left childless. Links are raw pointers, and a
 * parent is never erased while it has children.
 */
#include "processinfo/tree/tree.h"

#include <algorithm>

#include "runtime/strings.h"

namespace deep::tree {
namespace {

// The tree's part of a process; a process whose slot is empty or holds another type counts as
// outside every tree.
struct node final : pi::TreeNode {
  Key key;
  bool isDead = false;
  pi::Process* parent = nullptr;  // a parent with children is never reaped
  std::unordered_set<pi::Process*> children;
};

node* NodeOf(const pi::Process* p) { return p == nullptr ? nullptr : dynamic_cast<node*>(p->Node.get()); }

// Callers make sure both have a node and that the child has no parent yet.
void Link(pi::Process* child, pi::Process* parent) {
  NodeOf(child)->parent = parent;
  NodeOf(parent)->children.insert(child);
}

}  // namespace

std::string Format(const Key& k) {
  return runtime::Sprintf("{PID:%u StartTime:%llu}", k.Pid, static_cast<unsigned long long>(k.StartTime));
}

// A function-local static gives one instance per kind, built on first use, and every wrapped error
// refers to it.
const runtime::Error& DupKeyError() {
  static const runtime::Error e = runtime::Error::New("duplicate key");
  return e;
}
const runtime::Error& DupLivePIDError() {
  static const runtime::Error e = runtime::Error::New("duplicate live PID");
  return e;
}

runtime::Error Tree::Add(const Key& key, const PID* parentPid, const ProcessRef& p,
                         std::vector<ProcessRef>& adopted) {
  adopted.clear();
  // Both checks come before any change, so a failed Add leaves the tree as it was.
  if (keyToProcess_.contains(key)) return runtime::Error::Wrap(DupKeyError(), Format(key));
  if (pidToLiveProcess_.contains(key.Pid)) {
    return runtime::Error::Wrap(DupLivePIDError(), std::to_string(key.Pid));
  }
  auto n = std::make_unique<node>();
  n->key = key;
  p->Node = std::move(n);
  pidToLiveProcess_[key.Pid] = p;
  keyToProcess_[key] = p;
  // A parent pid equal to the process's own pid finds `p` itself, so it is neither linked nor
  // queued. A live parent that started after the child is also neither linked nor queued: with the
  // parent at 100, a child at 99 stays parentless.
  if (parentPid != nullptr) {
    auto live = pidToLiveProcess_.find(*parentPid);
    if (live != pidToLiveProcess_.end() && live->second != p) {
      if (key.StartTime >= NodeOf(live->second.get())->key.StartTime) Link(p.get(), live->second.get());
    } else if (live == pidToLiveProcess_.end()) {
      parentPIDToOrphanProcesses_[*parentPid].push_back(p);
    }
  }
  // Orphans that started before this process cannot be its children. They, and those already given
  // a parent, are skipped, and the whole list is dropped. For example, with waiting starts 200 and
  // 100 and a parent at 150, the first is adopted and the second leaves the queue.
  auto waiting = parentPIDToOrphanProcesses_.find(key.Pid);
  if (waiting != parentPIDToOrphanProcesses_.end()) {
    for (const ProcessRef& orphan : waiting->second) {
      node* on = NodeOf(orphan.get());
      if (on == nullptr || on->parent != nullptr || on->key.StartTime < key.StartTime) continue;
      Link(orphan.get(), p.get());
      adopted.push_back(orphan);
    }
    parentPIDToOrphanProcesses_.erase(waiting);
  }
  return runtime::Error();
}

ProcessRef Tree::Get(const Key& key) const {
  auto it = keyToProcess_.find(key);
  return it == keyToProcess_.end() ? nullptr : it->second;
}

ProcessRef Tree::GetLive(PID pid) const {
  auto it = pidToLiveProcess_.find(pid);
  return it == pidToLiveProcess_.end() ? nullptr : it->second;
}

std::vector<ProcessRef> Tree::GetLiveDiff(const std::unordered_set<PID>& seen) const {
  std::vector<ProcessRef> out;
  for (const auto& [pid, p] : pidToLiveProcess_) {
    if (!seen.contains(pid)) out.push_back(p);
  }
  return out;
}

void Tree::Kill(const ProcessRef& p) {
  node* n = NodeOf(p.get());
  // A process that was never added has no node and is ignored.
  if (n == nullptr) return;
  n->isDead = true;
  // Only the entry of this process: after pid reuse it belongs to the newer one.
  auto live = pidToLiveProcess_.find(n->key.Pid);
  if (live != pidToLiveProcess_.end() && live->second == p) pidToLiveProcess_.erase(live);
  reap(p.get());
}

void Tree::reap(pi::Process* p) {
  while (p != nullptr) {
    node* n = NodeOf(p);
    if (n == nullptr || !n->isDead || !n->children.empty()) return;
    auto self = keyToProcess_.find(n->key);
    ProcessRef keep;  // `p` stays valid until this step is done
    // Erases the key entry only when it is this very process.
    if (self != keyToProcess_.end() && self->second.get() == p) {
      keep = self->second;
      keyToProcess_.erase(self);
    }
    pi::Process* parent = n->parent;
    // Unlinking may leave the parent childless, so the loop goes on with it. It stops at the first
    // ancestor that is alive or still has children.
    if (parent != nullptr) {
      n->parent = nullptr;
      NodeOf(parent)->children.erase(p);
      p = parent;  // a dead ancestor kept only for this branch goes with it
      continue;
    }
    // A parentless process may still sit on the waiting list Add put it on. It is taken out so
    // that no list holds a reaped process, and an emptied list is erased.
    for (auto it = parentPIDToOrphanProcesses_.begin(); it != parentPIDToOrphanProcesses_.end(); ++it) {
      auto& list = it->second;
      auto at = std::find_if(list.begin(), list.end(), [p](const ProcessRef& w) { return w.get() == p; });
      if (at == list.end()) continue;
      list.erase(at);
      if (list.empty()) parentPIDToOrphanProcesses_.erase(it);
      break;
    }
    return;
  }
}

std::vector<ProcessRef> Tree::Complete() const {
  std::vector<ProcessRef> out;
  out.reserve(keyToProcess_.size());
  // Includes dead processes kept for their children, in the map's order.
  for (const auto& [key, p] : keyToProcess_) out.push_back(p);
  return out;
}

// `f` must not add or kill, since either would change the map being iterated.
void Tree::ForEach(const std::function<void(const ProcessRef&)>& f) const {
  for (const auto& [key, p] : keyToProcess_) f(p);
}

// Leaves the child on any waiting list it is on; Add later skips it because its parent is set.
runtime::Error AdoptOrphan(const ProcessRef& child, const ProcessRef& parent) {
  node* c = NodeOf(child.get());
  node* par = NodeOf(parent.get());
  if (c == nullptr) return runtime::Error::New("invalid child: the process is in no tree");
  if (par == nullptr) return runtime::Error::New("invalid parent: the process is in no tree");
  if (c->parent != nullptr) {
    return runtime::Error::New("child " + Format(c->key) + " parent already set, can't set " + Format(par->key));
  }
  // Equal start times pass, as in Add.
  if (c->key.StartTime < par->key.StartTime) {
    return runtime::Error::New("child " + Format(c->key) + " older than parent " + Format(par->key));
  }
  Link(child.get(), parent.get());
  return runtime::Error();
}

// A process outside any tree yields just itself.
std::vector<pi::Process*> Lineage(pi::Process* p) {
  std::vector<pi::Process*> out = {p};
  for (node* n = NodeOf(p); n != nullptr && n->parent != nullptr; n = NodeOf(n->parent)) out.push_back(n->parent);
  return out;
}

pi::Process* Parent(pi::Process* p) {
  node* n = NodeOf(p);
  return n == nullptr ? nullptr : n->parent;
}

}  // namespace deep::tree
