/*
 * Fills two process-wide settings records from named variables, by default the process
 * environment. Each record has a table that pairs a field name with a pointer to its member. Fill
 * walks one table in order, builds each variable name with VariableName under a prefix, asks the
 * lookup for it and converts any value found to the member's type. Load runs the global table and
 * then the sensor table, stopping at the first conversion error, and Init points Load at getenv
 * and the two globals.
 */
#include "pkg/config/config.h"

#include <cctype>
#include <cstdlib>
#include <variant>

#include "pkg/log/log.h"
#include "runtime/strconv.h"

namespace qrvtrace::config {

GlobalConfig Global;
SensorConfig Sensor;

namespace {

using deep::runtime::Error;

// ASCII capitals only; any other byte, digits included, counts as a non-capital in VariableName.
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

// Table order is filling order, so a bad value stops Fill before any field listed after it is
// looked up.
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

// Splits on every comma and trims nothing: "a, b" gives {"a", " b"}, and "" gives {""}, so a
// variable that is set but empty yields one empty name, never an empty list.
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
    // An unset variable leaves the member as it was, which is its initializer on a fresh record.
    if (!value) continue;
    const std::string& s = *value;
    Error err;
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
            err = deep::runtime::ParseBool(s, dst);
          } else if constexpr (std::is_same_v<T, int64_t>) {
            type = "int64";
            // Parsed into a temporary, so a negative value refused below leaves the field
            // unchanged.
            int64_t v = 0;
            // With base 0 the prefix picks the base, as the tests show: "0x10" gives 16, "010"
            // gives 8, and "08" is refused.
            err = deep::runtime::ParseInt(s, 0, 64, v);
            if (!err && v < 0 && MustBeNonNegative(f.name)) err = Error::New("must not be negative");
            if (!err) dst = v;
          } else if constexpr (std::is_same_v<T, uint64_t>) {
            type = "uint64";
            err = deep::runtime::ParseUint(s, 0, 64, dst);
          } else {
            type = "[]string";
            dst = SplitCommas(s);
          }
        },
        f.member);
    if (err) {
      return Error::Wrap(err, "assigning " + var + " to " + f.name + ": converting '" + s + "' to type " + type);
    }
  }
  return Error();
}

}  // namespace

std::string VariableName(const std::string& prefix, const std::string& field) {
  std::vector<std::string> words;
  size_t i = 0;
  const size_t n = field.size();
  // Each pass takes at least one character, so the loop always ends.
  while (i < n) {
    size_t j = i;
    while (j < n && !IsUpper(field[j])) ++j;
    // A capital followed by a non-capital begins a Capitalised word; otherwise the whole run of
    // capitals is one word. In "TLSCACertPath" the run swallows the C of Cert, so "ert" becomes a
    // lower-case word on the next pass. In "EndsInX" the final X has nothing after it, so it is a
    // one-letter run.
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
  // A bad sensor value still leaves the sensor fields listed before it already assigned.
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
