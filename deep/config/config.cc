/*
 * Builds the worker's settings in the global Current, in a fixed order: built-in defaults plus
 * host-derived values, a first command-line pass that finds only the config file path, the YAML
 * file decoded over the defaults, a second full command-line pass, the sensor id read from its
 * file when still unset, and finally Validate. Each later source overrides the earlier ones, so
 * the command line beats the file and the file beats the defaults. Init runs this once per process
 * and turns help, option errors and other failures into exit codes 0, 255 and 1. Format renders a
 * Config as one braced line of name:value pairs for the log.
 */
#include "config/config.h"

#include <sched.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "runtime/log.h"
#include "runtime/strings.h"

namespace deep::config {

using runtime::Error;

// Counts the CPUs in the calling thread's affinity mask (pid 0), falls back to the online
// processor count, and then to 1, so the result is at least 1; a process pinned to 2 CPUs on a
// 16-core host gets 2.
int64_t UsableCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? n : 1;
}

namespace {

Config MakeBaseDefaults() {
  Config c;
  // The CPU quota scales with usable CPUs: 4 CPUs give 12000 microseconds per sample.
  c.CPUQuotaPerSampleUsec = UsableCPUs() * 3000;
  return c;
}

}  // namespace

// Current is defined after BaseDefaults in the same file, so it is initialized from an already
// built BaseDefaults; realInit resets Current to it, and Validate restores single fields from it.
const Config BaseDefaults = MakeBaseDefaults();
Config Current = BaseDefaults;

// Function-local statics give one shared object per error, which Parse returns or wraps and Init
// tests with Is to pick the exit code.
const Error& HelpRequested() {
  static const Error e = Error::New("help requested");
  return e;
}
const Error& OptionError() {
  static const Error e = Error::New("option error");
  return e;
}

namespace {

// ---- reading files ----

constexpr size_t kMaxConfigFileSize = 1 << 20;
// The sensor reads its id with one fgets into a line of this size, and keeps this many bytes.
constexpr size_t kSensorIDLineSize = 256;
// The sensor keeps at most this many bytes of the id; SensorIDFromFile cuts to it.
constexpr size_t kMaxSensorIDLen = 50;

// Reads at most `limit` bytes of `path`. With `whole`, a longer file is an error; without, the
// rest is left unread.
Error ReadFile(const std::string& path, std::string& out, size_t limit, bool whole) {
  // The "e" mode flag is the glibc extension that opens the file close-on-exec.
  FILE* f = std::fopen(path.c_str(), "rbe");
  if (f == nullptr) return Error::FromErrno(errno, "open " + path);
  out.clear();
  char buf[8192];
  size_t n;
  bool longer = false;
  // Each read asks for at most limit+1 minus what is held, so at most one byte past the limit is
  // read, which is enough to tell a longer file; since out.size() never exceeds limit before a
  // read, the request is at least 1. With limit 255 and a 300-byte file, 256 bytes arrive, longer
  // is set and out is cut back to 255.
  while ((n = std::fread(buf, 1, std::min(sizeof buf, limit + 1 - out.size()), f)) > 0) {
    out.append(buf, n);
    if (out.size() > limit) {
      longer = true;
      out.resize(limit);
      break;
    }
  }
  bool failed = std::ferror(f) != 0;
  // errno is saved before fclose, which may change it.
  int err = errno;
  std::fclose(f);
  if (failed) return Error::FromErrno(err, "read " + path);
  if (longer && whole) {
    return Error::New(runtime::Sprintf("read %s: larger than %zu bytes", path.c_str(), limit));
  }
  return Error();
}

// The sensor id as the sensor takes it from the start of its file: the first line, without its
// line end, cut to the sensor's length. Empty when the sensor ignores it (empty, or "uuid-...").
std::string SensorIDFromFile(std::string_view head) {
  // fgets into a 256-byte line keeps at most 255 bytes, so only those are looked at. The uuid-
  // test runs before the line end is cut, and the 50-byte cut comes last: "abc\r\nxyz" gives
  // "abc", and a file starting with a newline gives an empty id.
  head = head.substr(0, kSensorIDLineSize - 1);
  head = head.substr(0, head.find('\0'));  // the sensor handles the line as a C string
  if (head.starts_with("uuid-")) return {};
  head = head.substr(0, head.find_first_of("\r\n"));
  return std::string(head.substr(0, kMaxSensorIDLen));
}

// ---- YAML ----

// The file's keys; a key given twice takes its last value, as the sensor reads the same file.
using Keys = std::map<std::string, YAML::Node>;

// Keys that are not scalars are skipped without error; insert_or_assign makes a repeated key keep
// its last value.
Keys LastValues(const YAML::Node& root) {
  Keys keys;
  for (const auto& kv : root) {
    if (kv.first.IsScalar()) keys.insert_or_assign(kv.first.Scalar(), kv.second);
  }
  return keys;
}

// The value of `key` when present and not null; nullptr otherwise.
const YAML::Node* Find(const Keys& keys, const char* key) {
  auto it = keys.find(key);
  // An undefined node or a null value such as "hostname:" or "hostname: ~" leaves the field at its
  // earlier value.
  if (it == keys.end() || !it->second || it->second.IsNull()) return nullptr;
  return &it->second;
}

// A value that does not fit its field: the load fails with the key's name.
struct BadValue : std::runtime_error {
  BadValue(const char* key, const YAML::Node& n)
      : std::runtime_error(runtime::Sprintf("%s: value at line %d does not fit the setting's type", key,
                                            n.Mark().line + 1)) {}
};

template <class T>
T Convert(const char* key, const YAML::Node& n) {
  // Sequences and mappings never fit a scalar field.
  if (!n.IsScalar()) throw BadValue(key, n);
  // Unsigned fields refuse negative numbers, which some YAML readers wrap around.
  if (std::is_unsigned_v<T> && n.Scalar().starts_with('-')) throw BadValue(key, n);
  try {
    // Conversion failures from yaml-cpp are turned into BadValue so DecodeYaml needs to catch only
    // one type.
    return n.as<T>();
  } catch (const YAML::Exception&) {
    throw BadValue(key, n);
  }
}

// Sets `field` from `key` when the key is present and not null.
template <class T>
void Take(const Keys& keys, const char* key, T& field) {
  if (const YAML::Node* n = Find(keys, key)) field = Convert<T>(key, *n);
}

// The list is built in a local and assigned only after every item converts; an empty YAML sequence
// sets an empty list, while a scalar where a list is expected fails the load.
void TakeList(const Keys& keys, const char* key, std::vector<std::string>& field) {
  const YAML::Node* found = Find(keys, key);
  if (found == nullptr) return;
  if (!found->IsSequence()) throw BadValue(key, *found);
  std::vector<std::string> v;
  for (const auto& item : *found) v.push_back(Convert<std::string>(key, item));
  field = std::move(v);
}

// Decodes the file's mapping over `c`: YAML that does not parse, a document that is not a
// mapping, or a value that does not fit its field fails the whole load.
Error DecodeYaml(const std::string& text, Config& c) {
  // An empty file or one holding only null decodes to a null root and leaves every default in
  // place.
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return Error::New(std::string("yaml: ") + e.what());
  }
  if (!root || root.IsNull()) return Error();
  if (!root.IsMap()) return Error::New("yaml: the file is not a mapping of keys to values");
  try {
    // The first BadValue stops decoding, but fields already taken have been written into c;
    // realInit then fails, so the partial result is not used.
    const Keys keys = LastValues(root);
    Take(keys, "emitprotosastext", c.EmitProtosAsText);
    Take(keys, "emitversionandexit", c.EmitVersionAndExit);
    // This only changes the reported ConfigFile; the file being decoded was already chosen by the
    // first command-line pass.
    Take(keys, "configfile", c.ConfigFile);
    Take(keys, "sensor_id", c.SensorID);
    Take(keys, "sensoridfile", c.SensorIDFile);
    Take(keys, "export_size", c.CollectorExportSizeLimit);
    Take(keys, "hostname", c.Hostname);
    Take(keys, "stats_report_sec", c.StatsReportIntervalSec);
    Take(keys, "forensics_enable", c.ForensicsEnable);
    Take(keys, "cpu_sample_interval", c.CPUSampleIntervalUsec);
    Take(keys, "cpu_quota_per_sample", c.CPUQuotaPerSampleUsec);
    Take(keys, "cpu_quota_window", c.CPUQuotaWindow);
    Take(keys, "cpu_overage_per_sample", c.CPUOveragePerSampleUsec);
    Take(keys, "cpu_overage_window", c.CPUOverageWindow);
    Take(keys, "ps_snapshot_interval_sec", c.ProcSnapshotIntervalSec);
    Take(keys, "ps_snapshot_net_comm_interval", c.ProcSnapshotScanNetCommInterval);
    Take(keys, "ps_snapshot_tcp_mask", c.ProcSnapshotScanTCPStateMask);
    Take(keys, "enable_real_time_ps", c.ProcRealTimeEventEnable);
    Take(keys, "ps_forensics_interval_sec", c.ProcForensicsIntervalSec);
    Take(keys, "max_unseen_cmds", c.MaxUnseenCmds);
    Take(keys, "ps_prune_delay_sec", c.ProcPruneDelaySec);
    Take(keys, "ps_prune_interval_sec", c.ProcPruneIntervalSec);
    Take(keys, "pkg_snapshot_interval_sec", c.PkgSnapshotIntervalSec);
    Take(keys, "networks_stats_interval_sec", c.NetworkStatsIntervalSec);
    Take(keys, "profile_cpu", c.ProfileCPU);
    Take(keys, "profile_heap", c.ProfileHeap);
    Take(keys, "log_process_info_real_time", c.LogProcessInfoRealTime);
    Take(keys, "log_process_info_snapshot", c.LogProcessInfoSnapshot);
    Take(keys, "log_process_info_logs", c.LogProcessInfoLogs);
    auto& p = c.Platform;
    Take(keys, "root_path", p.RootPath);
    Take(keys, "procpath", p.ProcPath);
    Take(keys, "username_cache_sec", p.UsernameCacheSec);
    Take(keys, "fileattr_cache_sec", p.FileAttrCacheSec);
    Take(keys, "proc_scan_cpu_quota", p.ProcScanCPUQuota);
    Take(keys, "ps_event_mask", p.ProcEventMask);
    Take(keys, "proc_event_cpu_quota", p.ProcEventCPUQuota);
    TakeList(keys, "syslog_files", p.SyslogLogFiles);
    Take(keys, "audit_log_file", p.AuditLogFile);
    Take(keys, "sidechannel_enable", p.SideChannelEnable);
  } catch (const BadValue& e) {
    return Error::New(e.what());
  }
  return Error();
}

// ---- options ----

// The text without the one leading plus sign that strconv accepts ("+-1" stays refused).
std::string_view WithoutPlus(std::string_view s) {
  // std::from_chars does not accept a leading plus, so one is removed here: "+5" becomes "5",
  // while "+-1" and a lone "+" are kept and then fail to parse.
  if (s.size() > 1 && s[0] == '+' && s[1] != '-') s.remove_prefix(1);
  return s;
}

// Whole text only: decimal integers, and decimal floats (no hexadecimal, no blanks).
template <class T>
bool ParseDecimal(std::string_view s, T& out) {
  s = WithoutPlus(s);
  auto r = std::from_chars(s.data(), s.data() + s.size(), out, 10);
  // The whole text must be consumed, so "12abc" and " 12" fail; a value outside T's range makes
  // from_chars report result_out_of_range and fails too, and for unsigned T a leading minus fails.
  return r.ec == std::errc() && r.ptr == s.data() + s.size() && !s.empty();
}

bool ParseFloat32(std::string_view s, float& out) {
  s = WithoutPlus(s);
  // The general format accepts fixed and scientific forms such as "1e-3" but no hexadecimal;
  // from_chars also accepts "inf" and "nan", and Validate's !(x > 0) test catches a NaN quota.
  auto r = std::from_chars(s.data(), s.data() + s.size(), out, std::chars_format::general);
  return r.ec == std::errc() && r.ptr == s.data() + s.size() && !s.empty();
}

// The callback can only set the field to true, so a true from the file cannot be turned off on the
// command line.
CLI::Option* AddBool(CLI::App& app, const std::string& names, bool& field, const std::string& help) {
  // A boolean option takes no value: "--flag=false" is an error.
  return app.add_flag_callback(names, [&field] { field = true; }, help)->disable_flag_override();
}

template <class T>
CLI::Option* AddInt(CLI::App& app, const std::string& names, T& field, const std::string& help) {
  // The value is taken as text and parsed into the field's own type, so "--statssecs 12x" or a
  // number too large for T fails with the message below instead of CLI11's conversion.
  auto* opt = app.add_option_function<std::string>(
      names,
      [&field, names](const std::string& v) {
        // Parsing into a local leaves the field untouched when the value is refused and the throw
        // ends the parse.
        T parsed;
        if (!ParseDecimal(v, parsed)) {
          throw CLI::ConversionError(
              runtime::Sprintf("invalid argument for flag `%s': %s is not a valid integer",
                               names.c_str(), v.c_str()));
        }
        field = parsed;
      },
      help);
  // A repeated option keeps its last value: "--statssecs 5 --statssecs 7" sets 7.
  opt->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  // The type name is shown in the help text.
  opt->type_name(std::is_unsigned_v<T> ? "UINT" : "INT");
  return opt;
}

CLI::Option* AddFloat(CLI::App& app, const std::string& names, float& field, const std::string& help) {
  auto* opt = app.add_option_function<std::string>(
      names,
      [&field, names](const std::string& v) {
        float parsed;
        if (!ParseFloat32(v, parsed)) {
          throw CLI::ConversionError(
              runtime::Sprintf("invalid argument for flag `%s': %s is not a valid number",
                               names.c_str(), v.c_str()));
        }
        field = parsed;
      },
      help);
  opt->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  opt->type_name("FLOAT");
  return opt;
}

CLI::Option* AddString(CLI::App& app, const std::string& names, std::string& field,
                       const std::string& help) {
  // A string option accepts any text, including an empty one.
  auto* opt = app.add_option(names, field, help);
  opt->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  return opt;
}

// "/usr/bin/x" gives "x"; a path ending in a slash gives an empty name.
std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Runs a parser over `args` (without the program name), printing its errors on standard error.
Error Parse(CLI::App& app, const std::vector<std::string>& args) {
  // CLI11's parse over a vector expects the arguments in reverse order, so the program name ends
  // up last and pop_back drops it.
  std::vector<std::string> rev(args.rbegin(), args.rend());
  if (!rev.empty()) rev.pop_back();  // the program name
  try {
    app.parse(rev);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help() << std::flush;
    return HelpRequested();
  } catch (const CLI::ParseError& e) {
    // Errors are printed as "name: message", with the program's base name.
    std::cerr << BaseName(args.empty() ? "" : args[0]) << ": " << e.what() << std::endl;
    return Error::Wrap(OptionError(), e.what());
  }
  return Error();
}

// A boolean option takes no value, not even "=true".
Error RefuseBoolValues(const CLI::App& app, const std::vector<std::string>& args) {
  // Runs before Parse so a flag given a value fails with this message. Scanning starts after the
  // program name and stops at "--", after which words are positional; only the long "--name=value"
  // form is checked. An option expecting no values is a flag, so "--forensics=true" yields name
  // "forensics" and is refused, and so is "--help=x".
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") break;
    if (!a.starts_with("--")) continue;
    size_t eq = a.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = a.substr(2, eq - 2);
    for (const CLI::Option* o : app.get_options()) {
      if (o->get_expected_min() == 0 && o->check_lname(name)) {
        std::string msg = "bool flag `--" + name + "' cannot have an argument";
        std::cerr << BaseName(args[0]) << ": " << msg << std::endl;
        return Error::Wrap(OptionError(), msg);
      }
    }
  }
  return Error();
}

constexpr const char* kGroup = "Application Options";

// syslogs and words belong to the caller; syslogs is collected apart from the config so the file's
// list is replaced only when the option appears.
void AddAllOptions(CLI::App& app, Config& c, std::vector<std::string>& syslogs,
                   std::vector<std::string>& words) {
  auto& p = c.Platform;
  AddBool(app, "--text", c.EmitProtosAsText, "Emit protobufs as text instead of raw");
  AddBool(app, "-v,--version", c.EmitVersionAndExit, "Emit the version and exit");
  AddString(app, "-f,--config", c.ConfigFile, "Path to config file");
  AddString(app, "--sensorid", c.SensorID, "Override sensor_id to encode in responses");
  AddString(app, "--sensoridfile", c.SensorIDFile, "Path to a file containing the sensor ID");
  AddInt(app, "-s,--exportsize", c.CollectorExportSizeLimit, "Maximum size of a single FlowInfoFromSensor");
  AddString(app, "--hostname", c.Hostname, "Override hostname to encode in responses");
  AddInt(app, "--statssecs", c.StatsReportIntervalSec, "Interval between sensor statistics reports, 0=disable");
  AddBool(app, "--forensics", c.ForensicsEnable, "Enable forensics feature");
  AddInt(app, "--cpusampleinterval", c.CPUSampleIntervalUsec, "Interval between CPU samples, 0=disable");
  AddInt(app, "--cpuquota", c.CPUQuotaPerSampleUsec, "Max allowed CPU time per sample");
  AddInt(app, "--cpuquotawin", c.CPUQuotaWindow, "Moving average window size");
  AddInt(app, "--cpuoverage", c.CPUOveragePerSampleUsec, "Max allowed CPU overage for kill switch");
  AddInt(app, "--cpuoveragewin", c.CPUOverageWindow, "Moving average window size for kill switch");
  AddInt(app, "--procsecs", c.ProcSnapshotIntervalSec, "Interval between process snapshots sent to collector");
  AddInt(app, "--procnetcomm", c.ProcSnapshotScanNetCommInterval, "Every Nth snapshot includes NetCommInfo, 0=disable");
  AddInt(app, "--tcpmask", c.ProcSnapshotScanTCPStateMask, "Bitmask of tcp_state included in net_comm_info (1 << state)");
  AddInt(app, "--procrealtime", c.ProcRealTimeEventEnable, "Enables real-time event collection, 0=disable");
  AddInt(app, "--forensicsecs", c.ProcForensicsIntervalSec, "Interval between process forensics, 0=disable");
  AddInt(app, "--maxunseencmds", c.MaxUnseenCmds, "Max number of unseen cmds");
  AddInt(app, "--prunedelaysecs", c.ProcPruneDelaySec, "Time to preserve a process before pruning");
  AddInt(app, "--pruneintervalsecs", c.ProcPruneIntervalSec, "Interval between process pruning");
  AddInt(app, "--pkgsecs", c.PkgSnapshotIntervalSec, "Interval between pkg snapshots, 0=disable");
  AddInt(app, "--networkstatsecs", c.NetworkStatsIntervalSec, "Interval between network stats, 0=disable");
  AddString(app, "--profilecpu", c.ProfileCPU, "File to write CPU profiling, \"\"=disable");
  AddString(app, "--profileheap", c.ProfileHeap, "File to write heap profiling, \"\"=disable");
  AddBool(app, "--logrealtime", c.LogProcessInfoRealTime, "Enables logging of low-level real-time events");
  AddBool(app, "--logsnapshot", c.LogProcessInfoSnapshot, "Enables logging of low-level snapshots");
  AddBool(app, "--loglogs", c.LogProcessInfoLogs, "Enables logging of low-level log events (audit/syslog)");
  AddString(app, "--rootpath", p.RootPath, "Root path for file access");
  AddString(app, "--procpath", p.ProcPath, "Path to proc filesystem");
  AddInt(app, "--usercache", p.UsernameCacheSec, "How many seconds to cache usernames, 0=forever");
  AddInt(app, "--filecache", p.FileAttrCacheSec, "How many seconds to cache file attributes, 0=forever");
  AddFloat(app, "--procscanquota", p.ProcScanCPUQuota, "Process scans run at quota*limit (0.0-1.0]");
  AddFloat(app, "--proceventquota", p.ProcEventCPUQuota, "Real-time process updates run at quota*limit (0.0-1.0]");
  // Each occurrence takes one value and all are kept: "--syslogs a --syslogs b" gives [a b], while
  // in "--syslogs a b" the b is not taken by the option.
  app.add_option("--syslogs", syslogs, "List of files to monitor for syslog content")
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  AddString(app, "--auditlog", p.AuditLogFile, "File to monitor for audit events");
  AddBool(app, "--sidechannel", p.SideChannelEnable, "Enable Side Channel Detection");
  // Every option except help is placed in one group for the help listing.
  for (CLI::Option* o : app.get_options()) {
    if (o->get_name() != "--help") o->group(kGroup);
  }
  // Words that are not options are ignored.
  app.add_option("words", words)->group("");
}

// Settings that would hang or break the worker fall back to their defaults.
void Validate(Config& c) {
  // The accepted export size range is therefore 1 to 1048576 bytes.
  constexpr int64_t kMaxExportSize = 1048576;  // the largest frame the sensor accepts
  auto& p = c.Platform;
  // Written as !(x > 0) so that zero, negative values and NaN all fall back.
  if (!(p.ProcScanCPUQuota > 0)) {
    runtime::log::Print(runtime::Sprintf("invalid ProcScanCPUQuota [%s], using default",
                                         runtime::FormatFloat32(p.ProcScanCPUQuota).c_str()));
    p.ProcScanCPUQuota = BaseDefaults.Platform.ProcScanCPUQuota;
  }
  if (!(p.ProcEventCPUQuota > 0)) {
    runtime::log::Print(runtime::Sprintf("invalid ProcEventCPUQuota [%s], using default",
                                         runtime::FormatFloat32(p.ProcEventCPUQuota).c_str()));
    p.ProcEventCPUQuota = BaseDefaults.Platform.ProcEventCPUQuota;
  }
  // A zero or negative prune interval is replaced by the default.
  if (c.ProcPruneIntervalSec <= 0) {
    runtime::log::Print(runtime::Sprintf("invalid ProcPruneIntervalSec [%lld], using default",
                                         static_cast<long long>(c.ProcPruneIntervalSec)));
    c.ProcPruneIntervalSec = BaseDefaults.ProcPruneIntervalSec;
  }
  if (c.CollectorExportSizeLimit <= 0 || c.CollectorExportSizeLimit > kMaxExportSize) {
    runtime::log::Print(runtime::Sprintf("invalid CollectorExportSizeLimit [%lld], using default",
                                         static_cast<long long>(c.CollectorExportSizeLimit)));
    c.CollectorExportSizeLimit = BaseDefaults.CollectorExportSizeLimit;
  }
}

}  // namespace

// Returns at the first failing step; Current may then hold a partial mix of sources.
Error realInit(const std::vector<std::string>& args) {
  // 1. Defaults and the three values that depend on the host.
  Current = BaseDefaults;
  // A relative path, so it is resolved against the working directory.
  Current.ConfigFile = "conf/.sensor_config";
  Current.SensorIDFile = "/usr/local/qrv/sensor_id";
  // The buffer is zeroed and one byte is held back, so the name stays NUL-terminated even when
  // cut; on failure Hostname keeps its default.
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) == 0) Current.Hostname = host;

  // 2. First pass: only the configuration file's path; everything else is skipped.
  std::string config_file = Current.ConfigFile;
  {
    CLI::App first;
    // With no arguments this removes the help flag, leaving -h to the second pass; allow_extras
    // keeps the other options from failing here.
    first.set_help_flag();
    first.allow_extras();
    first.add_option("-f,--config", config_file)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    // Only errors in this pass's own option, such as "-f" with no value, end the run here.
    if (Error err = Parse(first, args)) return err;
  }

  // 3. The file, as YAML, over the defaults.
  std::string text;
  // A missing or unreadable file, or one over 1 MiB, is only logged and the run continues on
  // defaults; a file that reads but does not decode is fatal and the error names its path.
  if (Error err = ReadFile(config_file, text, kMaxConfigFileSize, true)) {
    runtime::log::Print(runtime::Sprintf("running without config file: %s", err.Text().c_str()));
  } else if (Error derr = DecodeYaml(text, Current)) {
    return Error::Wrap(derr, config_file);
  }

  // 4. Second pass: every option.
  {
    std::vector<std::string> syslogs;
    std::vector<std::string> words;
    // The program's base name is used in help and usage text.
    CLI::App app("", BaseName(args.empty() ? "qrv-worker" : args[0]));
    app.set_help_flag("-h,--help", "Show this help message");
    AddAllOptions(app, Current, syslogs, words);
    // Checked before Parse so its message wins over CLI11's.
    if (Error err = RefuseBoolValues(app, args)) return err;
    if (Error err = Parse(app, args)) return err;
    // The file's list is replaced only when --syslogs was given at least once.
    if (app.count("--syslogs") > 0) Current.Platform.SyslogLogFiles = syslogs;
  }

  // 5. The sensor id, when none was given, taken as the sensor takes it so that both programs
  // send the same id.
  if (Current.SensorID.empty()) {
    std::string head;
    // Only the first 255 bytes are read and a longer file is not an error; unlike the config file,
    // a missing id file is fatal here.
    if (Error err = ReadFile(Current.SensorIDFile, head, kSensorIDLineSize - 1, false)) return err;
    Current.SensorID = SensorIDFromFile(head);
    if (Current.SensorID.empty()) {
      return Error::New("no usable sensor id in " + Current.SensorIDFile +
                        " (empty first line, or one starting with uuid-)");
    }
  }

  // Validate runs last so it sees the values from every source.
  Validate(Current);
  return Error();
}

// call_once makes later calls do nothing; on any failure the process exits here, and on success
// the final settings are logged.
void Init(int argc, char** argv) {
  static std::once_flag once;
  std::call_once(once, [&] {
    std::vector<std::string> args(argv, argv + argc);
    Error err = realInit(args);
    if (err.Is(HelpRequested())) std::exit(0);
    if (err.Is(OptionError())) std::exit(255);
    if (err) {
      runtime::log::Print(err.Text());
      std::exit(1);
    }
    runtime::log::Print("config.Current: " + Format(Current));
  });
}

namespace {

// first is shared across calls so entries are separated by single spaces, with none before the
// first.
void Field(std::ostringstream& o, bool& first, const char* name, const std::string& v) {
  if (!first) o << ' ';
  first = false;
  o << name << ':' << v;
}
std::string B(bool v) { return v ? "true" : "false"; }
template <class T>
std::string I(T v) {
  return std::to_string(v);
}

}  // namespace

// Produces "{EmitProtosAsText:false ... Platform:{RootPath:... SyslogLogFiles:[a b] ...}}";
// strings are written unquoted, so a value holding spaces is not set apart from the next entry.
std::string Format(const Config& c) {
  std::ostringstream o;
  bool first = true;
  o << '{';
  Field(o, first, "EmitProtosAsText", B(c.EmitProtosAsText));
  Field(o, first, "EmitVersionAndExit", B(c.EmitVersionAndExit));
  Field(o, first, "ConfigFile", c.ConfigFile);
  Field(o, first, "SensorID", c.SensorID);
  Field(o, first, "SensorIDFile", c.SensorIDFile);
  Field(o, first, "CollectorExportSizeLimit", I(c.CollectorExportSizeLimit));
  Field(o, first, "Hostname", c.Hostname);
  Field(o, first, "StatsReportIntervalSec", I(c.StatsReportIntervalSec));
  Field(o, first, "ForensicsEnable", B(LoadDynamic(const_cast<bool&>(c.ForensicsEnable))));
  Field(o, first, "CPUSampleIntervalUsec", I(c.CPUSampleIntervalUsec));
  Field(o, first, "CPUQuotaPerSampleUsec", I(LoadDynamic(const_cast<int64_t&>(c.CPUQuotaPerSampleUsec))));
  Field(o, first, "CPUQuotaWindow", I(c.CPUQuotaWindow));
  Field(o, first, "CPUOveragePerSampleUsec", I(c.CPUOveragePerSampleUsec));
  Field(o, first, "CPUOverageWindow", I(c.CPUOverageWindow));
  Field(o, first, "ProcSnapshotIntervalSec", I(LoadDynamic(const_cast<int64_t&>(c.ProcSnapshotIntervalSec))));
  Field(o, first, "ProcSnapshotScanNetCommInterval", I(c.ProcSnapshotScanNetCommInterval));
  Field(o, first, "ProcSnapshotScanTCPStateMask", I(c.ProcSnapshotScanTCPStateMask));
  Field(o, first, "ProcRealTimeEventEnable", I(c.ProcRealTimeEventEnable));
  Field(o, first, "ProcForensicsIntervalSec", I(LoadDynamic(const_cast<int64_t&>(c.ProcForensicsIntervalSec))));
  Field(o, first, "MaxUnseenCmds", I(c.MaxUnseenCmds));
  Field(o, first, "ProcPruneDelaySec", I(c.ProcPruneDelaySec));
  Field(o, first, "ProcPruneIntervalSec", I(c.ProcPruneIntervalSec));
  Field(o, first, "PkgSnapshotIntervalSec", I(c.PkgSnapshotIntervalSec));
  Field(o, first, "NetworkStatsIntervalSec", I(c.NetworkStatsIntervalSec));
  Field(o, first, "ProfileCPU", c.ProfileCPU);
  Field(o, first, "ProfileHeap", c.ProfileHeap);
  Field(o, first, "LogProcessInfoRealTime", B(c.LogProcessInfoRealTime));
  Field(o, first, "LogProcessInfoSnapshot", B(c.LogProcessInfoSnapshot));
  Field(o, first, "LogProcessInfoLogs", B(c.LogProcessInfoLogs));
  const auto& p = c.Platform;
  std::ostringstream po;
  bool pfirst = true;
  po << '{';
  Field(po, pfirst, "RootPath", p.RootPath);
  Field(po, pfirst, "ProcPath", p.ProcPath);
  Field(po, pfirst, "UsernameCacheSec", I(p.UsernameCacheSec));
  Field(po, pfirst, "FileAttrCacheSec", I(p.FileAttrCacheSec));
  Field(po, pfirst, "ProcScanCPUQuota", runtime::FormatFloat32(p.ProcScanCPUQuota));
  Field(po, pfirst, "ProcEventMask", I(p.ProcEventMask));
  Field(po, pfirst, "ProcEventCPUQuota", runtime::FormatFloat32(p.ProcEventCPUQuota));
  // The files are joined with spaces inside brackets; an empty list gives "[]".
  std::string list = "[";
  for (size_t i = 0; i < p.SyslogLogFiles.size(); ++i) {
    if (i > 0) list += ' ';
    list += p.SyslogLogFiles[i];
  }
  list += ']';
  Field(po, pfirst, "SyslogLogFiles", list);
  Field(po, pfirst, "AuditLogFile", p.AuditLogFile);
  Field(po, pfirst, "SideChannelEnable", B(p.SideChannelEnable));
  po << '}';
  Field(o, first, "Platform", po.str());
  o << '}';
  return o.str();
}

}  // namespace deep::config
