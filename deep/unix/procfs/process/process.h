// One process directory of the proc file system (the proc path joined with the pid) into the
// fields of a ProcessInfo. Every reader fills the record in place, returns the first error it
// meets and keeps the fields set before it. Readers keep no state; the time bases of systime
// must be set first.
#pragma once

#include "machine_info.pb.h"

#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.h"
#include "unix/procfs/fileattr/fileattr.h"
#include "unix/procfs/net/net.h"

namespace deep::process {

using SensorProto::ProcessInfo;

// The caches a snapshot reads with; either may be absent.
struct Parser {
  net::Cache* NetCache = nullptr;
  fileattr::Cache* FileAttrCache = nullptr;
  // False where the kernel gives no process attributes (HasProcessAttrs): the attr files, which
  // could only fail, are then not opened.
  bool ReadAttrFiles = true;

  // The whole snapshot record; fails only where SetStatFields or SetUID fails.
  runtime::Error ParseProcess(const std::string& dir, ProcessInfo& info) const;
};

// Whether the kernel behind `procPath` gives process attributes: false only when its own
// attr/current answers "invalid argument", as it does when no security module serves the
// attributes. Modules are not added to a running kernel, so the answer holds until reboot.
bool HasProcessAttrs(const std::string& procPath);

runtime::Error SetStatFields(const std::string& dir, ProcessInfo& info);
// The raw command line (at most 4096 bytes, NULs kept); an unreadable or empty one changes nothing.
void SetCommandString(const std::string& dir, ProcessInfo& info);
runtime::Error SetUID(const std::string& dir, ProcessInfo& info);
// exec_path is set in every case; file_attr only when the cache gave a record.
runtime::Error SetExecFileAttr(fileattr::Cache* cache, const std::string& dir, bool wantHash, ProcessInfo& info);
runtime::Error SetLinuxAttr(const std::string& dir, ProcessInfo& info);
runtime::Error ScanTgid(const std::string& dir, ProcessInfo& info);

// The stat text split into its positions: the words before the name, the name with its
// parentheses, the words after it.
runtime::Error parseStatFields(std::string_view text, std::vector<std::string_view>& fields);

}  // namespace deep::process
