/*
 * Keeps the host's iptables and ip6tables filter tables and its ipset sets in line with a policy
 * of FirewallRule and AddressSet values, and reads them back to find deviation and counters. Rules
 * are rendered into iptables-restore lines, and their exact printed form is learned by loading
 * them into temporary chains and matching a save of the table back to each rule; a cache keeps
 * those texts between stagings. StageNewRules writes and tests one restore file per family and
 * keeps the IPv4 table as it was, and Commit then loads the address sets and both files, putting
 * IPv4 back if IPv6 fails. Save output is parsed line by line through anchored PCRE2 patterns
 * compiled once per process, with match buffers per thread. State shared between calls holds the
 * learned texts, the staged and committed file contents, the kept IPv4 save, the host's FORWARD
 * policies and the jump lines queued for deletion.
 */
#include "policy-enforcement/agent/linux/iptables_context.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>

#include <gflags/gflags.h>
#include <glog/logging.h>
// Selects PCRE2's 8-bit code unit API; it must come before the header, whose generic names such as
// pcre2_compile then resolve to the 8-bit functions that suit the std::string subjects used here.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "policy-enforcement/agent/common/utils.h"
#include "policy-enforcement/agent/linux/linux_command_executer.h"

DEFINE_string(IptablesRestoreBinary, "iptables-restore",
              "Command to restore IPv4 iptables rules from STDIN");
// The save commands pass -c, so every rule line carries "[packets:bytes]" counters that the
// patterns read, and -t filter, so only the filter table is printed.
DEFINE_string(IptablesSaveBinary, "iptables-save -c -t filter",
              "Command to write IPv4 iptables rules to STDOUT");
// The save used by the temporary-chain read; StageNewRules reuses that read's IPv4 output as the
// table to put back only while this command equals IptablesSaveBinary.
DEFINE_string(IptablesSaveTmpBinary, "iptables-save -c -t filter",
              "Command to write IPv4 iptables rules to STDOUT");
DEFINE_string(Ip6tablesRestoreBinary, "ip6tables-restore",
              "Command to restore IPv6 iptables rules from STDIN");
DEFINE_string(Ip6tablesSaveBinary, "ip6tables-save -c -t filter",
              "Command to write IPv6 iptables rules to STDOUT");
DEFINE_string(Ip6tablesSaveTmpBinary, "ip6tables-save -c -t filter",
              "Command to write IPv6 iptables rules to STDOUT");
// Unlike the save commands above these have no -t option, so the dumps hold every table with
// counters; they feed only the diagnostic dumps.
DEFINE_string(IptablesDumpAll, "iptables-save -c",
              "Command to take full IPv4 iptables dump (all tables)");
DEFINE_string(Ip6tablesDumpAll, "ip6tables-save -c",
              "Command to take full IPv6 iptables dump (all tables)");
DEFINE_string(IpsetSaveBinary, "ipset save", "Command to save ipset content to STDOUT");
// The -! option makes ipset restore ignore errors for creating a set exactly as it already exists
// and for adding an entry already present.
DEFINE_string(IpsetRestoreBinary, "ipset restore -!", "Command to restore ipset content from STDIN");
DEFINE_string(IpsetListBinary, "ipset list", "Command to list ipset content to STDOUT");
// These working-file names are relative and resolve against the process's working directory;
// WriteIptablesFile compares its path with the two staged names to choose which staged copy and
// which delete queue apply.
DEFINE_string(StagedIptables, "policyagent-staged4",
              "Filename to be used as a staging location for IPv4 iptables rules");
DEFINE_string(StagedIp6tables, "policyagent-staged6",
              "Filename to be used as a staging location for IPv6 iptables rules");
// The temporary files are reused: PopulateStringRepRules and InstallGoldenRules both overwrite
// them.
DEFINE_string(TemporaryIptables, "policyagent-temp4",
              "Filename to be used as a temporary location for IPv4 iptables rules");
DEFINE_string(TemporaryIp6tables, "policyagent-temp6",
              "Filename to be used as a temporary location for IPv6 iptables rules");
DEFINE_string(TemporaryIpset, "ipset-temp",
              "Filename to be used as a temporary location for ipset commands");
DEFINE_string(TemporaryGoldenIpset, "ipset-golden-temp",
              "Filename to be used as a temporary location for golden ipset");

namespace quorvalis {
namespace enforcement_agent {

// Interface names as conversion admits them (eth0.100, veth-a.1, ...), not only \w.
const std::string IPTablesContext::kTableRegexStr = "\\*(?<table>\\w+)\\s*\n?";
// Groups: 1 chain, 2 the named policy, 3 the alternation inside it with the same text, 4 the
// optional counter part, 5 packets, 6 bytes; callers read 1, 3, 5 and 6. For example ":INPUT DROP
// [12:3400]" gives INPUT, DROP, 12 and 3400, while a user chain such as ":QZ_INPUT - [0:0]" has
// policy "-".
const std::string IPTablesContext::kPolicyRegexStr =
    ":(?<chain>\\S+)\\s+(?<policy>(\\w+|-))(\\s+\\[(?<packet_count>\\d+):(?<byte_count>\\d+)\\])?"
    "\\s*\n?";
// Groups: 2 packets, 3 bytes, 4 the rule text without its counters (kStatsRuleGroup). This pattern
// alone is compiled without DOTALL, so its dot stops at a line feed. For example "[5:300] -A INPUT
// -j DROP" gives 5, 300 and "-A INPUT -j DROP"; a line with no counters leaves 2 and 3 unset.
const std::string IPTablesContext::kRuleStatsRegexStr =
    "(\\[(?<pkts>[0-9]+):(?<bytes>[0-9]+)\\])?\\s*(?<rule>.*)\\s*\n?";
// Matches a whole rule line: optional counters, "-A chain", any sequence of the recognised option
// clauses in any order, then at least one "-j target". Each clause is one alternative of a
// repeated group, so a capture holds the value from the last time its clause matched. The final
// alternative takes any other "-m" match with everything after it, the engine backtracking until
// the trailing "-j target" still fits. Groups are read through the rule_group numbers.
const std::string IPTablesContext::kRuleRegexStr =
    "(\\[(?<pkts>[0-9]+):(?<bytes>[0-9]+)\\])?.*-A\\s+(?<chain>\\S+)("
    "(\\s+(-s\\s+(?<src_address>[0-9\\.:a-fA-F]+)(?:\\/(?<src_prefix>[0-9]+)?)))|"
    "(\\s+(-d\\s+(?<dst_address>[0-9\\.:a-fA-F]+)(?:\\/(?<dst_prefix>[0-9]+)?)))|"
    "(\\s+((-i|!\\s+-i)\\s+(?<ingress_interface>[A-Za-z0-9_.@+:-]+)))|"
    "(\\s+((-o|!\\s+-o)\\s+(?<egress_interface>[A-Za-z0-9_.@+:-]+)))|"
    "(\\s+(-p\\s+(?<protocol>[^\\s]+)))|"
    "(\\s+((-m\\s+(tcp|udp))?(\\s*--sport\\s+(?<sport_start>[0-9]+)(:(?<sport_end>[0-9]+))?)?))|"
    "(\\s+((-m\\s+(tcp|udp))?(\\s*--dport\\s+(?<dport_start>[0-9]+)(:(?<dport_end>[0-9]+))?)?))|"
    "(\\s+((-m\\s+iprange\\s+)?--src-range\\s+(?<src_range_start>[0-9\\.:a-fA-F]+)-"
    "(?<src_range_end>[0-9\\.:a-fA-F]+)))|"
    "(\\s+((-m\\s+iprange\\s+)?--dst-range\\s+(?<dst_range_start>[0-9\\.:a-fA-F]+)-"
    "(?<dst_range_end>[0-9\\.:a-fA-F]+)))|"
    "(\\s+((-m\\s+set\\s+)?--match-set\\s+(?<src_set>\\S+)\\s+src))|"
    "(\\s+((-m\\s+set\\s+)?--match-set\\s+(?<dst_set>\\S+)\\s+dst))|"
    "(\\s+((-m\\s+multiport\\s+)?--sports\\s+(?<src_mports>[0-9,:]+)))|"
    "(\\s+((-m\\s+multiport\\s+)?--dports\\s+(?<dst_mports>[0-9,:]+)))|"
    "(\\s+((-m\\s+conntrack\\s+)?--ctstate\\s+(?<states>[A-Z,]+)))|"
    "(\\s+((-m\\s+comment\\s+)?--comment\\s+\"(?<comment>.*)\"))|"
    "(\\s+(-m\\s+.*))"
    ")*(\\s+(-j\\s+(?<target>\\S+)))+\\s*\n?";
// Groups 1 set name, 2 type, 3 family; for example "create qz_a hash:net family inet hashsize 1024
// maxelem 65536" gives qz_a, hash:net and inet, the rest being taken by the final ".*".
const std::string IPTablesContext::kIpsetCreateRegexStr =
    "create\\s+(?<set_name>[0-9\\w\\.\\-_]+)\\s+(?<set_type>[a-z:,]+)\\s+family\\s+"
    "(?<set_af>[a-z6]+).*\n?";
const std::string IPTablesContext::kIpsetAddRegexStr =
    "add\\s+(?<set_name>[0-9\\w\\.\\-_]+)\\s+(((?<subnet>[0-9\\.:a-fA-F]+)/(?<prefix>[0-9]+))|"
    "(?<ipaddr>[0-9\\.:a-fA-F]+))+\n?";
// Like the rule pattern but only as far as the chain (group 4, kChainNameGroup), so it still finds
// the chain of a line that the full pattern refuses.
const std::string IPTablesContext::kRuleChainRegexStr =
    "(\\[(?<pkts>[0-9]+):(?<bytes>[0-9]+)\\])?.*-A\\s+(?<chain>\\S+).*";

namespace {

// Protocol number of the IPv6 mobility header, given to a parsed rule whose protocol name the
// database lacks but which reads as kProtocolMHName or "mobility-header".
constexpr uint32_t kProtocolMH = 135;
// Protocol numbers fit one byte, so 0 to 255 index ProtocolNames; ConstructCommand refuses
// anything from 256 up.
constexpr uint32_t kMaxProtocol = 256;
constexpr int kStatsRuleGroup = 4;
constexpr int kChainNameGroup = 4;
constexpr char kAccept[] = "ACCEPT";
constexpr char kDrop[] = "DROP";
// Other tables flushed when the whole filter table is replaced.
const char* const kOtherTables[] = {"raw"};
// The restore input that removes the temporary chains, beside the other working files.
constexpr char kTemporaryChainRemoval[] = "policyagent-temp-remove";

// The patterns compiled once per process, anchored at both ends for whole-line matches and
// JIT-compiled. A dot matches a line feed as Perl's engine did, except in the rule-stats
// pattern. A pattern that fails to compile is a bug in this file.
class Patterns {
 public:
  // Never destroyed: a match may still run while the process exits.
  static const Patterns& Get() {
    // Allocated on first use and never freed; C++ runs the initialisation of a function-local
    // static once even when threads race to it.
    static const Patterns* patterns = new Patterns;
    return *patterns;
  }

  // Looks a pattern up by the address of its source string, not by its text: only the static
  // strings listed in the constructor are found, and a copy with equal text ends the process in
  // LOG(FATAL). The return after it is never reached.
  const pcre2_code* Find(const std::string& source) const {
    for (const auto& [known, code] : codes_) {
      if (known == &source) return code;
    }
    LOG(FATAL) << "Pattern not compiled: " << source;
    return nullptr;
  }

  uint32_t max_groups() const { return max_groups_; }

 private:
  // Compiles the seven sources in this order and records the largest capture count, which sizes
  // every thread's match data so that one buffer fits any pattern.
  Patterns() {
    const std::string* sources[] = {
        &IPTablesContext::kTableRegexStr,       &IPTablesContext::kPolicyRegexStr,
        &IPTablesContext::kRuleStatsRegexStr,   &IPTablesContext::kRuleRegexStr,
        &IPTablesContext::kIpsetCreateRegexStr, &IPTablesContext::kIpsetAddRegexStr,
        &IPTablesContext::kRuleChainRegexStr,
    };
    for (const std::string* source : sources) {
      uint32_t options = PCRE2_ANCHORED | PCRE2_ENDANCHORED;
      if (source != &IPTablesContext::kRuleStatsRegexStr) options |= PCRE2_DOTALL;
      int error = 0;
      PCRE2_SIZE offset = 0;
      pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source->data()),
                                       source->size(), options, &error, &offset, nullptr);
      // CHECK aborts the process, logging the offset of the compile error.
      CHECK(code != nullptr) << "Pattern does not compile at " << offset << ": " << *source;
      // Without JIT (a host refusing executable memory) the interpreter matches alike.
      pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
      uint32_t groups = 0;
      // The capture count excludes group 0, hence the +1 where MatchScratch creates the match
      // data.
      pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &groups);
      max_groups_ = std::max(max_groups_, groups);
      codes_.emplace_back(source, code);
    }
  }

  std::vector<std::pair<const std::string*, pcre2_code*>> codes_;
  uint32_t max_groups_ = 0;
};

// Per thread: the match data and a JIT stack larger than the default 32 KiB, for long lines.
class MatchScratch {
 public:
  // Match data holds max_groups()+1 offset pairs, so any of the patterns fits; the JIT stack
  // starts at 32 KiB and may grow to 1 MiB. Building it calls Patterns::Get(), so a thread's first
  // match compiles the patterns if nothing did before.
  MatchScratch()
      : data_(pcre2_match_data_create(Patterns::Get().max_groups() + 1, nullptr)),
        context_(pcre2_match_context_create(nullptr)),
        stack_(pcre2_jit_stack_create(32 * 1024, 1024 * 1024, nullptr)) {
    CHECK(data_ != nullptr && context_ != nullptr && stack_ != nullptr) << "Out of memory";
    // With no callback, the given stack serves every JIT match run through this context.
    pcre2_jit_stack_assign(context_, nullptr, stack_);
  }
  // Frees the three objects in the reverse order of their creation, at thread exit for the
  // thread_local instance.
  ~MatchScratch() {
    pcre2_jit_stack_free(stack_);
    pcre2_match_context_free(context_);
    pcre2_match_data_free(data_);
  }
  MatchScratch(const MatchScratch&) = delete;
  MatchScratch& operator=(const MatchScratch&) = delete;

  pcre2_match_data* data() const { return data_; }
  pcre2_match_context* context() const { return context_; }

 private:
  pcre2_match_data* data_;
  pcre2_match_context* context_;
  pcre2_jit_stack* stack_;
};

// FullMatch copies the engine's offsets straight into LineMatch, so an unset group must carry the
// same marker on both sides.
static_assert(PCRE2_UNSET == LineMatch::kUnset, "unset groups keep the engine's mark");

// The line with the text inside each double-quoted part (a comment, where a backslash escapes
// the next character) replaced by a character of no meaning to the patterns, so that quoted
// text reads as one token: a comment "see -A INPUT" names no chain. Offsets stay the same.
std::string MaskQuoted(std::string_view line) {
  // Example: the text --comment "a\"b" -j X becomes --comment "____" -j X. A backslash and the
  // character after it both turn into '_', so an escaped quote never ends the quoted part, and an
  // unclosed quote masks to the end of the line. The quotes themselves stay.
  std::string masked(line);
  bool quoted = false;
  for (size_t i = 0; i < masked.size(); ++i) {
    if (!quoted) {
      quoted = masked[i] == '"';
      continue;
    }
    if (masked[i] == '"') {
      quoted = false;
      continue;
    }
    // The extra increment moves past the escaped character, which is then masked like the
    // backslash.
    if (masked[i] == '\\' && i + 1 < masked.size()) masked[i++] = '_';
    masked[i] = '_';
  }
  return masked;
}

// A whole-line match; an engine error (match limit, JIT stack) is a failed match, never a crash.
// Quoted text is matched as one token; the groups read the line itself.
bool FullMatch(std::string_view line, const std::string& pattern, LineMatch* match) {
  // Find aborts unless pattern is one of the compiled static strings.
  const pcre2_code* code = Patterns::Get().Find(pattern);
  // One scratch per thread, built on that thread's first match, so concurrent matches never share
  // match data.
  thread_local MatchScratch scratch;
  // masked is empty exactly when the line has no quote, since a masked line keeps its quotes; that
  // emptiness picks the line itself as subject without a copy.
  const std::string masked = line.find('"') == std::string_view::npos ? std::string() : MaskQuoted(line);
  const std::string_view subject = masked.empty() ? line : std::string_view(masked);
  // Anchoring comes from the compile options, so the match options and the start offset are both
  // 0.
  const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0,
                             scratch.data(), scratch.context());
  if (rc < 0) {
    if (rc != PCRE2_ERROR_NOMATCH) {
      PCRE2_UCHAR text[128];
      pcre2_get_error_message(rc, text, sizeof(text));
      LOG(ERROR) << "Pattern could not be matched against line: " << text;
    }
    return false;
  }
  uint32_t groups = 0;
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &groups);
  // Groups after the last one that took part are unset whatever the data holds.
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(scratch.data());
  // rc is one more than the highest group that took part: with rc 3, groups 0 to 2 give six
  // offsets and the rest, up to 2*(capture count+1), is filled with kUnset.
  const size_t set = 2 * static_cast<size_t>(rc);
  // Only a view is stored, so the caller's line must outlive every read of match; the groups
  // return text of the unmasked line, so a captured comment keeps its characters.
  match->line = line;
  match->offsets.assign(ovector, ovector + set);
  match->offsets.resize(2 * (static_cast<size_t>(groups) + 1), LineMatch::kUnset);
  return true;
}

// For example " \t-A INPUT\n" gives "-A INPUT"; an empty or all-blank text gives "".
std::string Trim(const std::string& text) {
  const char* blank = " \t\r\n\f\v";
  const size_t first = text.find_first_not_of(blank);
  if (first == std::string::npos) {
    return "";
  }
  return text.substr(first, text.find_last_not_of(blank) - first + 1);
}

// Writes a whole working file; O_NOFOLLOW so that a link planted at its name is refused.
bool WriteWorkingFile(const std::string& path, const std::string& content) {
  // Mode 0600 applies only when the file is created; an existing regular file keeps its mode and
  // is truncated. O_CLOEXEC keeps the descriptor from passing into the tools this code starts.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    LOG(ERROR) << "Failed to open file '" << path << "' for writing: " << strerror(errno);
    return false;
  }
  const char* p = content.data();
  size_t left = content.size();
  // write may take only part of the data, so the loop resumes after each partial write, retries on
  // EINTR, and treats a zero return as failure so that it never spins.
  while (left > 0) {
    const ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      LOG(ERROR) << "Failed to write file '" << path << "': " << strerror(errno);
      close(fd);
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // Errors of delayed writes may only show at close, so its result decides success.
  if (close(fd) != 0) {
    LOG(ERROR) << "Failed to write file '" << path << "': " << strerror(errno);
    return false;
  }
  return true;
}

// Runs a command and logs what failed with the tool's own output as a second line.
bool Run(const Command& command, const std::string& error) {
  std::string out;
  // Any nonzero result counts as failure; out holds what ExecuteCommand gave back, logged after
  // the caller's message.
  if (ExecuteCommand(command, &out) != 0) {
    LOG(ERROR) << error;
    LOG(ERROR) << out;
    return false;
  }
  return true;
}

// The port text of a list; "any" in a list makes the whole list any port.
bool PortText(const std::vector<PortRange>& ranges, std::string* out) {
  // out is cleared first, so a list holding "any" returns true with an empty text, which
  // ConstructCommand reads as no port option; for example ranges {80-80, any} give "". Every other
  // list, an empty one included, goes to GetPortListString with ':' between range ends.
  out->clear();
  for (const auto& range : ranges) {
    if (utils::IsPortRangeAny(range.start_port, range.end_port)) {
      return true;
    }
  }
  return GetPortListString(ranges, out, ':');
}

// The fields that learning compares, as one text: states as a set, ports only where the
// protocol has them, "any" ranges as no match.
std::string LearnKey(const FirewallRule& rule) {
  // Both sides of learning build this key: the rules waiting for a text and each rule parsed back
  // from a temporary chain. Ports are left out for protocols without ports, as ConstructCommand
  // writes none for them. A port list that cannot be rendered becomes "?", so such rules pair only
  // with each other.
  const MatchSet& m = rule.match_set;
  std::string sports;
  std::string dports;
  if (PortSupportedForProtocol(m.ip_protocol)) {
    if (!PortText(m.src_ports, &sports)) sports = "?";
    if (!PortText(m.dst_ports, &dports)) dports = "?";
  }
  std::vector<std::string> states = rule.states;
  // States {NEW, ESTABLISHED, NEW} become "ESTABLISHED,NEW," so order and repeats do not change
  // the key.
  std::sort(states.begin(), states.end());
  states.erase(std::unique(states.begin(), states.end()), states.end());
  // Fields are joined by '|', and the action follows the states, so a key ends like
  // "|ESTABLISHED,NEW,|ACCEPT".
  std::string key = std::to_string(ToNumber(m.direction)) + '|' + rule.interface_name + '|' +
                    std::to_string(m.ip_protocol) + '|' + m.src_set_id + '|' + m.dst_set_id +
                    '|' + sports + '|' + dports + '|';
  for (const auto& state : states) {
    key += state + ',';
  }
  return key + '|' + rule.action;
}

using u128 = unsigned __int128;

u128 ToNumber128(const IPAddress& address, IpAddressFamily family) {
  uint8_t bytes[IPAddress::kSize];
  address.ToBytes(bytes);
  const size_t n = family == IpAddressFamily::IPv4 ? 4 : IPAddress::kSize;
  u128 value = 0;
  for (size_t i = 0; i < n; ++i) {
    value = (value << 8) | bytes[i];
  }
  return value;
}

// Inverse of ToNumber128: the low byte goes last, so 167772161 as IPv4 gives back 10.0.0.1.
IPAddress FromNumber128(u128 value, IpAddressFamily family) {
  const size_t n = family == IpAddressFamily::IPv4 ? 4 : IPAddress::kSize;
  uint8_t bytes[IPAddress::kSize] = {0};
  for (size_t i = n; i > 0; --i) {
    bytes[i - 1] = static_cast<uint8_t>(value & 0xff);
    value >>= 8;
  }
  return IPAddress::FromBytes(bytes, n);
}

// Inserts the fewest prefixes that cover start..end exactly. No prefix is shorter than 1:
// ipset refuses /0, so the whole space is two /1.
void InsertCover(u128 start, u128 end, IpAddressFamily family,
                 std::set<AddressWithPrefix>* prefixes) {
  const int bits = family == IpAddressFamily::IPv4 ? 32 : 128;
  while (start <= end) {
    // Tries the largest block first, 2^31 or 2^127 addresses, and halves it while start is not
    // aligned to the block or the block runs past end; size_bits 0 is a single address.
    int size_bits = bits - 1;
    while (size_bits > 0 && ((start & ((u128{1} << size_bits) - 1)) != 0 ||
                             start + ((u128{1} << size_bits) - 1) > end)) {
      --size_bits;
    }
    AddressWithPrefix prefix;
    prefix.ip_addr = FromNumber128(start, family);
    // The prefix length is the address width less the block bits, e.g. 32 - 1 = /31 for a
    // two-address block.
    prefix.prefix_length = static_cast<uint32_t>(bits - size_bits);
    prefixes->insert(prefix);
    const u128 last = start + ((u128{1} << size_bits) - 1);
    // Stops on reaching end instead of stepping past it: for an IPv6 range ending at the all-ones
    // address, last + 1 would wrap to 0 and the loop would start over.
    if (last >= end) {
      break;
    }
    start = last + 1;
  }
}

// Names the set type hash:net with family inet or inet6; a member count above kIpsetDefaultMaxElem
// is written as " maxelem N", so the set can hold all members written for it. The zero count used
// for empty sets never adds it.
std::string CreateLine(const std::string& name, IpAddressFamily family, size_t members) {
  std::string line = "create " + name + " hash:net family " +
                     (family == IpAddressFamily::IPv4 ? "inet" : "inet6");
  if (members > kIpsetDefaultMaxElem) {
    line += " maxelem " + std::to_string(members);
  }
  return line + "\n";
}

// Reads what is left of a started command's output into out; its wait status.
int FinishCommand(LinuxCommandExecuter* executer, std::string* out) {
  // Appends each remaining line to out until ReadLine stops returning 1, and only then takes the
  // wait status.
  std::string line;
  while (executer->ReadLine(&line) == 1) {
    *out += line;
  }
  return executer->GetReturnCode();
}

// Reads what is left of a command's output; true when the command ended with status 0.
bool EndedWell(LinuxCommandExecuter* executer) {
  // The rest of the output is discarded; only a zero status counts as success.
  std::string rest;
  return FinishCommand(executer, &rest) == 0;
}

// A chain line or rule line of a temporary chain in a save's output.
bool IsTemporaryChainLine(std::string_view raw) {
  // Counters are stripped first, so "[0:0] -A <temporary chain> ..." is compared from "-A". Each
  // head ends with a space, so a chain whose name only begins with a temporary chain's name does
  // not match, and a '[' with no "] " after it is no such line.
  static const std::string kHeads[] = {std::string(":") + kQuorvalisTempInputChain + " ",
                                       std::string(":") + kQuorvalisTempOutputChain + " ",
                                       std::string("-A ") + kQuorvalisTempInputChain + " ",
                                       std::string("-A ") + kQuorvalisTempOutputChain + " "};
  if (raw.starts_with('[')) {
    const size_t end = raw.find("] ");
    if (end == std::string_view::npos) return false;
    raw.remove_prefix(end + 2);
  }
  return std::any_of(std::begin(kHeads), std::end(kHeads),
                     [raw](const std::string& head) { return raw.starts_with(head); });
}

// The lines of the filter table in a save's output, trimmed.
struct FilterSection {
  // Holds a reference, so the SavedLines callable must outlive the section.
  const SavedLines& next_raw;
  // Set by the "*filter" header and never reset; lines before it are skipped.
  bool in_filter = false;

  // False at the end of the section or of the output.
  bool Next(std::string* line) {
    std::string raw;
    LineMatch match;
    // Table headers are consumed here and never returned; a header naming another table leaves
    // in_filter as it was.
    while (next_raw(&raw)) {
      *line = Trim(raw);
      VLOG(2) << "Processing line: " << *line;
      // Only a line that starts with '*' can name a table.
      if (!line->empty() && (*line)[0] == '*' &&
          FullMatch(*line, IPTablesContext::kTableRegexStr, &match)) {
        if (match.str(1) == "filter") in_filter = true;
        continue;
      }
      if (!in_filter) {
        continue;
      }
      // Only the line itself ends the table: a comment may hold the word.
      return *line != "COMMIT";
    }
    // The source is exhausted. A return at COMMIT above leaves the output after it unread, for the
    // caller to drain through EndedWell or FinishCommand.
    return false;
  }
};

// Own-chains mode: the first two rules of INPUT (OUTPUT) must be the jump to the golden chain,
// then the jump to the policy chain.
struct JumpOrder {
  // The chain whose rules are checked; the two jump texts are compared with a rule's text without
  // counters, and the two error texts are logged on a mismatch.
  const char* chain;
  const char* golden_jump;
  const char* policy_jump;
  const char* golden_error;
  const char* policy_error;
  // expect_golden is set when the chain's policy line is read, and each Check then moves it from
  // golden to policy to done: for INPUT the first rule must equal golden_jump and the second
  // policy_jump, and later rules always pass. WriteIptablesFile inserts the golden jump at
  // position 1 and the policy jump at 2, which gives this order.
  bool expect_golden = false;
  bool expect_policy = false;

  // Returns false only when the rule expected at that point differs; with neither flag set every
  // rule passes.
  bool Check(const std::string& rule) {
    VLOG(4) << "chain_name is " << chain;
    if (expect_golden) {
      if (rule != golden_jump) {
        LOG(ERROR) << golden_error;
        return false;
      }
      expect_golden = false;
      expect_policy = true;
    } else if (expect_policy) {
      if (rule != policy_jump) {
        LOG(ERROR) << policy_error;
        return false;
      }
      expect_policy = false;
    }
    return true;
  }
};

// The protocol database, read once: the library reads /etc/protocols on every look-up.
class ProtocolNames {
 public:
  // Built once on first use; the object is const afterwards and is only read.
  static const ProtocolNames& Get() {
    static const ProtocolNames names;
    return names;
  }
  // Empty when the database has no such number.
  const std::string& Name(uint32_t number) const {
    static const std::string none;
    return number < kMaxProtocol ? by_number_[number] : none;
  }
  // False when the database has no such name.
  bool Number(const std::string& name, uint32_t* number) const {
    auto it = by_name_.find(name);
    if (it == by_name_.end()) return false;
    *number = it->second;
    return true;
  }

 private:
  // Walks every number from 0 to 255 once through the reentrant getprotobynumber_r; a number with
  // no entry, or whose entry does not fit the 1024-byte buffer, leaves found null and stays
  // unnamed.
  ProtocolNames() {
    char buffer[1024];
    for (uint32_t n = 0; n < kMaxProtocol; ++n) {
      protoent entry;
      protoent* found = nullptr;
      getprotobynumber_r(static_cast<int>(n), &entry, buffer, sizeof(buffer), &found);
      if (found == nullptr) continue;
      // The official name is what ConstructCommand writes after -p.
      by_number_[n] = found->p_name;
      // emplace keeps the first number a name gets; as numbers ascend, a name shared by two
      // numbers maps to the lower one.
      by_name_.emplace(found->p_name, n);
      for (char** alias = found->p_aliases; alias != nullptr && *alias != nullptr; ++alias) {
        by_name_.emplace(*alias, n);
      }
    }
  }
  std::string by_number_[kMaxProtocol];
  std::unordered_map<std::string, uint32_t> by_name_;
};

const char* FamilyOutputName(bool ipv6) { return ipv6 ? "ip6tables output" : "iptables output"; }
const char* FamilyTableName(bool ipv6) { return ipv6 ? "ip6tables table" : "iptables table"; }

}  // namespace

// Acts only when golden rules are already present at construction: their printed texts are learned
// at once through the temporary chains, which runs the tools. On failure all golden rules are
// dropped, so the later read-back expects none.
IPTablesContext::IPTablesContext() {
  if (golden_rules_.empty()) {
    return;
  }
  VLOG(1) << "Populating string rep for golden rules";
  if (PopulateStringRepRules(&golden_rules_, &golden_lines_v4_, &golden_lines_v6_, true)) {
    VLOG(3) << "Successfully populating golden rules, dumping content";
    DumpRuleVector(golden_rules_);
  } else {
    LOG(ERROR) << "Failed to populate string rules for golden rules";
    golden_rules_.clear();
  }
}

IPTablesContext::~IPTablesContext() = default;

// Fills internal_rules_, which IsSelfGeneratedRule and the read-back compare live rules with.
bool IPTablesContext::Init() {
  GenerateInternalRules();
  return true;
}

bool IPTablesContext::InstallGoldenRules() {
  if (golden_rules_.empty()) {
    return true;
  }
  // Renders the golden rules into the golden chains, replacing golden_lines_v4_ and
  // golden_lines_v6_.
  if (!EnqueueAllRules(golden_rules_, kQuorvalisGoldenInputChain, kQuorvalisGoldenOutputChain,
                       &golden_lines_v4_, &golden_lines_v6_)) {
    LOG(ERROR) << "Unable to convert golden rules to iptables rules";
    return false;
  }
  // The golden sets are loaded with their members before any rule naming them.
  if (!AddIpsetToSystem(golden_address_sets_, FLAGS_TemporaryGoldenIpset)) {
    LOG(ERROR) << "Unable to insert golden address sets to system";
    return false;
  }
  // IPv4 is restored before IPv6; a failure on IPv6 returns false with the IPv4 golden chains
  // already refilled.
  for (const bool ipv6 : {false, true}) {
    // With --noflush only the chains declared here are emptied and refilled.
    std::string out = std::string("*filter\n:") + kQuorvalisGoldenInputChain + " -\n:" +
                      kQuorvalisGoldenOutputChain + " -\n";
    for (const auto& line : ipv6 ? golden_lines_v6_ : golden_lines_v4_) {
      out += line + "\n";
    }
    // Each golden chain ends in RETURN, so traffic it does not decide goes back to the built-in
    // chain.
    out += "-A QZ_GOLDEN_INPUT -j RETURN\n-A QZ_GOLDEN_OUTPUT -j RETURN\nCOMMIT\n";
    // The temporary rule files are reused for this restore and overwritten.
    const std::string& path = ipv6 ? FLAGS_TemporaryIp6tables : FLAGS_TemporaryIptables;
    if (!WriteWorkingFile(path, out) ||
        !Run(MakeCommand(ipv6 ? FLAGS_Ip6tablesRestoreBinary : FLAGS_IptablesRestoreBinary, {"-n"},
                         path),
             "Unable to put the golden rules in place")) {
      return false;
    }
  }
  LOG(INFO) << "Golden rules of the configuration are in place";
  return true;
}

// ---- Rendering ----

void IPTablesContext::GenerateInternalRules() {
  // Eight texts, each for both families, give sixteen rules: the jumps from INPUT and OUTPUT into
  // the golden and policy chains and the RETURN that ends each of those chains. They stand for the
  // lines a save prints for the jumps and RETURN lines that WriteIptablesFile adds, inserted rules
  // showing as -A lines in table order.
  const struct {
    const char* text;
    Direction direction;
  } texts[] = {
      {"-A INPUT -j QZ_INPUT", Direction::INGRESS},
      {"-A INPUT -j QZ_GOLDEN_INPUT", Direction::INGRESS},
      {"-A QZ_GOLDEN_INPUT -j RETURN", Direction::INGRESS},
      {"-A QZ_INPUT -j RETURN", Direction::INGRESS},
      {"-A OUTPUT -j QZ_OUTPUT", Direction::EGRESS},
      {"-A OUTPUT -j QZ_GOLDEN_OUTPUT", Direction::EGRESS},
      {"-A QZ_GOLDEN_OUTPUT -j RETURN", Direction::EGRESS},
      {"-A QZ_OUTPUT -j RETURN", Direction::EGRESS},
  };
  for (const auto& t : texts) {
    for (const auto family : {IpAddressFamily::IPv4, IpAddressFamily::IPv6}) {
      FirewallRule rule;
      rule.string_rep = t.text;
      rule.match_set.family = family;
      rule.match_set.direction = t.direction;
      internal_rules_.push_back(rule);
    }
  }
}

bool IPTablesContext::ConstructCommand(const FirewallRule& rule, const std::string& ingress_chain,
                                       const std::string& egress_chain, std::string* out) {
  // out is cleared first, so on any failure the caller sees an empty line; EnqueueRule treats an
  // empty result as failure too.
  out->clear();
  const Direction direction = rule.match_set.direction;
  // Only ingress and egress choose a chain. An interface name holding a blank, tab, quote or line
  // break is refused, as it would split into extra arguments or lines of the restore file.
  if ((direction != Direction::INGRESS && direction != Direction::EGRESS) ||
      rule.interface_name.find_first_of(" \t\"\r\n") != std::string::npos) {
    LOG(ERROR) << "Invalid rule direction";
    return false;
  }
  // Example with ingress chain QZ_INPUT, interface eth0, protocol 6 named tcp by the database,
  // source set qz_a, state NEW, comment web and action ACCEPT: "-A QZ_INPUT -i eth0 -p tcp -m set
  // --match-set qz_a src -m conntrack --ctstate NEW -m comment --comment "web" -j ACCEPT".
  const bool ingress = direction == Direction::INGRESS;
  std::string line = "-A ";
  line += ingress ? ingress_chain : egress_chain;
  if (!rule.interface_name.empty()) {
    line += (ingress ? " -i " : " -o ") + rule.interface_name;
  }
  const uint32_t protocol = rule.match_set.ip_protocol;
  if (protocol >= kMaxProtocol) {
    LOG(ERROR) << "Invalid protocol number: " << protocol;
    return false;
  }
  // Protocol 0 writes no -p, so the rule matches every protocol.
  if (protocol != 0) {
    const std::string& name = ProtocolNames::Get().Name(protocol);
    if (!name.empty()) {
      line += " -p " + name;
    } else {
      LOG(WARNING) << "Unable to get protocol name for ip_protocol: " << protocol;
      // A number the database does not name is written as digits, which ParseRuleFromIPTableString
      // reads back as the same number.
      line += " -p " + std::to_string(protocol);
    }
  }
  const MatchSet& m = rule.match_set;
  if (!m.src_set_id.empty()) {
    VLOG(3) << "Programming orig src set: " << m.orig_src_set_id << "; putting src "
            << m.src_set_id;
    line += " -m set --match-set " + m.src_set_id + " src";
  }
  if (!m.dst_set_id.empty()) {
    VLOG(3) << "Programming orig dest set: " << m.orig_dst_set_id << "; putting dst "
            << m.dst_set_id;
    line += " -m set --match-set " + m.dst_set_id + " dst";
  }
  // Ports are written only for protocols that carry them, in step with LearnKey; an "any" list
  // writes nothing.
  if (PortSupportedForProtocol(protocol)) {
    std::string ports;
    if (!PortText(m.src_ports, &ports)) {
      LOG(ERROR) << "Source port string cannot be generated";
      return false;
    }
    if (!ports.empty()) {
      line += " -m multiport --sports " + ports;
    }
    if (!PortText(m.dst_ports, &ports)) {
      LOG(ERROR) << "Dest port string cannot be generated";
      return false;
    }
    if (!ports.empty()) {
      line += " -m multiport --dports " + ports;
    }
  }
  // States are written in the rule's order, joined by commas, e.g. "NEW,ESTABLISHED".
  if (!rule.states.empty()) {
    line += " -m conntrack --ctstate ";
    for (size_t i = 0; i < rule.states.size(); ++i) {
      if (i > 0) line += ",";
      line += rule.states[i];
    }
  }
  // Example: the comment say "hi" is written as --comment "say \"hi\"", and a\b as "a\\b";
  // ParseRuleFromIPTableString removes the backslashes again.
  if (!rule.comment.empty()) {
    line += " -m comment --comment \"";
    for (const char c : rule.comment) {
      if (c == '\r' || c == '\n') continue;  // never a line break into a restore file
      if (c == '"' || c == '\\') line += '\\';
      line += c;
    }
    line += "\"";
  }
  // Only ACCEPT and DROP are written; any other action fails the whole rule.
  if (rule.action != kAccept && rule.action != kDrop) {
    LOG(ERROR) << "Unsupported firewall action: " << rule.action << " part of rule id #"
               << rule.id;
    return false;
  }
  line += " -j " + rule.action;
  *out = std::move(line);
  return true;
}

bool IPTablesContext::EnqueueRule(const FirewallRule& rule, const std::string& ingress_chain,
                                  const std::string& egress_chain,
                                  std::vector<std::string>* lines_v4,
                                  std::vector<std::string>* lines_v6) {
  // A learned text is used as it stands and nothing is rendered; only a rule with no text is built
  // for the given chains.
  std::string line = rule.string_rep;
  if (line.empty() && (!ConstructCommand(rule, ingress_chain, egress_chain, &line) || line.empty())) {
    LOG(ERROR) << "FATAL: Failed to construct command for enqueued rule, rule id: " << rule.id;
    return false;
  }
  // The family picks the list; a rule of any other family fails.
  switch (rule.match_set.family) {
    case IpAddressFamily::IPv6:
      lines_v6->push_back(std::move(line));
      return true;
    case IpAddressFamily::IPv4:
      lines_v4->push_back(std::move(line));
      return true;
    default:
      LOG(ERROR) << "Unsupported family type (only ipv4/6 supported), rule id: " << rule.id;
      return false;
  }
}

bool IPTablesContext::EnqueueAllRules(const std::vector<FirewallRule>& rules,
                                      const std::string& ingress_chain,
                                      const std::string& egress_chain,
                                      std::vector<std::string>* lines_v4,
                                      std::vector<std::string>* lines_v6) {
  // Both lists are cleared first; at the first failing rule the function stops, and the lists then
  // hold only the rules before it.
  lines_v4->clear();
  lines_v6->clear();
  for (const auto& rule : rules) {
    if (!EnqueueRule(rule, ingress_chain, egress_chain, lines_v4, lines_v6)) {
      return false;
    }
  }
  return true;
}

void IPTablesContext::AddQZDeleteRulesToFile(std::vector<std::string>* delete_lines,
                                             std::string* out) {
  // Each queued jump text becomes the matching -D line; any other text writes nothing.
  for (const auto& line : *delete_lines) {
    if (line == kDefaultQZInputRule) {
      *out += "-D INPUT -j QZ_INPUT\n";
    } else if (line == kDefaultQZOutputRule) {
      *out += "-D OUTPUT -j QZ_OUTPUT\n";
    } else if (line == kDefaultQZGoldenInputRule) {
      *out += "-D INPUT -j QZ_GOLDEN_INPUT\n";
    } else if (line == kDefaultQZGoldenOutputRule) {
      *out += "-D OUTPUT -j QZ_GOLDEN_OUTPUT\n";
    }
  }
  // Clearing the queue means the deletes go into one staged file only, the first written for that
  // family.
  delete_lines->clear();
}

bool IPTablesContext::WriteIptablesFile(const std::string& path,
                                        const std::vector<std::string>& policy_lines,
                                        const std::vector<std::string>& golden_lines,
                                        const std::string& ingress_chain,
                                        const std::string& ingress_policy,
                                        const std::string& egress_chain,
                                        const std::string& egress_policy, bool with_policy_jumps,
                                        bool with_golden, const std::string& forward_policy) {
  // A policy other than ACCEPT or DROP, such as the "-" passed for temporary files or an empty
  // FORWARD policy, writes no declaration for that built-in chain.
  auto is_policy = [](const std::string& p) { return p == kAccept || p == kDrop; };
  // Layout: chain declarations, then in own-chains mode the flush text and deletes, then the
  // golden jumps, golden rules and RETURNs, then the policy jumps, policy rules and RETURNs, then
  // COMMIT.
  std::string out = "# Generated by Quorvalis Enforcement Agent\n*filter\n";
  if (is_policy(ingress_policy)) out += ":INPUT " + ingress_policy + "\n";
  // iptables-nft resets an undeclared built-in chain to ACCEPT: keep the host's FORWARD policy.
  if (is_policy(forward_policy)) out += ":FORWARD " + forward_policy + "\n";
  if (is_policy(egress_policy)) out += ":OUTPUT " + egress_policy + "\n";
  // The policy chains are declared with "-", the form for user chains, so a restore empties and
  // refills them.
  out += ":" + ingress_chain + " -\n:" + egress_chain + " -\n";
  if (with_golden) {
    out += std::string(":") + kQuorvalisGoldenInputChain + " -\n:" + kQuorvalisGoldenOutputChain +
           " -\n";
  }
  // Own-chains mode applies only to the two staged files; temporary files get no flush and no
  // deletes.
  if (GetControlQrvRulesOnlyFlag()) {
    if (path == FLAGS_StagedIptables) {
      out += kFlushQuorvalisChains;
      AddQZDeleteRulesToFile(&delete_lines_v4_, &out);
    } else if (path == FLAGS_StagedIp6tables) {
      out += kFlushQuorvalisChains;
      AddQZDeleteRulesToFile(&delete_lines_v6_, &out);
    }
  }
  if (with_golden) {
    // The golden jump goes in at position 1, ahead of the policy jump inserted at 2 below;
    // with_policy_jumps is only passed true together with with_golden.
    out += "-I INPUT 1 -j QZ_GOLDEN_INPUT\n-I OUTPUT 1 -j QZ_GOLDEN_OUTPUT\n";
    for (const auto& line : golden_lines) {
      out += line + "\n";
    }
    out += "-A QZ_GOLDEN_INPUT -j RETURN\n-A QZ_GOLDEN_OUTPUT -j RETURN\n";
  }
  if (with_policy_jumps) {
    out += "-I INPUT 2 -j " + ingress_chain + "\n-I OUTPUT 2 -j " + egress_chain + "\n";
  }
  for (const auto& line : policy_lines) {
    out += line + "\n";
  }
  if (with_policy_jumps) {
    // Each policy chain ends in RETURN, so traffic it does not decide falls back to the built-in
    // chain and its policy.
    out += "-A " + ingress_chain + " -j RETURN\n-A " + egress_chain + " -j RETURN\n";
  }
  out += "COMMIT\n";
  // The file is written first; staged_v4_ and staged_v6_ change only when the write succeeds, and
  // then hold the exact text that StageNewRules compares with the committed copy.
  if (!WriteWorkingFile(path, out)) {
    return false;
  }
  if (path == FLAGS_StagedIptables) {
    staged_v4_ = std::move(out);
  } else if (path == FLAGS_StagedIp6tables) {
    staged_v6_ = std::move(out);
  }
  return true;
}

void IPTablesContext::CopyAndConvertAddrRange(std::set<AddressWithPrefix>* prefixes,
                                              const AddressSet& set) const {
  const int bits = set.family == IpAddressFamily::IPv4 ? 32 : 128;
  for (const auto& subnet : set.subnets) {
    // A /0 subnet becomes the whole space as two /1 prefixes.
    if (subnet.prefix_length == 0) {
      InsertCover(0, ~u128{0} >> (128 - bits), set.family, prefixes);
    } else {
      // ipset keeps a prefix's network address; so does the cover, so both sides compare.
      prefixes->insert({subnet.ip_addr.Masked(subnet.prefix_length),
                        std::min<uint32_t>(subnet.prefix_length, static_cast<uint32_t>(bits))});
    }
  }
  for (const auto& range : set.addr_ranges) {
    const u128 start = ToNumber128(range.start_ip_addr, set.family);
    const u128 end = ToNumber128(range.end_ip_addr, set.family);
    // A range whose start lies after its end adds nothing.
    if (start <= end) {
      InsertCover(start, end, set.family, prefixes);
    }
  }
}

bool IPTablesContext::WriteIpsetFile(const std::string& path, const AddressSetMap& sets,
                                     bool with_content,
                                     const std::set<std::string>& existing) const {
  // Two modes: without content only absent sets are created, empty, which is enough for rules
  // naming them to load; with content every set is written with all its members.
  std::string out;
  // A swap set left by an interrupted run may have other settings: it goes first.
  if (with_content) {
    // A stale swap set is destroyed before it is created again with this run's settings.
    for (const char* swap : {kIpsetSwapV4, kIpsetSwapV6}) {
      if (existing.count(swap) != 0) {
        out += std::string("destroy ") + swap + "\n";
      }
    }
  }
  for (const auto& [name, set] : sets) {
    const bool exists = existing.count(name) != 0;
    if (!with_content) {
      if (!exists) {
        out += CreateLine(name, set.family, 0);
      }
      continue;
    }
    std::set<AddressWithPrefix> prefixes;
    CopyAndConvertAddrRange(&prefixes, set);
    // A live set is refilled without an empty moment: the members go into a swap set that
    // then takes its place.
    const std::string target =
        exists ? (set.family == IpAddressFamily::IPv4 ? kIpsetSwapV4 : kIpsetSwapV6) : name;
    out += CreateLine(target, set.family, prefixes.size());
    for (const auto& prefix : prefixes) {
      const std::string member =
          prefix.ip_addr.ToString(set.family) + "/" + std::to_string(prefix.prefix_length);
      VLOG(3) << "Adding subnet: " << member << " to set " << name;
      out += "add " + target + " " + member + "\n";
    }
    // Destroying the swap set after each swap frees its name for the next existing set of that
    // family in the same file.
    if (exists) {
      out += "swap " + target + " " + name + "\ndestroy " + target + "\n";
    }
  }
  // The file is written even when it holds no line.
  return WriteWorkingFile(path, out);
}

void IPTablesContext::ReplaceStringRules(std::vector<FirewallRule>* rules, bool golden) {
  // Learned texts name the temporary chains; this renames them to the golden or the policy chains,
  // so the same text serves in the staged files.
  for (auto& rule : *rules) {
    utils::StringReplace(&rule.string_rep, kQuorvalisTempInputChain,
                         golden ? kQuorvalisGoldenInputChain : kQuorvalisInputChain);
    utils::StringReplace(&rule.string_rep, kQuorvalisTempOutputChain,
                         golden ? kQuorvalisGoldenOutputChain : kQuorvalisOutputChain);
  }
}

// ---- Clean-up commands ----

void IPTablesContext::FlushTemporaryChains() {
  // One restore per family: declaring the chains empties them (or makes them), then they go.
  // Every run of a tool reads the whole table, so two runs instead of eight; should the restore
  // be refused (a chain still referenced), the single commands do what they can.
  static const std::string kRemoval = std::string("*filter\n:") + kQuorvalisTempInputChain + " - [0:0]\n:" +
                                      kQuorvalisTempOutputChain + " - [0:0]\n-X " + kQuorvalisTempInputChain +
                                      "\n-X " + kQuorvalisTempOutputChain + "\nCOMMIT\n";
  if (WriteWorkingFile(kTemporaryChainRemoval, kRemoval)) {
    std::string out;
    // IPv6 runs only when IPv4 succeeded; both outputs collect in out for the log.
    const bool removed =
        ExecuteCommand(MakeCommand(FLAGS_IptablesRestoreBinary, {"-n"}, kTemporaryChainRemoval), &out) == 0 &&
        ExecuteCommand(MakeCommand(FLAGS_Ip6tablesRestoreBinary, {"-n"}, kTemporaryChainRemoval), &out) == 0;
    if (removed) return;
    VLOG(2) << "Unable to remove the temporary chains in one restore: " << out;
  }
  // A temporary chain may stay (still referenced): the learning read's copy, which leaves them
  // out, is then no longer the table to put back.
  learned_save_v4_.clear();
  // Fallback: every flush runs before any delete, across both families, because a chain must be
  // empty before -X removes it; failures are only logged at verbose level.
  const struct {
    const char* tool;
    const char* option;
    const char* failure;
  } steps[] = {
      {"iptables", "-F", "Unable to flush chain "},
      {"ip6tables", "-F", "Unable to flush chain "},
      {"iptables", "-X", "Unable to delete chain "},
      {"ip6tables", "-X", "Unable to delete chain "},
  };
  for (const auto& step : steps) {
    for (const char* chain : {kQuorvalisTempInputChain, kQuorvalisTempOutputChain}) {
      std::string out;
      if (ExecuteCommand(MakeCommand(step.tool, {"-t", "filter", step.option, chain}), &out) != 0) {
        VLOG(2) << step.failure << chain;
      }
    }
  }
}

void IPTablesContext::FlushOtherTables() {
  // Used before a whole filter table is restored: each table in kOtherTables, here raw, is flushed
  // for IPv4 and then IPv6, a failure logged but not returned.
  for (const char* table : kOtherTables) {
    for (const bool ipv6 : {false, true}) {
      VLOG(2) << (ipv6 ? "Flushing v6 table: " : "Flushing v4 table: ") << table;
      std::string out;
      if (ExecuteCommand(MakeCommand(ipv6 ? "ip6tables" : "iptables", {"-t", table, "-F"}),
                         &out) != 0) {
        LOG(ERROR) << "Unable to flush table " << table;
      }
    }
  }
}

void IPTablesContext::FlushQuorvalisChains() {
  // Empties the four own chains in both families; a chain that does not exist only fails at
  // verbose level.
  for (const char* tool : {"iptables", "ip6tables"}) {
    for (const char* chain : {kQuorvalisInputChain, kQuorvalisOutputChain,
                              kQuorvalisGoldenInputChain, kQuorvalisGoldenOutputChain}) {
      std::string out;
      if (ExecuteCommand(MakeCommand(tool, {"-t", "filter", "-F", chain}), &out) != 0) {
        VLOG(2) << "Unable to flush chain " << chain << " error:" << out;
      }
    }
  }
}

bool IPTablesContext::IsAgentIpsetName(const std::string& name) {
  // Agent names are "qz_" followed by 28 lowercase hex digits, 31 characters in all, or one of the
  // two swap set names; uppercase hex or 27 digits do not count.
  if (name == kIpsetSwapV4 || name == kIpsetSwapV6) {
    return true;
  }
  const auto lower_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  return name.size() == 3 + 28 && name.rfind("qz_", 0) == 0 &&
         std::all_of(name.begin() + 3, name.end(), lower_hex);
}

bool IPTablesContext::CleanupOldIpset(const AddressSetMap& host_sets,
                                      const std::set<std::string>& in_use) const {
  // Only the agent's own sets, destroyed without a flush: another program's set is never
  // touched, and a set still referenced somewhere makes the destroy fail and stays whole.
  std::string out;
  size_t count = 0;
  for (const auto& [name, set] : host_sets) {
    // A set is destroyed only when neither a live rule nor the configuration uses it and its name
    // is an agent name.
    if (in_use.count(name) != 0 || !IsAgentIpsetName(name)) {
      continue;
    }
    VLOG(3) << "Cleaning up set: " << name;
    out += "destroy " + name + "\n";
    ++count;
  }
  // The file is written even with no destroy lines; the tool runs only when count is above zero.
  if (!WriteWorkingFile(FLAGS_TemporaryIpset, out)) {
    return false;
  }
  if (count == 0) {
    return true;
  }
  VLOG(3) << "Total of " << count << " ipset need to be cleaned";
  if (!Run(MakeCommand(FLAGS_IpsetRestoreBinary, {}, FLAGS_TemporaryIpset),
           "Unable to restore ipset to the system")) {
    return false;
  }
  VLOG(3) << "Successfully cleaned up ipset, command: " << FLAGS_IpsetRestoreBinary;
  return true;
}

bool IPTablesContext::ExecutableExists(const std::string& name) {
  // Runs the tool with --help and run_in_test_mode set; any nonzero result counts as absent and is
  // logged.
  Command probe = MakeCommand(name, {"--help"});
  probe.run_in_test_mode = true;
  std::string out;
  if (ExecuteCommand(probe, &out) != 0) {
    LOG(ERROR) << "Utility missing from the system: " << name;
    return false;
  }
  return true;
}

void DeleteRuleFromTable(const std::string& table, const std::string& rule) {
  // The rule is split into its arguments; nothing reaches a shell.
  std::vector<std::string> args = {"-t", table};
  std::vector<std::string> words;
  utils::SplitStringByChar(rule, &words, ' ');
  for (auto& word : words) {
    if (!word.empty()) args.push_back(std::move(word));
  }
  // Runs for both families; a rule absent from a family makes that run fail, logged at verbose
  // level only.
  for (const bool ipv6 : {false, true}) {
    std::string out;
    if (ExecuteCommand(MakeCommand(ipv6 ? "ip6tables" : "iptables", args), &out) != 0) {
      VLOG(2) << "Unable to delete rule:" << rule << (ipv6 ? " from ip6table: " : " from iptable: ")
              << table << " error:" << out;
    }
  }
}

void DeleteDefaultQuorvalisRules() {
  // The golden and policy jumps from INPUT and OUTPUT; each -D removes at most one matching rule
  // per family.
  for (const char* rule : {"-D INPUT -j QZ_GOLDEN_INPUT", "-D INPUT -j QZ_INPUT",
                           "-D OUTPUT -j QZ_GOLDEN_OUTPUT", "-D OUTPUT -j QZ_OUTPUT"}) {
    DeleteRuleFromTable("filter", rule);
  }
}

bool IPTablesContext::GetHostIpsetNames(std::set<std::string>* names) {
  // names is cleared first, so a failed listing leaves it empty.
  names->clear();
  std::string out;
  // "ipset list -n" prints one set name per line; blank lines are dropped after trimming.
  if (ExecuteCommand(MakeCommand(FLAGS_IpsetListBinary, {"-n"}), &out) != 0) {
    LOG(ERROR) << "Unable to list the ipsets of the system";
    LOG(ERROR) << out;
    return false;
  }
  std::vector<std::string> lines;
  utils::SplitStringByChar(out, &lines, '\n');
  for (const auto& line : lines) {
    const std::string name = Trim(line);
    if (!name.empty()) names->insert(name);
  }
  return true;
}

// ---- Read-back ----

bool LineMatch::matched(int group) const {
  // A group counts as matched only when it is below size() and its start offset is not kUnset, so
  // a negative or too large group reads as unmatched.
  return group >= 0 && static_cast<size_t>(group) < size() && offsets[2 * group] != kUnset;
}

std::string LineMatch::str(int group) const {
  // An unset group and a group that matched empty text both give ""; matched tells them apart.
  if (!matched(group)) {
    return "";
  }
  const size_t start = offsets[2 * group];
  return std::string(line.substr(start, offsets[2 * group + 1] - start));
}

void IPTablesContext::GetCaptureGroup(const LineMatch& match, int group, std::string* out) {
  *out = match.str(group);
}

// The built-in, own, golden and temporary chains map to a direction; every other chain is INVALID.
Direction IPTablesContext::GetDirectionFromChain(const std::string& chain) {
  if (chain == kDefaultInputChain || chain == kQuorvalisInputChain ||
      chain == kQuorvalisGoldenInputChain || chain == kQuorvalisTempInputChain) {
    return Direction::INGRESS;
  }
  if (chain == kDefaultOutputChain || chain == kQuorvalisOutputChain ||
      chain == kQuorvalisGoldenOutputChain || chain == kQuorvalisTempOutputChain) {
    return Direction::EGRESS;
  }
  return Direction::INVALID;
}

// Example: "[0:0] -A INPUT_direct -j ACCEPT" has chain INPUT_direct, hence INVALID; a line the
// pattern refuses is INVALID too.
Direction IPTablesContext::GetDirectionFromString(const std::string& line) {
  // The chain as parsed, not a substring: "-A INPUT_direct" is no ingress rule.
  LineMatch match;
  if (!FullMatch(line, kRuleChainRegexStr, &match)) {
    return Direction::INVALID;
  }
  return GetDirectionFromChain(match.str(kChainNameGroup));
}

// Used when the full rule pattern refuses a line, so that its chain can still be found.
bool IPTablesContext::ParseRuleForChainName(const std::string& line, std::string* chain) {
  LineMatch match;
  if (!FullMatch(line, kRuleChainRegexStr, &match)) {
    LOG(ERROR) << "Unable to regex parse the iptables rule for chain: " << line;
    return false;
  }
  GetCaptureGroup(match, kChainNameGroup, chain);
  return true;
}

// Fills the rule from the line's groups; a line the full rule pattern refuses returns false with
// the rule untouched.
bool IPTablesContext::ParseRuleFromIPTableString(bool ipv6, const std::string& line,
                                                 FirewallRule* rule, std::string* chain) {
  LineMatch match;
  if (!FullMatch(line, kRuleRegexStr, &match)) {
    LOG(ERROR) << "Unable to regex parse the iptables rule: " << line;
    return false;
  }
  std::string text;
  // Counters are set only when the line carries them; otherwise the rule keeps its own.
  GetCaptureGroup(match, rule_group::kPkts, &text);
  if (!text.empty()) rule->total_pkts = utils::StringToNumber<unsigned long>(text);
  GetCaptureGroup(match, rule_group::kBytes, &text);
  if (!text.empty()) rule->total_bytes = utils::StringToNumber<unsigned long>(text);
  GetCaptureGroup(match, rule_group::kChain, chain);
  MatchSet& m = rule->match_set;
  m.direction = GetDirectionFromChain(*chain);
  // The interface group follows the chain's direction: -i for ingress chains, -o for egress
  // chains, none for any other chain.
  if (m.direction == Direction::INGRESS) {
    GetCaptureGroup(match, rule_group::kIngressInterface, &rule->interface_name);
  } else if (m.direction == Direction::EGRESS) {
    GetCaptureGroup(match, rule_group::kEgressInterface, &rule->interface_name);
  } else {
    rule->interface_name.clear();
  }
  GetCaptureGroup(match, rule_group::kProtocol, &text);
  // Protocol: none gives 0; a database name or alias gives its number; the two mobility header
  // names give 135; anything else is read as digits, so "-p 47" gives 47.
  if (text.empty()) {
    m.ip_protocol = 0;
  } else {
    if (ProtocolNames::Get().Number(text, &m.ip_protocol)) {
      // Found in the database.
    } else if (text == kProtocolMHName || text == "mobility-header") {
      m.ip_protocol = kProtocolMH;
    } else {
      LOG(WARNING) << "Unable to get protocol number for protocol: " << text;
      m.ip_protocol = utils::StringToNumber<unsigned int>(text);
    }
  }
  GetCaptureGroup(match, rule_group::kSrcSet, &m.src_set_id);
  GetCaptureGroup(match, rule_group::kDstSet, &m.dst_set_id);
  GetCaptureGroup(match, rule_group::kSrcPorts, &text);
  if (!text.empty()) ParsePortListFromString(text, &m.src_ports, ':');
  GetCaptureGroup(match, rule_group::kDstPorts, &text);
  if (!text.empty()) ParsePortListFromString(text, &m.dst_ports, ':');
  // The family comes from which save was read, not from the line.
  m.family = ipv6 ? IpAddressFamily::IPv6 : IpAddressFamily::IPv4;
  GetCaptureGroup(match, rule_group::kStates, &text);
  // The states text is split on commas, e.g. "RELATED,ESTABLISHED" into two states.
  if (!text.empty()) utils::SplitStringByChar(text, &rule->states, ',');
  // As printed: each quote and backslash of the comment behind a backslash.
  GetCaptureGroup(match, rule_group::kComment, &text);
  rule->comment.clear();
  // Example: the printed text a \"b\" c becomes a "b" c; a backslash at the very end is kept.
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) ++i;
    rule->comment += text[i];
  }
  // The target group gives the action, e.g. ACCEPT, DROP or a chain that is jumped to.
  GetCaptureGroup(match, rule_group::kTarget, &rule->action);
  return true;
}

bool IPTablesContext::IsSelfGeneratedRule(const FirewallRule& rule) const {
  for (const auto& internal : internal_rules_) {
    if (internal.StringAndFamilyEqual(rule)) {
      return true;
    }
  }
  VLOG(4) << "This rule is not generated rule: " << rule.string_rep;
  return false;
}

bool IPTablesContext::IsGoldenRule(const FirewallRule& rule) const {
  // A live rule equal to a golden rule counts as golden, not as policy.
  for (const auto& golden : golden_rules_) {
    if (golden.StringAndFamilyEqual(rule)) {
      return true;
    }
  }
  return false;
}

bool IPTablesContext::IsQuorvalisChain(const std::string& chain) {
  return chain == kQuorvalisInputChain || chain == kQuorvalisOutputChain ||
         chain == kQuorvalisGoldenInputChain || chain == kQuorvalisGoldenOutputChain;
}

// Adds INPUT and OUTPUT to the four own chains; in own-chains mode only these chains' policy lines
// are read.
bool IPTablesContext::IsInternalChain(const std::string& chain) {
  return chain == kDefaultInputChain || chain == kDefaultOutputChain || IsQuorvalisChain(chain);
}

// A rule of INPUT or OUTPUT belongs to the agent when its target is one of the four own chains, a
// rule elsewhere when its chain is one of them; a line the pattern refuses does not.
bool IPTablesContext::IsQuorvalisRule(const std::string& line) {
  LineMatch match;
  if (!FullMatch(line, kRuleRegexStr, &match)) {
    VLOG(1) << "Unable to regex parse the iptables rule: " << line;
    return false;
  }
  const std::string chain = match.str(rule_group::kChain);
  if (chain == kDefaultInputChain || chain == kDefaultOutputChain) {
    std::string target;
    GetCaptureGroup(match, rule_group::kTarget, &target);
    return IsQuorvalisChain(target);
  }
  return IsQuorvalisChain(chain);
}

bool IPTablesContext::QueryIptablesAndPopulateRules(bool ipv6, std::vector<FirewallRule>* rules,
                                                    std::vector<StringRepRule>* string_rules,
                                                    FirewallRuleStats* ingress_stats,
                                                    FirewallRuleStats* egress_stats,
                                                    std::set<std::string>* used_sets) {
  // Streams the save into the parser line by line instead of taking the whole output first.
  LinuxCommandExecuter executer(
      MakeCommand(ipv6 ? FLAGS_Ip6tablesSaveBinary : FLAGS_IptablesSaveBinary));
  if (!executer.Execute()) {
    LOG(ERROR) << "Failed to query " << FamilyTableName(ipv6);
    return false;
  }
  const SavedLines next_raw = [&executer](std::string* raw) { return executer.ReadLine(raw) == 1; };
  const bool parsed = ParseSavedFilterTable(ipv6, next_raw, rules, string_rules, ingress_stats,
                                            egress_stats, used_sets);
  // The command is drained and its status checked even when parsing failed, and both must succeed.
  if (!EndedWell(&executer)) {
    LOG(ERROR) << "Failed to query " << FamilyTableName(ipv6);
    return false;
  }
  return parsed;
}

bool IPTablesContext::ParseSavedFilterTable(bool ipv6, const SavedLines& next_raw,
                                            std::vector<FirewallRule>* rules,
                                            std::vector<StringRepRule>* string_rules,
                                            FirewallRuleStats* ingress_stats,
                                            FirewallRuleStats* egress_stats,
                                            std::set<std::string>* used_sets) {
  // own_only: only the agent's chains and rules are checked, and other rules of the host are
  // skipped instead of failing the read.
  const bool own_only = GetControlQrvRulesOnlyFlag();
  const IpAddressFamily family = ipv6 ? IpAddressFamily::IPv6 : IpAddressFamily::IPv4;
  bool found_golden_input = false, found_input = false;
  bool found_golden_output = false, found_output = false;
  std::string input_policy, output_policy;
  // In own-chains mode these check that INPUT and OUTPUT begin with the golden jump and then the
  // policy jump.
  JumpOrder input_order = {kDefaultInputChain,
                           kDefaultQZGoldenInputRule,
                           kDefaultQZInputRule,
                           "Preserve rule flag set but QZ Golden Input Rule not in order",
                           "Preserve rule flag set but QZ Input Rule not in order"};
  JumpOrder output_order = {kDefaultOutputChain,
                            kDefaultQZGoldenOutputRule,
                            kDefaultQZOutputRule,
                            "Preserve rule flag set but QZ Golden Output Rule not in order",
                            "Preserve rule flag set but QZ Output Rule not in order"};
  // Rules found live are sorted into internal, golden and policy rules; the first two kinds are
  // compared with the expected ones at the end.
  std::vector<FirewallRule> internal_found;
  std::vector<FirewallRule> golden_found;
  FilterSection section{next_raw};
  std::string line;
  LineMatch match;
  while (section.Next(&line)) {
    // Chain lines: INPUT and OUTPUT give the policies and their counters, and own chains count as
    // present when declared with "-".
    if (line[0] == ':' && FullMatch(line, kPolicyRegexStr, &match)) {
      const std::string chain = match.str(1);
      const std::string policy = match.str(3);
      if (GetControlQrvRulesOnlyFlag() && !IsInternalChain(chain)) {
        VLOG(4) << "Control qrv rules only flag set, ignore non-quorvalis Chain:" << chain;
        continue;
      }
      // Counters are added, not set: one read passes the same stats for both families, so ":INPUT
      // DROP [10:800]" in IPv4 and ":INPUT DROP [2:160]" in IPv6 add 12 packets and 960 bytes.
      const auto add_counts = [&](FirewallRuleStats* stats) {
        if (match.matched(5)) stats->pkt_count += utils::StringToNumber<unsigned long>(match.str(5));
        if (match.matched(6)) stats->byte_count += utils::StringToNumber<unsigned long>(match.str(6));
      };
      if (chain == kDefaultInputChain) {
        input_policy = policy;
        add_counts(ingress_stats);
        if (GetControlQrvRulesOnlyFlag()) {
          input_order.expect_golden = true;
          VLOG(4) << "check_golden_input_rule_order set to true";
        }
      } else if (chain == kDefaultOutputChain) {
        output_policy = policy;
        add_counts(egress_stats);
        if (GetControlQrvRulesOnlyFlag()) {
          output_order.expect_golden = true;
          VLOG(4) << "check_golden_output_rule_order set to true";
        }
      } else if (policy == "-") {
        if (chain == kQuorvalisInputChain) found_input = true;
        if (chain == kQuorvalisOutputChain) found_output = true;
        if (chain == kQuorvalisGoldenInputChain) found_golden_input = true;
        if (chain == kQuorvalisGoldenOutputChain) found_golden_output = true;
      }
      continue;
    }
    // A line matching neither form is logged and skipped.
    if (!FullMatch(line, kRuleStatsRegexStr, &match)) {
      LOG(ERROR) << "iptables returned unrecognized line " << line;
      continue;
    }
    // a keeps the rule text without counters and the counters; b is the full parse, used for the
    // sets in use and for the own-chains filter.
    FirewallRule a;
    a.string_rep = match.str(kStatsRuleGroup);
    VLOG(4) << "Current rule string_rep: " << a.string_rep;
    if (match.matched(2)) a.total_pkts = utils::StringToNumber<unsigned long>(match.str(2));
    if (match.matched(3)) a.total_bytes = utils::StringToNumber<unsigned long>(match.str(3));
    FirewallRule b;
    std::string chain;
    const bool parsed = ParseRuleFromIPTableString(ipv6, line, &b, &chain);
    // Outside own-chains mode an unparsable rule fails the whole read; in that mode the line goes
    // on only if its chain can still be found.
    if (!parsed && !own_only) {
      LOG(ERROR) << "Unable to parse a rule by QZ agent, regex failed";
      return false;
    }
    if (!parsed) {
      VLOG(4) << "Rule is not parsable, try to get chain name";
      if (!ParseRuleForChainName(line, &chain)) {
        VLOG(4) << "Cannot get chain name, give up!";
        continue;
      }
    } else {
      // Sets named by live rules are recorded so that CleanupOldIpset leaves them.
      if (!b.match_set.src_set_id.empty()) used_sets->insert(b.match_set.src_set_id);
      if (!b.match_set.dst_set_id.empty()) used_sets->insert(b.match_set.dst_set_id);
      b.string_rep = a.string_rep;
      VLOG(4) << "String rep after parsed: " << b.string_rep;
    }
    if (own_only) {
      VLOG(4) << "Checking the chain name: " << chain;
      // Only rules of INPUT and OUTPUT are checked, and only once the chain's policy line set the
      // expectation.
      for (JumpOrder* order : {&input_order, &output_order}) {
        if (chain == order->chain && !order->Check(a.string_rep)) {
          return false;
        }
      }
      b.match_set.family = family;
      // In own-chains mode only parsed rules that are internal or sit in an own chain go on.
      if (!parsed || (!IsSelfGeneratedRule(b) && !IsQuorvalisChain(chain))) {
        VLOG(4) << "Control Qrv rules only enabled, ignore non-quorvalis rule: " << line;
        continue;
      }
    }
    a.match_set.family = family;
    a.match_set.direction = GetDirectionFromChain(chain);
    // Internal first, then golden; anything else is a policy rule, kept with its full line and
    // family.
    if (IsSelfGeneratedRule(a)) {
      VLOG(2) << "Detected self generated rule: " << line;
      internal_found.push_back(std::move(a));
    } else if (IsGoldenRule(a)) {
      VLOG(2) << "Detected golden rule: " << line;
      golden_found.push_back(std::move(a));
    } else {
      string_rules->push_back({line, family});
      rules->push_back(std::move(a));
    }
  }
  const char* output_name = FamilyOutputName(ipv6);
  VLOG(2) << "Finished parsing " << output_name;
  bool ok = true;
  // Every check runs and logs, so one read reports all mismatches; ok is false if any failed.
  if (!found_golden_input || !found_input) {
    LOG(ERROR) << "Unable to find QZ_INPUT/QZ_GOLDEN_INPUT chain in " << output_name;
    ok = false;
  }
  if (!found_golden_output || !found_output) {
    LOG(ERROR) << "Unable to find QZ_OUTPUT/QZ_GOLDEN_OUTPUT chain in " << output_name;
    ok = false;
  }
  // The built-in policy must equal the catch-all action; a table with no INPUT line leaves
  // input_policy empty.
  if (input_policy != catch_all_ingress_.action) {
    LOG(ERROR) << "INPUT catch-all not matching with policy config: " << input_policy << " vs. "
               << catch_all_ingress_.action;
    ok = false;
  }
  if (output_policy != catch_all_egress_.action) {
    LOG(ERROR) << "OUTPUT catch-all not matching with policy config: " << output_policy
               << " vs. " << catch_all_egress_.action;
    ok = false;
  }
  const struct {
    const std::vector<FirewallRule>& found;
    const std::vector<FirewallRule>& expected;
    const char* kind;
  } checks[] = {{internal_found, internal_rules_, "internal"},
                {golden_found, golden_rules_, "golden"}};
  // Found internal and golden rules are compared with the expected ones, once per direction.
  for (const auto& check : checks) {
    if (!CompareRuleVectors(check.found, check.expected, family, Direction::INGRESS, false, true,
                            false, false) ||
        !CompareRuleVectors(check.found, check.expected, family, Direction::EGRESS, false, true,
                            false, false)) {
      LOG(ERROR) << "Unable to validate self-generated rule in " << output_name;
      VLOG(3) << "Target " << check.kind << " rules:";
      DumpRuleVector(check.found);
      VLOG(3) << "Generated " << check.kind << " rules:";
      DumpRuleVector(check.expected);
      ok = false;
    }
  }
  return ok;
}

// ---- Rule texts through the temporary chains ----

bool IPTablesContext::QueryTempIptablesAndParse(std::vector<FirewallRule>* rules, bool ipv6) {
  LinuxCommandExecuter executer(
      MakeCommand(ipv6 ? FLAGS_Ip6tablesSaveTmpBinary : FLAGS_IptablesSaveTmpBinary));
  if (!executer.Execute()) {
    LOG(ERROR) << "Failed to query " << FamilyTableName(ipv6);
    return false;
  }
  // The rules still to learn, by their compared fields, in vector order: a learned line finds
  // its rule without a scan, and equal rules take the printed lines in table order.
  const IpAddressFamily family = ipv6 ? IpAddressFamily::IPv6 : IpAddressFamily::IPv4;
  // Each key holds the indexes of waiting rules with that key, in rule order: two equal rules at 3
  // and 7 take the first and the second matching line.
  std::unordered_map<std::string, std::deque<size_t>> waiting;
  for (size_t i = 0; i < rules->size(); ++i) {
    const FirewallRule& rule = (*rules)[i];
    // Only rules of this family with no text yet wait.
    if (rule.string_rep.empty() && rule.match_set.family == family) {
      waiting[LearnKey(rule)].push_back(i);
    }
  }
  // The IPv4 save is kept without the temporary chains, which go next: when it is the save the
  // staging takes to put back, that save need not run again.
  std::string* const kept = ipv6 ? nullptr : &learned_save_v4_;
  // IPv6 keeps nothing; the IPv4 copy starts empty for each read.
  if (kept != nullptr) kept->clear();
  // Every raw line read through the section is appended except temporary-chain lines; lines after
  // COMMIT are read by EndedWell, not here, and are not kept.
  const SavedLines next_raw = [&executer, kept](std::string* raw) {
    if (executer.ReadLine(raw) != 1) return false;
    if (kept != nullptr && !IsTemporaryChainLine(*raw)) *kept += *raw;
    return true;
  };
  FilterSection section{next_raw};
  std::string line;
  LineMatch match;
  while (section.Next(&line)) {
    if (line[0] == ':' && FullMatch(line, kPolicyRegexStr, &match)) {
      const std::string chain = match.str(1);
      // The host's FORWARD policy for this family, used later for the staged file.
      if (chain == "FORWARD") {
        (ipv6 ? forward_policy_v6_ : forward_policy_v4_) = match.str(3);
      }
      if (match.str(3) == "-" && chain == kQuorvalisTempInputChain) {
        VLOG(2) << "Found TEMP_QZ_INPUT chain";
      } else if (match.str(3) == "-" && chain == kQuorvalisTempOutputChain) {
        VLOG(2) << "Found TEMP_QZ_OUTPUT chain";
      }
      continue;
    }
    if (FullMatch(line, kRuleStatsRegexStr, &match)) {
      // Only texts starting with the temporary chain prefix go on to the full parse, which also
      // checks the exact chain.
      const std::string text = match.str(kStatsRuleGroup);
      // Lines of other chains need no parse; the chain name is checked by the parse below.
      if (text.rfind("-A QZ_TEMP_", 0) != 0) {
        continue;
      }
      VLOG(2) << "String rep: \"" << text << "\"";
      FirewallRule parsed;
      std::string chain;
      // Only a line that parses fully and belongs to a temporary chain gives a text: its learning
      // key finds the first rule still waiting with the same fields, which takes the printed text,
      // and a line with no waiting rule is ignored.
      if (ParseRuleFromIPTableString(ipv6, line, &parsed, &chain) &&
          (chain == kQuorvalisTempInputChain || chain == kQuorvalisTempOutputChain)) {
        VLOG(2) << "Found a QZ temporary rule, updating string rep";
        parsed.string_rep = text;
        parsed.Dump();
        auto it = waiting.find(LearnKey(parsed));
        if (it != waiting.end() && !it->second.empty()) {
          FirewallRule& rule = (*rules)[it->second.front()];
          VLOG(3) << "Updating rule id #" << rule.id << " string rep to: " << text;
          rule.string_rep = text;
          it->second.pop_front();
        }
      } else {
        VLOG(2) << "Unable to recognize this rule, chain_name: "
                << (chain.empty() ? "empty" : chain);
      }
      continue;
    }
    VLOG(2) << "iptables returned unrecognized line " << line;
  }
  VLOG(2) << "Finished parsing temporary " << FamilyOutputName(ipv6);
  // The IPv4 copy is kept only when the save ended with status 0.
  const bool ended = EndedWell(&executer);
  if (kept != nullptr && !ended) kept->clear();
  return ended;
}

bool IPTablesContext::PopulateStringRepRules(std::vector<FirewallRule>* rules,
                                             std::vector<std::string>* lines_v4,
                                             std::vector<std::string>* lines_v6, bool golden) {
  // Every set the rules name must exist before the temporary rules can be loaded.
  if (!LoadIpsets(golden ? golden_address_sets_ : address_sets_, FLAGS_TemporaryIpset, false)) {
    return false;
  }
  // Texts learned before for the same rendered line need no temporary chains.
  const auto cache_key = [](const FirewallRule& rule, const std::string& line) {
    return std::to_string(ToNumber(rule.match_set.family)) + line;
  };
  // rendered[i] holds the temporary-chain line of each rule that had no text; it stays empty for a
  // rule that had a text or cannot be rendered.
  std::vector<std::string> rendered(rules->size());
  for (size_t i = 0; i < rules->size(); ++i) {
    FirewallRule& rule = (*rules)[i];
    // A rule that cannot be rendered is left without a text; EnqueueRule below then fails on it
    // and the whole call fails.
    if (!rule.string_rep.empty() ||
        !ConstructCommand(rule, kQuorvalisTempInputChain, kQuorvalisTempOutputChain,
                          &rendered[i])) {
      continue;
    }
    // The learned cache serves policy rules only, keyed by family number and rendered line.
    if (!golden) {
      auto it = learned_texts_.find(cache_key(rule, rendered[i]));
      if (it != learned_texts_.end()) rule.string_rep = it->second;
    }
  }
  // A re-apply renders nothing (every rule has its text): the texts learned stay.
  const bool rendered_any =
      std::any_of(rendered.begin(), rendered.end(), [](const auto& line) { return !line.empty(); });
  // On success, for policy rules the cache is rebuilt from the rules rendered in this run alone;
  // then every text is renamed from the temporary chains to the target chains.
  const auto finish = [&]() {
    if (!golden && rendered_any) {
      std::unordered_map<std::string, std::string> learned;
      for (size_t i = 0; i < rules->size(); ++i) {
        if (!rendered[i].empty()) {
          learned.emplace(cache_key((*rules)[i], rendered[i]), (*rules)[i].string_rep);
        }
      }
      learned_texts_ = std::move(learned);
    }
    ReplaceStringRules(rules, golden);
  };
  // When the cache gave every rule its text, no temporary chain is loaded.
  if (CheckRuleStringPopulated(*rules)) {
    VLOG(2) << "All rules have already been populated with string rep";
    finish();
    return true;
  }
  VLOG(2) << "Enqueuing all firewall rules to iptables strings";
  // The output lists are overwritten with the temporary-chain lines of the rules still without a
  // text; StageNewRules renders its own lists afterwards.
  lines_v4->clear();
  lines_v6->clear();
  for (const auto& rule : *rules) {
    if (rule.string_rep.empty() &&
        !EnqueueRule(rule, kQuorvalisTempInputChain, kQuorvalisTempOutputChain, lines_v4,
                     lines_v6)) {
      LOG(ERROR) << "Unable to convert firewall rules to iptables rules";
      return false;
    }
  }
  // The temporary files declare both temporary chains, write "-" for the INPUT and OUTPUT policies
  // so neither is declared, and add no jumps and no golden rules.
  if (!WriteIptablesFile(FLAGS_TemporaryIptables, *lines_v4, {}, kQuorvalisTempInputChain, "-",
                         kQuorvalisTempOutputChain, "-", false, false)) {
    LOG(ERROR) << "Unable to write iptables v4 rules to temp file: " << FLAGS_TemporaryIptables;
    return false;
  }
  if (!WriteIptablesFile(FLAGS_TemporaryIp6tables, *lines_v6, {}, kQuorvalisTempInputChain, "-",
                         kQuorvalisTempOutputChain, "-", false, false)) {
    LOG(ERROR) << "Unable to write iptables v6 rules to temp file: " << FLAGS_TemporaryIp6tables;
    return false;
  }
  // Both files are tested before anything is loaded.
  if (!Run(MakeCommand(FLAGS_IptablesRestoreBinary, {"--test"}, FLAGS_TemporaryIptables),
           "iptables file format is invalid: " + FLAGS_TemporaryIptables)) {
    return false;
  }
  const Command test6 = MakeCommand(FLAGS_Ip6tablesRestoreBinary, {"--test"}, FLAGS_TemporaryIp6tables);
  if (!Run(test6, "ip6tables file format is invalid: " + test6.ToString())) {
    return false;
  }
  // No flush first: the files declare both chains, and a declared chain that an earlier run
  // left is emptied by the load.
  const Command load4 = MakeCommand(FLAGS_IptablesRestoreBinary, {"-n"}, FLAGS_TemporaryIptables);
  const Command load6 = MakeCommand(FLAGS_Ip6tablesRestoreBinary, {"-n"}, FLAGS_TemporaryIp6tables);
  VLOG(2) << "Committing command for v4: " << load4.ToString();
  // IPv6 is loaded only when IPv4 was.
  bool loaded = Run(load4, "Unable to restore the ip[6]tables from temorary files");
  if (loaded) {
    VLOG(2) << "Committing command for v6: " << load6.ToString();
    loaded = Run(load6, "Unable to restore the ip[6]tables from temorary files");
  }
  // From here every failure removes the temporary chains before returning.
  if (!loaded) {
    FlushTemporaryChains();
    return false;
  }
  // IPv4 is read before IPv6; the IPv4 read also keeps the save and the FORWARD policy for
  // staging.
  if (!QueryTempIptablesAndParse(rules, false) || !QueryTempIptablesAndParse(rules, true)) {
    LOG(ERROR) << "Unable to populate firewall rule's string";
    FlushTemporaryChains();
    return false;
  }
  // A rule still without a text means no printed line matched its fields.
  if (!CheckRuleStringPopulated(*rules)) {
    LOG(ERROR) << "Some rules cannot be programmed into iptables string";
    FlushTemporaryChains();
    return false;
  }
  // The texts are taken and renamed before the temporary chains go.
  finish();
  FlushTemporaryChains();
  return true;
}

// ---- Staging and commit ----

void IPTablesContext::AddDefaultQZRulesToDelete(bool ipv6, const FirewallRule& rule) {
  // Only the four jumps into own chains are queued, in the order read.
  const std::string& text = rule.string_rep;
  if (text == kDefaultQZInputRule || text == kDefaultQZOutputRule ||
      text == kDefaultQZGoldenInputRule || text == kDefaultQZGoldenOutputRule) {
    (ipv6 ? delete_lines_v6_ : delete_lines_v4_).push_back(text);
  }
}

// This family's queue is emptied first, so a failed save leaves no deletes.
void IPTablesContext::GetDefaultDeleteVector(bool ipv6) {
  (ipv6 ? delete_lines_v6_ : delete_lines_v4_).clear();
  LinuxCommandExecuter executer(
      MakeCommand(ipv6 ? FLAGS_Ip6tablesSaveBinary : FLAGS_IptablesSaveBinary));
  if (!executer.Execute()) {
    LOG(ERROR) << "Failed to query " << FamilyTableName(ipv6);
    return;
  }
  std::string raw;
  LineMatch match;
  while (executer.ReadLine(&raw) == 1) {
    const std::string line = Trim(raw);
    // Lines of other forms, such as chain declarations, do not match and are skipped.
    if (!FullMatch(line, kRuleStatsRegexStr, &match)) {
      continue;
    }
    // Only jump lines of INPUT and OUTPUT can be deleted; others need no parse.
    const std::string text = match.str(kStatsRuleGroup);
    if (text.rfind("-A INPUT ", 0) != 0 && text.rfind("-A OUTPUT ", 0) != 0) {
      continue;
    }
    // In own-chains mode only jumps into own chains qualify.
    if (GetControlQrvRulesOnlyFlag() && !IsQuorvalisRule(line)) {
      continue;
    }
    FirewallRule rule;
    rule.string_rep = text;
    rule.match_set.family = ipv6 ? IpAddressFamily::IPv6 : IpAddressFamily::IPv4;
    rule.match_set.direction = GetDirectionFromString(line);
    // Only a jump equal to an internal rule is queued, so that the staged file deletes it before
    // inserting the jumps again.
    if (IsSelfGeneratedRule(rule)) {
      AddDefaultQZRulesToDelete(ipv6, rule);
    }
  }
}

std::string IPTablesContext::HostForwardPolicy(bool ipv6) {
  // The chain alone: a save of the whole table costs about as much as restoring it.
  std::string listed;
  // "-S FORWARD" prints the chain in command form, beginning with its policy line, e.g. "-P
  // FORWARD DROP".
  if (ExecuteCommand(MakeCommand(ipv6 ? "ip6tables" : "iptables", {"-t", "filter", "-S", "FORWARD"}),
                     &listed) != 0) {
    return "";
  }
  constexpr std::string_view kHead = "-P FORWARD ";
  for (size_t start = 0; start < listed.size();) {
    // A last line without a line feed ends at the size of the text.
    const size_t end = std::min(listed.find('\n', start), listed.size());
    const std::string line = Trim(listed.substr(start, end - start));
    if (line.rfind(kHead, 0) == 0) {
      const std::string policy = line.substr(kHead.size());
      // Example: "-P FORWARD DROP" gives DROP; any other policy, a failed command or no policy
      // line gives "", and then no FORWARD line is written.
      return policy == kAccept || policy == kDrop ? policy : "";
    }
    start = end + 1;
  }
  return "";
}

bool IPTablesContext::StageNewRules() {
  // Values from an earlier staging are cleared so that only this staging's learning read can fill
  // them.
  forward_policy_v4_.clear();
  forward_policy_v6_.clear();
  learned_save_v4_.clear();
  // Learns texts for rules without one; this may fill the FORWARD policies and the IPv4 save as
  // side effects.
  if (!PopulateStringRepRules(&rules_, &policy_lines_v4_, &policy_lines_v6_, false)) {
    LOG(ERROR) << "Failed to populate string rules for policy";
    return false;
  }
  // Golden and policy rules are then rendered into their target chains, now through their learned
  // texts.
  if (!EnqueueAllRules(golden_rules_, kQuorvalisGoldenInputChain, kQuorvalisGoldenOutputChain,
                       &golden_lines_v4_, &golden_lines_v6_)) {
    LOG(ERROR) << "Unable to convert golden rules to iptables rules";
    return false;
  }
  if (!EnqueueAllRules(rules_, kQuorvalisInputChain, kQuorvalisOutputChain, &policy_lines_v4_,
                       &policy_lines_v6_)) {
    LOG(ERROR) << "Unable to convert firewall rules to iptables rules";
    return false;
  }
  const bool own_only = GetControlQrvRulesOnlyFlag();
  std::string forward_v4;
  std::string forward_v6;
  // In own-chains mode the jumps present now are queued for deletion; otherwise the host's FORWARD
  // policy is kept, from the learning read when it ran, else from a short read.
  if (own_only) {
    GetDefaultDeleteVector(false);
    GetDefaultDeleteVector(true);
  } else {
    // The learning reads of this staging have them already, else one short read each.
    forward_v4 = !forward_policy_v4_.empty() ? forward_policy_v4_ : HostForwardPolicy(false);
    forward_v6 = !forward_policy_v6_.empty() ? forward_policy_v6_ : HostForwardPolicy(true);
  }
  // IPv4 first; the IPv6 file is not written if IPv4 fails.
  if (!WriteIptablesFile(FLAGS_StagedIptables, policy_lines_v4_, golden_lines_v4_,
                         kQuorvalisInputChain, catch_all_ingress_.action, kQuorvalisOutputChain,
                         catch_all_egress_.action, true, true, forward_v4) ||
      !WriteIptablesFile(FLAGS_StagedIp6tables, policy_lines_v6_, golden_lines_v6_,
                         kQuorvalisInputChain, catch_all_ingress_.action, kQuorvalisOutputChain,
                         catch_all_egress_.action, true, true, forward_v6)) {
    LOG(ERROR) << "Unable to write rules to staged files";
    return false;
  }
  // Files that the tools tested and loaded last time pass again: a repair of a changed table
  // restores the same files. Nothing is saved to put back either: the IPv4 table such a restore
  // leaves is the committed generation itself.
  saved_v4_path_.clear();
  // Files equal to the last committed ones skip the tests, and saved_v4_path_ stays empty, so a
  // failed IPv6 commit then puts nothing back. An empty committed_v4_, as after a failed commit,
  // always leads to the tests.
  const bool tested = !committed_v4_.empty() && staged_v4_ == committed_v4_ &&
                      staged_v6_ == committed_v6_;
  if (tested) {
    VLOG(2) << "Staged files as last committed, already tested";
    return true;
  }
  const std::vector<std::string> test_args =
      own_only ? std::vector<std::string>{"-n", "--test"} : std::vector<std::string>{"--test"};
  // Both tests and the save only read: they run side by side.
  LinuxCommandExecuter test4(
      MakeCommand(FLAGS_IptablesRestoreBinary, test_args, FLAGS_StagedIptables));
  // The tests use -n in own-chains mode, as the commit does, so each file is tested the way it
  // will be loaded.
  LinuxCommandExecuter test6(
      MakeCommand(FLAGS_Ip6tablesRestoreBinary, test_args, FLAGS_StagedIp6tables));
  // A test that cannot start fails at its finish.
  (void)test4.Execute();
  (void)test6.Execute();
  // The IPv4 table as it is now, to put back should the IPv6 restore fail after IPv4 is live:
  // the learning read of this staging saw it, else it is saved while the tests run.
  std::string saved = std::move(learned_save_v4_);
  // A save from the learning read is used only when that read ran the same command as the save;
  // otherwise, or when there is none, the save runs now, and a failed save leaves nothing to put
  // back.
  if ((saved.empty() || FLAGS_IptablesSaveTmpBinary != FLAGS_IptablesSaveBinary) &&
      ExecuteCommand(MakeCommand(FLAGS_IptablesSaveBinary), &saved) != 0) {
    saved.clear();
  }
  // The save is written beside the IPv4 staged file with ".previous" added, and its path is
  // recorded only after the write succeeds.
  if (!saved.empty() && WriteWorkingFile(FLAGS_StagedIptables + ".previous", saved)) {
    saved_v4_path_ = FLAGS_StagedIptables + ".previous";
  }
  std::string out4;
  std::string out6;
  // Both tests are finished before either is judged, so neither is left running; an IPv4 failure
  // is reported first.
  const bool passed4 = FinishCommand(&test4, &out4) == 0;
  const bool passed6 = FinishCommand(&test6, &out6) == 0;
  if (!passed4) {
    LOG(ERROR) << "iptables file format is invalid: " << FLAGS_StagedIptables;
    LOG(ERROR) << out4;
    return false;
  }
  if (!passed6) {
    LOG(ERROR) << "ip6tables file format is invalid: " << FLAGS_StagedIp6tables;
    LOG(ERROR) << out6;
    return false;
  }
  return true;
}

bool IPTablesContext::LoadIpsets(const AddressSetMap& sets, const std::string& path,
                                 bool with_content) const {
  std::set<std::string> existing;
  // Lists the host's sets, writes the file, and runs the restore only when there is work.
  if (!GetHostIpsetNames(&existing)) {
    return false;
  }
  if (!WriteIpsetFile(path, sets, with_content, existing)) {
    LOG(ERROR) << "Unable to write all the ipset to the file: " << path;
    return false;
  }
  // With content every set is work; without it only absent sets are. Example: sets {a, b}, both
  // present, without content: no restore runs. An empty map never runs the tool.
  const bool work = std::any_of(sets.begin(), sets.end(), [&](const auto& entry) {
    return with_content || existing.count(entry.first) == 0;
  });
  if (!work) {
    return true;
  }
  if (!Run(MakeCommand(FLAGS_IpsetRestoreBinary, {}, path),
           "Unable to restore ipset to the system")) {
    return false;
  }
  VLOG(3) << "Successfully restore ipset file: " << path
          << " with command: " << FLAGS_IpsetRestoreBinary;
  return true;
}

bool IPTablesContext::AddIpsetToSystem(const AddressSetMap& sets, const std::string& path) const {
  // Loads every set with all its members, refilling live sets through the swap set.
  return LoadIpsets(sets, path, true);
}

void IPTablesContext::RestorePreviousV4(const std::string& saved_path) {
  // An empty path means no previous table was saved, or the staged files matched the committed
  // ones.
  if (saved_path.empty()) {
    LOG(ERROR) << "No saved IPv4 table to put back; IPv4 holds the new rules";
    return;
  }
  // --counters restores the saved counters along with the rules.
  if (Run(MakeCommand(FLAGS_IptablesRestoreBinary, {"--counters"}, saved_path),
          "Unable to put the previous IPv4 rules back")) {
    LOG(INFO) << "Previous IPv4 rules are back in place";
  }
}

bool IPTablesContext::Commit() {
  // Cleared first, so a failed commit makes the next staging test its files again.
  committed_v4_.clear();
  committed_v6_.clear();
  // Golden sets first, then policy sets, all before any rule naming them is restored.
  if (!AddIpsetToSystem(golden_address_sets_, FLAGS_TemporaryGoldenIpset)) {
    LOG(ERROR) << "Unable to insert golden address sets to system";
    return false;
  }
  if (!AddIpsetToSystem(address_sets_, FLAGS_TemporaryIpset)) {
    LOG(ERROR) << "Unable to insert policy address sets to system";
    return false;
  }
  const bool own_only = GetControlQrvRulesOnlyFlag();
  const std::vector<std::string> args =
      own_only ? std::vector<std::string>{"-n"} : std::vector<std::string>{};
  const Command commit4 = MakeCommand(FLAGS_IptablesRestoreBinary, args, FLAGS_StagedIptables);
  const Command commit6 = MakeCommand(FLAGS_Ip6tablesRestoreBinary, args, FLAGS_StagedIp6tables);
  // Own-chains mode removes the temporary chains, as a restore with -n keeps the rest of the
  // table; otherwise the raw table is flushed before the whole filter table is replaced.
  if (own_only) {
    FlushTemporaryChains();
  } else {
    FlushOtherTables();
  }
  VLOG(2) << "Committing command for v4: " << commit4.ToString();
  VLOG(2) << "Committing command for v6: " << commit6.ToString();
  // IPv4 first; when IPv6 then fails, the IPv4 table saved at staging is put back.
  if (!Run(commit4, "Failed to commit staged rules.")) {
    return false;
  }
  if (!Run(commit6, "Failed to commit staged rules.")) {
    RestorePreviousV4(saved_v4_path_);
    return false;
  }
  // Recorded only after both restores succeed, for StageNewRules to recognise unchanged files.
  committed_v4_ = staged_v4_;
  committed_v6_ = staged_v6_;
  LOG(INFO) << "Staged rules have been committed";
  return true;
}

// ---- Live state, counters and dumps ----

bool IPTablesContext::GetSystemIpset(AddressSetMap* system_sets) const {
  // Parses "ipset save", which prints each set's create line before its add lines, so an add for a
  // set not registered by a hash:net create line is skipped.
  system_sets->clear();
  VLOG(3) << "Executing command: " << FLAGS_IpsetSaveBinary;
  LinuxCommandExecuter executer(MakeCommand(FLAGS_IpsetSaveBinary));
  if (!executer.Execute()) {
    LOG(ERROR) << "Unable to execute ipset command: " << FLAGS_IpsetSaveBinary;
    return false;
  }
  // Sets of other types (another program's hash:ip may hold 100,000 members) are skipped, said
  // once for each set that was not skipped by the read before.
  std::set<std::string> skipped;
  std::string line;
  LineMatch match;
  while (executer.ReadLine(&line) == 1) {
    VLOG(3) << "Processing ipset line: " << line;
    if (line.rfind("add ", 0) == 0) {
      const size_t end = line.find(' ', 4);
      const std::string name = line.substr(4, end == std::string::npos ? end : end - 4);
      auto it = system_sets->find(name);
      if (it == system_sets->end()) {
        // Logged only the first time a set is skipped in this read, and only if the previous read
        // did not skip it.
        if (skipped.insert(name).second && skipped_ipsets_.count(name) == 0) {
          LOG(INFO) << "Skipping the members of ipset " << name << ": not a hash:net set";
        }
        continue;
      }
      if (!FullMatch(line, kIpsetAddRegexStr, &match)) {
        continue;
      }
      AddressSet& set = it->second;
      const int af = set.family == IpAddressFamily::IPv4 ? AF_INET : AF_INET6;
      uint8_t bytes[IPAddress::kSize] = {0};
      AddressWithPrefix member;
      // A subnet member keeps its printed prefix and a bare address gets the full width, 32 or
      // 128; the address text is converted with inet_pton for the set's family.
      if (match.matched(4) && match.matched(5)) {
        inet_pton(af, match.str(4).c_str(), bytes);
        member.prefix_length = utils::StringToNumber<unsigned int>(match.str(5));
        VLOG(3) << "Adding subnet to ipset name: " << name << "; content: " << match.str(4)
                << "/" << match.str(5);
      } else if (match.matched(6)) {
        inet_pton(af, match.str(6).c_str(), bytes);
        member.prefix_length = set.family == IpAddressFamily::IPv4 ? 32 : 128;
        VLOG(3) << "Adding ip address to ipset name: " << name << "; content: " << match.str(6);
      } else {
        continue;
      }
      member.ip_addr = IPAddress::FromBytes(bytes, af == AF_INET ? 4 : IPAddress::kSize);
      set.subnets.push_back(member);
      continue;
    }
    // Only hash:net sets of family inet or inet6 are registered; a repeated name keeps the first.
    if (FullMatch(line, kIpsetCreateRegexStr, &match) && match.str(2) == kIpsetTypeHashNet) {
      const std::string af = match.str(3);
      if (af != "inet" && af != "inet6") continue;
      AddressSet set;
      set.set_id = match.str(1);
      set.family = af == "inet" ? IpAddressFamily::IPv4 : IpAddressFamily::IPv6;
      if (system_sets->emplace(set.set_id, set).second) {
        VLOG(3) << "Created ipset name: " << set.set_id;
      }
    }
  }
  // The names skipped in this read replace those of the previous one.
  skipped_ipsets_ = std::move(skipped);
  return true;
}

bool IPTablesContext::VerifyAddressSetContent(const AddressSetMap& expected,
                                              AddressSetMap system_sets) const {
  for (const auto& [name, set] : expected) {
    // system_sets is a copy; an expected set absent from it fails at once.
    auto it = system_sets.find(name);
    if (it == system_sets.end()) {
      LOG(ERROR) << "Unable to find the ipset name: " << name;
      return false;
    }
    // Both sides as covers: members that ipset prints without a prefix are full length.
    std::set<AddressWithPrefix> want;
    std::set<AddressWithPrefix> have;
    CopyAndConvertAddrRange(&want, set);
    CopyAndConvertAddrRange(&have, it->second);
    if (!CompareAddressWithPrefixSet(want, have)) {
      LOG(ERROR) << "Content of ipset " << name << " modified";
      return false;
    }
  }
  return true;
}

bool IPTablesContext::CompareAgainstPolicyRules(const std::vector<FirewallRule>& system_rules) const {
  // Each family and direction is compared in turn; the first mismatch fails.
  for (const auto family : {IpAddressFamily::IPv4, IpAddressFamily::IPv6}) {
    for (const auto direction : {Direction::INGRESS, Direction::EGRESS}) {
      if (!CompareRuleVectors(rules_, system_rules, family, direction, true, true, false, false)) {
        return false;
      }
    }
  }
  return true;
}

bool IPTablesContext::UpdatePolicyStatsFromSystem(const std::vector<FirewallRule>& system_rules,
                                                  const FirewallRuleStats& ingress_stats,
                                                  const FirewallRuleStats& egress_stats) {
  // Holds rules_mtx_ while the counters of rules_ and of the catch-all rules change.
  std::lock_guard<std::mutex> lock(rules_mtx_);
  // By rule text and family; a later equal live rule wins.
  std::unordered_map<std::string, const FirewallRule*> live;
  live.reserve(system_rules.size());
  for (const auto& rule : system_rules) {
    // Keyed by family number and text; of two equal live rules the later one wins, and a
    // configured rule with no live twin keeps its counters.
    live[std::to_string(ToNumber(rule.match_set.family)) + rule.string_rep] = &rule;
  }
  for (auto& rule : rules_) {
    auto it = live.find(std::to_string(ToNumber(rule.match_set.family)) + rule.string_rep);
    if (it != live.end()) {
      rule.total_pkts = it->second->total_pkts;
      rule.total_bytes = it->second->total_bytes;
    }
  }
  // The catch-all counters are the built-in chains' policy counters, summed over both families by
  // the read.
  catch_all_ingress_.total_pkts = ingress_stats.pkt_count;
  catch_all_ingress_.total_bytes = ingress_stats.byte_count;
  catch_all_egress_.total_pkts = egress_stats.pkt_count;
  catch_all_egress_.total_bytes = egress_stats.byte_count;
  return true;
}

bool IPTablesContext::GetSystemFirewallState(std::vector<FirewallRule>* system_rules,
                                             bool* deviation,
                                             std::vector<StringRepRule>* string_rules) {
  if (system_rules == nullptr) {
    return false;
  }
  system_rules->clear();
  string_rules->clear();
  *deviation = false;
  FirewallRuleStats ingress;
  FirewallRuleStats egress;
  AddressSetMap system_sets;
  std::set<std::string> used_sets;
  // Failures of detection set deviation; failures of the counters or of the set clean-up do not.
  const auto deviates = [&](const char* error) {
    *deviation = true;
    LOG(ERROR) << error;
    return false;
  };
  // Golden sets are checked like policy sets: a flushed golden set cuts the agent off.
  if (!GetSystemIpset(&system_sets) || !VerifyAddressSetContent(address_sets_, system_sets) ||
      !VerifyAddressSetContent(golden_address_sets_, system_sets)) {
    // Sets are checked before the tables, so a changed set stops the read before any rule is
    // parsed.
    return deviates("Unable to query and parse ipset content");
  }
  // Both families append to the same rules and string rules, and their chain counters add into the
  // same stats.
  if (!QueryIptablesAndPopulateRules(false, system_rules, string_rules, &ingress, &egress,
                                     &used_sets)) {
    return deviates("Unable to query and parse iptables v4");
  }
  if (!QueryIptablesAndPopulateRules(true, system_rules, string_rules, &ingress, &egress,
                                     &used_sets)) {
    return deviates("Unable to query and parse iptables v6");
  }
  if (!CompareAgainstPolicyRules(*system_rules)) {
    return deviates("Current policy not matching expected policy");
  }
  if (!UpdatePolicyStatsFromSystem(*system_rules, ingress, egress)) {
    LOG(ERROR) << "Unable to populate the policy stats";
    return false;
  }
  // Configured sets count as used even when no live rule names them, so only sets unknown to both
  // are destroyed.
  for (const auto& [name, set] : address_sets_) {
    VLOG(3) << "Adding NPC set " << name << " to active_ipset";
    used_sets.insert(name);
  }
  for (const auto& [name, set] : golden_address_sets_) {
    VLOG(3) << "Adding Golden set " << name << " to active_ipset";
    used_sets.insert(name);
  }
  // A failed clean-up is logged and the read still succeeds.
  if (!CleanupOldIpset(system_sets, used_sets)) {
    LOG(ERROR) << "Unable to cleanup old ipset content";
  }
  return true;
}

namespace {

// A command's whole output as read; false only when it could not be started.
bool DumpCommand(const std::string& tool, std::string* text) {
  // Lines are appended as ReadLine gives them until it stops returning 1; the exit status is not
  // checked.
  LinuxCommandExecuter executer(MakeCommand(tool));
  if (!executer.Execute()) {
    return false;
  }
  text->clear();
  std::string line;
  while (executer.ReadLine(&line) == 1) {
    *text += line;
  }
  return true;
}

}  // namespace

// Fills one dump with the whole save of this family's tables, under namespace "default".
bool IPTablesContext::DumpIptablesContent(bool ipv6, FirewallTablesDump* dump) const {
  std::string text;
  if (!DumpCommand(ipv6 ? FLAGS_Ip6tablesDumpAll : FLAGS_IptablesDumpAll, &text)) {
    LOG(ERROR) << "Failed to table the full dump of " << FamilyTableName(ipv6);
    return false;
  }
  VLOG(3) << "Full dump for " << FamilyTableName(ipv6) << "\n" << text;
  dump->family = ipv6 ? IpAddressFamily::IPv6 : IpAddressFamily::IPv4;
  dump->fw_namespace = "default";
  dump->table_content = std::move(text);
  return true;
}

// Fills one dump with the ipset listing, family INVALID, under "ipset_list".
bool IPTablesContext::DumpIpsetContent(FirewallTablesDump* dump) const {
  std::string text;
  if (!DumpCommand(FLAGS_IpsetListBinary, &text)) {
    LOG(ERROR) << "Failed to get ipset list content";
    return false;
  }
  VLOG(3) << "Full dump for ipset list\n" << text;
  dump->family = IpAddressFamily::INVALID;
  dump->fw_namespace = "ipset_list";
  dump->table_content = std::move(text);
  return true;
}

bool IPTablesContext::GetFirewallTablesContent(std::vector<FirewallTablesDump>* dumps) {
  // One scratch dump is filled by each producer in turn and copied into dumps, in the order IPv4,
  // IPv6, set id mapping, set listing.
  FirewallTablesDump scratch;
  const std::function<bool()> producers[] = {
      [&] { return DumpIptablesContent(false, &scratch); },
      [&] { return DumpIptablesContent(true, &scratch); },
      [&] { return DumpIpsetIdMapping(&scratch); },
      [&] { return DumpIpsetContent(&scratch); },
  };
  for (const auto& produce : producers) {
    // The first failing producer stops the rest; the dumps already added stay in place.
    if (!produce()) {
      return false;
    }
    dumps->push_back(scratch);
  }
  return true;
}

}  // namespace enforcement_agent
}  // namespace quorvalis
