#include "pkg/config/config.h"

#include <cctype>
#include <cstdlib>
#include <limits>
#include <variant>

#include "pkg/log/log.h"

namespace qrvtrace::config {

GlobalConfig Global;
SensorConfig Sensor;

namespace {

using deep::runtime::Error;

bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }

// One settable field: its name and where it lives in its record.
template <class Record>
struct Field {
  const char* name;
  std::variant<std::string Record::*, bool Record::*, int64_t Record::*, uint64_t Record::*,
               std::vector<std::string> Record::*>
      member;
};

const Field<GlobalConfig> kGlobalFields[] = {
    {"RunDir", &GlobalConfig::RunDir},
    {"ProfilingListenAddr", &GlobalConfig::ProfilingListenAddr},
};

const Field<SensorConfig> kSensorFields[] = {
    {"DockerContainerDir", &SensorConfig::DockerContainerDir},
    {"OciContainerDir", &SensorConfig::OciContainerDir},
    {"ListenAddr", &SensorConfig::ListenAddr},
    {"UseTLS", &SensorConfig::UseTLS},
    {"TLSCACertPath", &SensorConfig::TLSCACertPath},
    {"TLSServerCertPath", &SensorConfig::TLSServerCertPath},
    {"TLSServerKeyPath", &SensorConfig::TLSServerKeyPath},
    {"CgroupName", &SensorConfig::CgroupName},
    {"DontMountTracing", &SensorConfig::DontMountTracing},
    {"DontMountPerfEvent", &SensorConfig::DontMountPerfEvent},
    {"RingBufferPages", &SensorConfig::RingBufferPages},
    {"ChannelBufferLength", &SensorConfig::ChannelBufferLength},
    {"ProcessInfoCacheSize", &SensorConfig::ProcessInfoCacheSize},
};

// Fields whose value must not be negative: no queue has a negative capacity.
bool MustBeNonNegative(const char* field) { return std::string_view(field) == "ChannelBufferLength"; }

// Reasons are empty on success.
std::string ParseBool(const std::string& s, bool& out) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return out = true, "";
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return out = false, "";
  }
  return "invalid syntax";
}

// Digits after an optional "0x"/"0X" (hexadecimal) or leading "0" (octal) prefix.
std::string ParseMagnitude(std::string_view s, uint64_t limit, uint64_t& out) {
  unsigned base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() > 1 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return "invalid syntax";
  uint64_t v = 0;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (std::isxdigit(static_cast<unsigned char>(c))) {
      d = static_cast<unsigned>(std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
    } else {
      return "invalid syntax";
    }
    if (d >= base) return "invalid syntax";
    if (v > (limit - d) / base) return "value out of range";
    v = v * base + d;
  }
  out = v;
  return "";
}

std::string ParseUint(const std::string& s, uint64_t& out) {
  return ParseMagnitude(s, std::numeric_limits<uint64_t>::max(), out);
}

std::string ParseInt(const std::string& s, int64_t& out) {
  std::string_view v = s;
  bool neg = false;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    neg = v[0] == '-';
    v.remove_prefix(1);
  }
  const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (neg ? 1 : 0);
  uint64_t m = 0;
  std::string why = ParseMagnitude(v, limit, m);
  if (!why.empty()) return why;
  out = neg ? static_cast<int64_t>(0 - m) : static_cast<int64_t>(m);
  return "";
}

std::vector<std::string> SplitCommas(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = s.find(',', start);
    out.push_back(s.substr(start, comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

template <class Record, size_t N>
Error Fill(const char* prefix, const Field<Record> (&fields)[N], const LookupFunc& lookup, Record& r) {
  for (const Field<Record>& f : fields) {
    const std::string var = VariableName(prefix, f.name);
    std::optional<std::string> value = lookup(var);
    if (!value) continue;
    const std::string& s = *value;
    std::string why;
    const char* type = "";
    std::visit(
        [&](auto member) {
          auto& dst = r.*member;
          using T = std::remove_reference_t<decltype(dst)>;
          if constexpr (std::is_same_v<T, std::string>) {
            type = "string";
            dst = s;
          } else if constexpr (std::is_same_v<T, bool>) {
            type = "bool";
            why = ParseBool(s, dst);
          } else if constexpr (std::is_same_v<T, int64_t>) {
            type = "int64";
            int64_t v = 0;
            why = ParseInt(s, v);
            if (why.empty() && v < 0 && MustBeNonNegative(f.name)) why = "must not be negative";
            if (why.empty()) dst = v;
          } else if constexpr (std::is_same_v<T, uint64_t>) {
            type = "uint64";
            why = ParseUint(s, dst);
          } else {
            type = "[]string";
            dst = SplitCommas(s);
          }
        },
        f.member);
    if (!why.empty()) {
      return Error::New("assigning " + var + " to " + f.name + ": converting '" + s + "' to type " +
                        type + ": " + why);
    }
  }
  return Error();
}

}  // namespace

std::string VariableName(const std::string& prefix, const std::string& field) {
  std::vector<std::string> words;
  size_t i = 0;
  const size_t n = field.size();
  while (i < n) {
    size_t j = i;
    while (j < n && !IsUpper(field[j])) ++j;
    if (j == i && n - i > 1 && !IsUpper(field[i + 1])) {
      // One capital and the non-capitals after it.
      j = i + 1;
      while (j < n && !IsUpper(field[j])) ++j;
    } else if (j == i) {
      while (j < n && IsUpper(field[j])) ++j;
    }
    words.push_back(field.substr(i, j - i));
    i = j;
  }
  std::string out = prefix;
  for (const std::string& w : words) out += "_" + w;
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

Error Load(const LookupFunc& lookup, GlobalConfig& global, SensorConfig& sensor) {
  if (Error err = Fill("VESPID77", kGlobalFields, lookup, global)) return err;
  return Fill("VESPID77_SENSOR", kSensorFields, lookup, sensor);
}

void Init() {
  Error err = Load(
      [](const std::string& name) -> std::optional<std::string> {
        const char* v = std::getenv(name.c_str());
        if (v == nullptr) return std::nullopt;
        return std::string(v);
      },
      Global, Sensor);
  if (err) log::Fatal(err.Text());
}

}  // namespace qrvtrace::config
