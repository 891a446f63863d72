/*
 * Evaluates process records for security signals and stores them as ForensicEvents in each
 * process's stored ProcessInfo. Per-process state (procData) sits in the process's IDS slot. It is
 * made lazily by getProcData, which also decides whether the process descends from a root sshd.
 * EvalNew handles a newly seen process and EvalUpdate a later record for it. Proc events drive the
 * privilege-escalation, unseen-command and changed-binary checks, raw forensic events are merged,
 * and other updates are tested for a shell without a terminal. procData holds pointers into the
 * stored event list so each kind is updated in place, and RemoveTransientFE drops the one-shot
 * kinds. The IDS object shares two bounded caches across processes: an LRU of user, parent-program
 * and command triples, and file attributes by path.
 */
#include "processinfo/ids/ids.h"

#include <algorithm>
#include <string_view>
#include <typeinfo>
#include <unordered_set>
#include <utility>

#include "config/config.h"
#include "processinfo/tree/tree.h"
#include "runtime/log.h"
#include "runtime/strings.h"
#include "runtime/text.h"
#include "sensorstats/stats.h"

namespace deep::ids {

namespace {

constexpr uint64_t kSecondUs = 1000000;
constexpr uint32_t kSetUIDBit = 0x800;
constexpr uint64_t kCmdAsShNoTTY = SensorProto::Shellcode::CMD_AS_SH_NO_TTY;
// Stripped from exec paths, so a removed binary keeps the same key in the attribute table.
constexpr std::string_view kDeleted = " (deleted)";

const std::unordered_set<std::string_view>& shellMap() {
  using namespace std::string_view_literals;
  // Names are matched after trailing digits, dots and NULs are stripped. The sv suffix keeps the
  // embedded NUL, which a plain literal would end at, so NUL-separated command lines can match.
  static const std::unordered_set<std::string_view> m = {
      "sh",   "bash", "dash",   "csh",    "tcsh", "ksh",        "zsh",     "ruby",    "java",
      "perl", "python", "php", "powershell", "bash -i", "sh -i", "bash\0-i"sv, "sh\0-i"sv};
  return m;
}

uint64_t nowNs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

pi::Process* parentOf(pi::Process& p) {
  pi::Process* parent = tree::Parent(&p);
  // A parent without a record counts as none, because every caller reads parent->PI.
  return parent != nullptr && parent->PI ? parent : nullptr;
}

std::string_view lastElem(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool isNumberOrDot(char c) { return (c >= '0' && c <= '9') || c == '.' || c == '\0'; }

std::string_view stripNumberOrDot(std::string_view s) {
  while (!s.empty() && isNumberOrDot(s.back())) s.remove_suffix(1);
  return s;
}

// The name without its extension (from the last dot on).
std::string_view stripExt(std::string_view s) {
  const size_t dot = s.rfind('.');
  return dot == std::string_view::npos ? s : s.substr(0, dot);
}

bool inShellMap(std::string_view s) { return shellMap().contains(s); }

// The process's evaluation state, or none when its slot is empty or holds another type.
// procData is final, so comparing types is enough, and cheaper than a dynamic_cast.
procData* procDataOf(pi::Process& p) {
  pi::IDSProcessData* d = p.IDS.get();
  return d != nullptr && typeid(*d) == typeid(procData) ? static_cast<procData*>(d) : nullptr;
}

ForensicEvent* addEvent(ProcessInfo& stored, SensorProto::SecuritySignal kind) {
  ForensicEvent* fe = stored.add_forensic_events();
  fe->set_security_event(kind);
  fe->set_event_ts(nowNs());
  return fe;
}

}  // namespace

procData& getProcData(pi::Process& p) {
  // isLogin runs before p.IDS is set and calls getProcData on the parent, so the first call
  // creates procData up the ancestry until a root sshd or a parentless process. fromLogin is fixed
  // then and is never recomputed.
  if (procData* pd = procDataOf(p)) return *pd;
  auto pd = std::make_unique<procData>();
  pd->fromLogin = isLogin(p);
  procData& ref = *pd;
  p.IDS = std::move(pd);
  return ref;
}

bool isLogin(pi::Process& p) {
  // Only root's sshd starts sessions; a user's own program of that name proves nothing.
  if (p.PI && p.PI->has_exec_path() && lastElem(p.PI->exec_path()) == "sshd" && p.PI->has_uid() &&
      p.PI->uid() == 0) {
    return true;
  }
  pi::Process* parent = parentOf(p);
  return parent != nullptr && getProcData(*parent).fromLogin;
}

bool useFullCmd(const std::string& path) {
  if (path.empty()) return true;
  // Example: /usr/bin/python3.11 gives python3.11, then python, which is in the map, so the
  // command line joins the key.
  return inShellMap(stripNumberOrDot(lastElem(path)));
}

void getBinPathOrFullCmd(const ProcessInfo& info, std::string& out) {
  out.clear();
  if (!info.has_exec_path() || info.exec_path().empty()) return;
  out = info.exec_path();
  if (!useFullCmd(info.exec_path())) return;
  // For a shell or interpreter the key is path,command, so different scripts count as different
  // commands. Without a command string, shortlived is used instead.
  out += ',';
  out += info.has_command_string() ? std::string_view(info.command_string()) : std::string_view("shortlived");
}

bool isShellcode(const ProcessInfo& info, pi::Process& p, ForensicEvent& fe) {
  const ProcessInfo& stored = *p.PI;
  // Only an update that repeats the stored command string is tested, and only on a process with
  // tty 0 that does not come from a login.
  if (!info.has_tty_nr() || info.tty_nr() != 0 || getProcData(p).fromLogin || !info.has_command_string() ||
      !stored.has_command_string() || info.command_string() != stored.command_string()) {
    return false;
  }
  const std::string_view cmd = runtime::TrimSpace(info.command_string());
  std::string_view name;
  // A command without a slash is a bare name. Trailing digits, dots and NULs and leading dashes
  // are removed, so -bash becomes bash.
  if (lastElem(cmd) == cmd) {
    name = stripNumberOrDot(cmd);
    while (!name.empty() && name.front() == '-') name.remove_prefix(1);
  } else {
    // With a path in the command, both records must run the same shell or interpreter binary, and
    // the command must be one word with at most one NUL.
    if (!info.has_exec_path() || !stored.has_exec_path() || info.exec_path() != stored.exec_path()) return false;
    if (!inShellMap(stripExt(stripNumberOrDot(lastElem(info.exec_path()))))) return false;
    if (cmd.find(' ') != std::string_view::npos || std::count(cmd.begin(), cmd.end(), '\0') > 1) return false;
    name = stripNumberOrDot(lastElem(cmd));
  }
  if (!inShellMap(stripExt(name))) return false;
  fe.set_security_event(SensorProto::SHELLCODE);
  fe.mutable_shellcode_data()->set_signal_sources_bitmap(kCmdAsShNoTTY);
  fe.set_event_ts(nowNs());
  return true;
}

IDS::IDS(int64_t maxUnseenCmds) : maxUnseenCmds_(maxUnseenCmds), idsUptime_(std::chrono::steady_clock::now()) {
  // The LRU needs room for one triple at least, or it would evict from an empty list.
  if (maxUnseenCmds_ < 1) {
    maxUnseenCmds_ = config::BaseDefaults.MaxUnseenCmds;
    runtime::log::Print(runtime::Sprintf("invalid MaxUnseenCmds %lld, using default %lld",
                                         static_cast<long long>(maxUnseenCmds), static_cast<long long>(maxUnseenCmds_)));
  }
}

uint64_t IDS::sensorUptimeUs() const {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - idsUptime_).count());
}

bool IDS::isCmdSeen(std::string_view srcBinPath, std::string_view srcUser, std::string_view cmdBinPath) {
  // The key is the user, a NUL, then the source path, so two different pairs cannot join into the
  // same key. srcKey_ is reused across calls.
  srcKey_.assign(srcUser);
  srcKey_ += '\0';
  srcKey_ += srcBinPath;
  auto src = cmdMap_.find(srcKey_);
  // A new source gets an empty inner map before the capacity check. When the list is full, the
  // evicted node lands in it.
  if (src == cmdMap_.end()) src = cmdMap_.emplace(srcKey_, cmdInnerMap()).first;
  cmdInnerMap& cmds = src->second;
  if (auto it = cmds.find(cmdBinPath); it != cmds.end()) {
    // splice moves the element without invalidating iterators, so the iterator stored in the inner
    // map stays right.
    cmdMapList_.splice(cmdMapList_.begin(), cmdMapList_, it->second);
    return true;
  }
  if (static_cast<int64_t>(cmdMapList_.size()) < maxUnseenCmds_) {
    // The element is pushed first so its iterator can be stored in the map. Only then does it
    // learn the addresses of the source entry and of the key, which stay put while those entries
    // live.
    cmdMapList_.push_front({});
    auto it = cmds.emplace(cmdBinPath, cmdMapList_.begin()).first;
    cmdMapList_.front() = {&*src, &it->first};
    return false;
  }
  // Full: the least recently seen triple gives its list element and map node to the new one,
  // so a stream of unseen commands allocates nothing.
  const auto last = std::prev(cmdMapList_.end());
  cmdMapType::value_type* oldSrc = last->src;
  // The extracted node keeps its key object and its mapped iterator, which is still last. After
  // reinsertion, last->cmd and the mapped value stay correct, and only last->src needs setting.
  cmdInnerMap::node_type node = oldSrc->second.extract(*last->cmd);
  // The new triple's own source is never emptied here: its inner map is used below.
  if (oldSrc->second.empty() && oldSrc != &*src) cmdMap_.erase(cmdMap_.find(oldSrc->first));
  node.key() = cmdBinPath;
  last->src = &*src;
  cmdMapList_.splice(cmdMapList_.begin(), cmdMapList_, last);
  cmds.insert(std::move(node));
  return false;
}

bool IDS::idsCheckPE(const ProcessInfo& info, pi::Process& p, procData& pd) {
  if (!info.has_proc_event()) return false;
  ProcessInfo& stored = *p.PI;
  // A uid change is judged only when an earlier uid is known, either from this process's last
  // event or from its stored record.
  if (info.has_uid() && (pd.eventUid || stored.has_uid())) {
    const uint32_t now = info.uid();
    uint32_t old = pd.eventUid.value_or(stored.uid());
    // From EvalNew the record is the stored one and eventUid was just set to it, so the parent's
    // uid is used as the earlier value.
    if (&info == &stored) {
      pi::Process* parent = parentOf(p);
      if (parent && parent->PI->has_uid()) old = parent->PI->uid();
    }
    pd.eventUid = now;
    const uint64_t t = info.proc_event_time_usec();
    // Between two non-root uids nothing is reported. Going from root to non-root is a drop, whose
    // time is recorded.
    if (now != old && now != 0 && old != 0) return false;
    if (now != 0 && old == 0) {
      pd.lastPrivDropUs = t;
      return false;
    }
    if (now == 0 && old != 0) {
      pd.lastPrivEscalatedUs = t;
      // A return to root within one second of a drop is ignored. Example: drop at 5,000,000 us,
      // root at 5,400,000 us, and 400,000 < 1,000,000. Checking t >= drop keeps the subtraction
      // from wrapping.
      if (pd.lastPrivDropUs != 0 && t >= pd.lastPrivDropUs && t - pd.lastPrivDropUs < kSecondUs) return false;
    } else if (!pd.fePe) {
      return false;
    }
  } else if (!pd.fePe) {
    return false;
  }
  if (!pd.fePe) {
    // Created once per process; the parent fields are copied at this moment only.
    pd.fePe = addEvent(stored, SensorProto::PRIV_ESCALATION);
    auto* data = pd.fePe->mutable_priv_escalation_data();
    stored.set_privilege_escalated(true);
    if (pi::Process* parent = parentOf(p)) {
      const ProcessInfo& pp = *parent->PI;
      if (pp.has_exec_path()) data->set_parent_exe(pp.exec_path());
      if (pp.has_command_string()) data->set_parent_cmdline(pp.command_string());
      if (pp.has_uptime_usec()) data->set_parent_uptime(pp.uptime_usec());
      if (pp.has_username()) data->set_parent_username(pp.username());
    }
  }
  if (info.proc_event() == ProcessInfo::EXEC && info.has_file_attr() && info.file_attr().has_mode() &&
      (info.file_attr().mode() & kSetUIDBit) != 0) {
    pd.fePe->mutable_priv_escalation_data()->set_types_bitmap(SensorProto::PrivEscalation::SUID_BINARY);
  }
  return true;
}

bool IDS::idsCheckCmdNotSeen(const ProcessInfo& info, pi::Process& p, procData& pd) {
  if (info.proc_event() != ProcessInfo::EXEC || !info.has_exec_path()) return false;
  pi::Process* parent = parentOf(p);
  // At most one CMD_NOT_SEEN per process, until RemoveTransientFE clears feUnseen.
  if (!parent || pd.feUnseen) return false;
  const ProcessInfo& pp = *parent->PI;
  getBinPathOrFullCmd(pp, srcBuf_);
  getBinPathOrFullCmd(info, cmdBuf_);
  // Empty keys never reach isCmdSeen. That call also records the triple, so the same command from
  // the same parent program and user is seen the next time.
  if (srcBuf_.empty() || cmdBuf_.empty() || isCmdSeen(srcBuf_, pp.user_id(), cmdBuf_)) return false;
  pd.feUnseen = addEvent(*p.PI, SensorProto::CMD_NOT_SEEN);
  auto* data = pd.feUnseen->mutable_cmd_not_seen_data();
  // Time since this IDS was built, by the steady clock.
  data->set_sensor_uptime(sensorUptimeUs());
  if (pp.has_uptime_usec()) data->set_parent_uptime(pp.uptime_usec());
  if (pp.has_username()) data->set_parent_username(pp.username());
  if (pp.has_command_string()) data->set_parent_cmdline(pp.command_string());
  if (pp.has_exec_path()) data->set_parent_exepath(pp.exec_path());
  return true;
}

bool IDS::idsCheckBinAttrChanged(const ProcessInfo& info, pi::Process& p, procData& pd) {
  if (!info.has_exec_path() || !info.has_file_attr() || pd.feBinChg) return false;
  std::string_view path = info.exec_path();
  if (path.ends_with(kDeleted)) path.remove_suffix(kDeleted.size());
  const SensorProto::FileAttr& now = info.file_attr();
  auto it = cmdAttrMap_.find(path);
  if (it == cmdAttrMap_.end()) {
    // Two generations. When the table holds more than maxUnseenCmds_ entries, it becomes
    // retiredAttrs_, and the older generation is dropped. Example with 2: three paths are stored,
    // and a fourth sees 3 > 2 and starts a fresh table.
    if (static_cast<int64_t>(cmdAttrMap_.size()) > maxUnseenCmds_) {
      retiredAttrs_.clear();
      std::swap(cmdAttrMap_, retiredAttrs_);
    }
    if (retiredAttrs_.empty()) {
      cmdAttrMap_.emplace(path, now);
    } else {
      auto node = retiredAttrs_.extract(retiredAttrs_.begin());
      node.key() = path;
      node.mapped() = now;
      cmdAttrMap_.insert(std::move(node));
    }
    // A first sighting only records the attributes.
    return false;
  }
  const SensorProto::FileAttr& old = it->second;
  bool changed;
  // The first differing field that both records carry decides: size, ctime, mtime, then a
  // non-empty hash. A field present in only one record is ignored.
  if (now.has_size() && old.has_size() && now.size() != old.size()) {
    changed = true;
  } else if (now.has_ctime() && old.has_ctime() && now.ctime() != old.ctime()) {
    changed = true;
  } else if (now.has_mtime() && old.has_mtime() && now.mtime() != old.mtime()) {
    changed = true;
  } else {
    changed = !now.hash().empty() && !old.hash().empty() && now.hash() != old.hash();
  }
  if (!changed) return false;
  pd.feBinChg = addEvent(*p.PI, SensorProto::BINARY_CHANGED);
  // Attributes move only on a change, so the next run is compared with the changed binary.
  it->second = now;
  return true;
}

namespace {

// The events that procData points at: each kind once, updated in place.
bool isKeyed(const procData& pd, const ForensicEvent* fe) {
  // A null pointer never equals an event's address, so unset kinds match nothing.
  for (const ForensicEvent* k : {pd.fePe, pd.feSc, pd.feFa, pd.feUnseen, pd.feUser, pd.feSChan, pd.feBinChg, pd.feRawSock}) {
    if (k == fe) return true;
  }
  return false;
}

// Appends `fe` as a repeated event; then the oldest repeated events give way until the record's
// repeated events are within their bounds (the new one too, when it alone is over).
void appendRepeated(const procData& pd, ProcessInfo& stored, const ForensicEvent& fe) {
  auto* events = stored.mutable_forensic_events();
  *events->Add() = fe;
  for (;;) {
    int count = 0;
    int oldest = -1;
    size_t bytes = 0;
    for (int i = 0; i < events->size(); ++i) {
      if (isKeyed(pd, &events->Get(i))) continue;
      if (oldest < 0) oldest = i;
      ++count;
      bytes += events->Get(i).ByteSizeLong();
    }
    // Only non-keyed events are counted, so keyed events never give way. Otherwise the oldest is
    // moved to the end, keeping the others' order, and removed.
    if (count <= kMaxRepeatedEvents && bytes <= kMaxRepeatedEventBytes) return;
    // Swapping moves pointers only: the keyed events stay the objects procData points at.
    for (int i = oldest; i + 1 < events->size(); ++i) events->SwapElements(i, i + 1);
    events->RemoveLast();
    ++sensorstats::Current.ArbiterForensicEventsDropped;
  }
}

}  // namespace

bool IDS::checkRawFe(const ProcessInfo& info, pi::Process& p) {
  procData& pd = getProcData(p);
  ProcessInfo& stored = *p.PI;
  // The address of the stored copy goes into procData, so later records update that copy.
  auto append = [&stored](const ForensicEvent& fe) {
    ForensicEvent* kept = stored.add_forensic_events();
    *kept = fe;
    return kept;
  };
  for (const ForensicEvent& fe : info.forensic_events()) {
    if (!fe.has_security_event()) continue;
    // Each keyed kind keeps one event per process, refreshed in place. Every other kind is
    // appended under the repeated bounds.
    switch (fe.security_event()) {
      case SensorProto::SHELLCODE:
        if (!pd.feSc) {
          pd.feSc = append(fe);
        } else if (pd.feSc->shellcode_data().has_signal_sources_bitmap() &&
                   fe.shellcode_data().has_signal_sources_bitmap()) {
          auto* kept = pd.feSc->mutable_shellcode_data();
          kept->set_signal_sources_bitmap(kept->signal_sources_bitmap() | fe.shellcode_data().signal_sources_bitmap());
          pd.feSc->set_event_ts(fe.event_ts());
        }
        break;
      case SensorProto::FILE_ACCESS:
        if (!pd.feFa) {
          pd.feFa = append(fe);
        } else {
          pd.feFa->set_event_ts(fe.event_ts());
          *pd.feFa->mutable_file_access_data() = fe.file_access_data();
        }
        break;
      case SensorProto::RAW_SOCKET_CREATION:
        if (!pd.feRawSock) {
          pd.feRawSock = append(fe);
        } else {
          pd.feRawSock->set_event_ts(fe.event_ts());
        }
        break;
      case SensorProto::USER_LOGON:
        // Only this process changes. Descendants whose procData already exists keep the value they
        // were given.
        pd.fromLogin = true;
        if (!pd.feUser) {
          pd.feUser = append(fe);
        } else {
          pd.feUser->set_event_ts(fe.event_ts());
          *pd.feUser->mutable_user_logon_data() = fe.user_logon_data();
        }
        break;
      case SensorProto::SIDE_CHANNEL:
        if (!pd.feSChan) {
          pd.feSChan = append(fe);
        } else {
          pd.feSChan->set_event_ts(fe.event_ts());
          if (pd.feSChan->side_channel_data().has_signal_sources_bitmap() &&
              fe.side_channel_data().has_signal_sources_bitmap()) {
            auto* kept = pd.feSChan->mutable_side_channel_data();
            kept->set_signal_sources_bitmap(kept->signal_sources_bitmap() |
                                            fe.side_channel_data().signal_sources_bitmap());
          }
        }
        break;
      default:
        appendRepeated(pd, stored, fe);
    }
  }
  // Always true, even when no event had a security_event.
  return true;
}

bool IDS::checkShellcode(const ProcessInfo& info, pi::Process& p) {
  ForensicEvent fe;
  if (!isShellcode(info, p, fe)) return false;
  procData& pd = getProcData(p);
  if (!pd.feSc) {
    pd.feSc = p.PI->add_forensic_events();
    *pd.feSc = std::move(fe);
    return true;
  }
  // Exported again only when the test adds a source the kept event lacks.
  auto* kept = pd.feSc->mutable_shellcode_data();
  const uint64_t bits = fe.shellcode_data().signal_sources_bitmap();
  // Example: kept bits A with new bits A gives nothing. Kept A with new B gives A|B and true.
  if ((kept->signal_sources_bitmap() & bits) == bits) return false;
  kept->set_signal_sources_bitmap(kept->signal_sources_bitmap() | bits);
  pd.feSc->set_event_ts(fe.event_ts());
  return true;
}

bool IDS::EvalNew(pi::Process& p) {
  procData& pd = getProcData(p);
  ProcessInfo& stored = *p.PI;
  // The uid it was first seen with starts its event history.
  if (stored.has_uid()) pd.eventUid = stored.uid();
  // Without a proc event nothing is checked, and no path or command is inherited.
  if (!stored.has_proc_event()) return false;
  // Passing the stored record makes idsCheckPE compare against the parent's uid.
  const bool a = idsCheckPE(stored, p, pd);
  bool b = false, c = false;
  if (pi::Process* parent = parentOf(p)) {
    // Taken before inheritance, so a fork running its parent's program skips the unseen-command
    // and changed-binary checks.
    const bool hadOwn = stored.has_exec_path() || stored.has_command_string();
    // A forked child runs its parent's program until it executes its own.
    if (!stored.has_exec_path() && parent->PI->has_exec_path()) stored.set_exec_path(parent->PI->exec_path());
    if (!stored.has_command_string() && parent->PI->has_command_string()) {
      stored.set_command_string(parent->PI->command_string());
    }
    if (hadOwn) {
      b = idsCheckCmdNotSeen(stored, p, pd);
      c = idsCheckBinAttrChanged(stored, p, pd);
    }
  }
  return a || b || c;
}

bool IDS::EvalUpdate(const ProcessInfo& info, pi::Process& p) {
  procData& pd = getProcData(p);
  if (info.has_proc_event()) {
    const bool a = idsCheckPE(info, p, pd);
    bool b = false, c = false;
    // On exec, a process from a login skips the unseen-command and changed-binary checks.
    if (info.proc_event() == ProcessInfo::EXEC && !pd.fromLogin) {
      b = idsCheckCmdNotSeen(info, p, pd);
      c = idsCheckBinAttrChanged(info, p, pd);
    }
    return a || b || c;
  }
  // Without a proc event, a record either carries raw forensic events or is tested for a shell
  // without a terminal.
  if (info.forensic_events_size() > 0) return checkRawFe(info, p);
  return checkShellcode(info, p);
}

void IDS::RemoveTransientFE(pi::Process& p) {
  if (procData* pd = procDataOf(p)) {
    // Cleared first, because their events are deleted below.
    pd->feUnseen = nullptr;
    pd->feBinChg = nullptr;
  }
  if (!p.PI) return;
  // The kept events stay the same objects (procData points at them): pointers are swapped to
  // the front in order, the transient ones deleted from the end.
  auto* events = p.PI->mutable_forensic_events();
  int kept = 0;
  for (int i = 0; i < events->size(); ++i) {
    const ForensicEvent& fe = events->Get(i);
    // Besides the two one-shot kinds, events without a security_event are removed too.
    const bool transient = fe.security_event() == SensorProto::CMD_NOT_SEEN ||
                           fe.security_event() == SensorProto::BINARY_CHANGED;
    if (fe.has_security_event() && !transient) events->SwapElements(kept++, i);
  }
  // Everything past the kept prefix goes, so the kept events keep their order.
  events->DeleteSubrange(kept, events->size() - kept);
}

}  // namespace deep::ids
