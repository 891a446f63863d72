// telemetry-expr [--type NAME=TYPE]... [--value NAME=KIND:TEXT]... [--repeat N] [FILE]
// Reads one vespid77.api.v0.Expression in protobuf text form (FILE or standard input) and prints
// what the filter package makes of it. Status 2 for input or options that do not parse.
#include "vespid77/api/v0/expression.pb.h"

#include <google/protobuf/text_format.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>

#include "pkg/expression/expression.h"

namespace expression = qrvtrace::expression;
namespace api = vespid77::api::v0;
using expression::HostValue;

namespace {

// Writes the reason and the usage to standard error and returns 2. main returns that value
// directly, so every refused option or input exits 2 with nothing on standard output.
int Usage(const std::string& why) {
  std::fprintf(stderr,
               "telemetry-expr: %s\nusage: telemetry-expr [--type NAME=TYPE]... [--value NAME=KIND:TEXT]... "
               "[--repeat N] [FILE]\n",
               why.c_str());
  return 2;
}

// Accepts only a whole base-10 number within [lo, hi]. Empty text, trailing characters or overflow
// give none; for example, "300" exceeds the int8 bound and "12x" leaves end on 'x'.
std::optional<int64_t> ParseSigned(const std::string& s, int64_t lo, int64_t hi) {
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  // errno is cleared first because strtoll leaves it unchanged on success.
  errno = 0;
  const long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return std::nullopt;
  return v;
}

// Signs are refused up front because strtoull accepts "-1" and negates it to the largest value;
// the tests expect "uint64:-1" to be refused.
std::optional<uint64_t> ParseUnsigned(const std::string& s, uint64_t hi) {
  if (s.empty() || s[0] == '-' || s[0] == '+') return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(s.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v > hi) return std::nullopt;
  return v;
}

// A host value of the named kind from its text; none when the text does not fit the kind.
std::optional<HostValue> ParseHostValue(const std::string& kind, const std::string& text) {
  // The text is taken as it stands, colons included.
  if (kind == "string") return HostValue(text);
  if (kind == "bool") {
    if (text == "true") return HostValue(true);
    if (text == "false") return HostValue(false);
    return std::nullopt;
  }
  // strtod accepts forms such as "NaN" and "-Inf", which the tests print back as DOUBLE values.
  if (kind == "float64") {
    char* end = nullptr;
    const double d = std::strtod(text.c_str(), &end);
    // strtod on "" leaves end at the start, which is already '\0', so without the empty check an
    // empty text would parse as 0.
    if (text.empty() || *end != '\0') return std::nullopt;
    return HostValue(d);
  }
  // Each signed kind has its bounds and a maker that narrows the parsed int64 to that width. The
  // bounds are checked first, so the cast never changes the value.
  const struct {
    const char* name;
    int64_t lo, hi;
    HostValue (*make)(int64_t);
  } kSigned[] = {
      {"int8", INT8_MIN, INT8_MAX, [](int64_t v) { return HostValue(static_cast<int8_t>(v)); }},
      {"int16", INT16_MIN, INT16_MAX, [](int64_t v) { return HostValue(static_cast<int16_t>(v)); }},
      {"int32", INT32_MIN, INT32_MAX, [](int64_t v) { return HostValue(static_cast<int32_t>(v)); }},
      {"int64", INT64_MIN, INT64_MAX, [](int64_t v) { return HostValue(v); }},
  };
  for (const auto& k : kSigned) {
    if (kind != k.name) continue;
    auto v = ParseSigned(text, k.lo, k.hi);
    // A matching kind returns at once, whether or not its text parses. Only an unknown kind such
    // as "float32" falls through the unsigned table to none.
    return v ? std::optional<HostValue>(k.make(*v)) : std::nullopt;
  }
  const struct {
    const char* name;
    uint64_t hi;
    HostValue (*make)(uint64_t);
  } kUnsigned[] = {
      {"uint8", UINT8_MAX, [](uint64_t v) { return HostValue(static_cast<uint8_t>(v)); }},
      {"uint16", UINT16_MAX, [](uint64_t v) { return HostValue(static_cast<uint16_t>(v)); }},
      {"uint32", UINT32_MAX, [](uint64_t v) { return HostValue(static_cast<uint32_t>(v)); }},
      {"uint64", UINT64_MAX, [](uint64_t v) { return HostValue(v); }},
  };
  for (const auto& k : kUnsigned) {
    if (kind != k.name) continue;
    auto v = ParseUnsigned(text, k.hi);
    return v ? std::optional<HostValue>(k.make(*v)) : std::nullopt;
  }
  return std::nullopt;
}

// Gives the error's text, or "ok" when err tests false.
std::string ErrorOrOk(const deep::runtime::Error& err) { return err ? err.Text() : "ok"; }

}  // namespace

int main(int argc, char** argv) {
  expression::FieldTypeMap types;
  expression::FieldValueMap values;
  // Evaluation needs both maps, so without any --type or without any --value the tool stops after
  // the validate line.
  bool have_types = false;
  bool have_values = false;
  int64_t repeat = 0;
  const char* file = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool takes_value = arg == "--type" || arg == "--value" || arg == "--repeat";
    // Checked before argv[++i] is read, so an option as the last argument never reads past argv.
    if (takes_value && i + 1 >= argc) return Usage(arg + " needs an argument");
    if (arg == "--type") {
      const std::string spec = argv[++i];
      const size_t eq = spec.find('=');
      api::ValueType t;
      // eq == 0 refuses an empty name. The part after '=' must be a ValueType enum name such as
      // "DOUBLE"; the tests expect "FLOAT" to be refused.
      if (eq == std::string::npos || eq == 0 || !api::ValueType_Parse(spec.substr(eq + 1), &t)) {
        return Usage("bad --type " + spec);
      }
      types.Set(spec.substr(0, eq), t);
      have_types = true;
    } else if (arg == "--value") {
      const std::string spec = argv[++i];
      const size_t eq = spec.find('=');
      // The colon is searched for only after '=', so the kind lies between '=' and that colon and
      // the rest is the text. For example, "s=string:a:b" gives eq 1 and colon 8, so the kind is
      // "string" and the text is "a:b". Without '=', colon stays npos and the spec is refused.
      const size_t colon = eq == std::string::npos ? eq : spec.find(':', eq);
      if (eq == 0 || colon == std::string::npos) return Usage("bad --value " + spec);
      auto v = ParseHostValue(spec.substr(eq + 1, colon - eq - 1), spec.substr(colon + 1));
      if (!v) return Usage("bad --value " + spec);
      values.Set(spec.substr(0, eq), std::move(*v));
      have_values = true;
    } else if (arg == "--repeat") {
      // A repeat count must be at least 1; repeat stays 0 only when --repeat is absent, which
      // turns the timing off.
      auto n = ParseSigned(argv[++i], 1, INT64_MAX);
      if (!n) return Usage(std::string("bad --repeat ") + argv[i]);
      repeat = *n;
    } else if (arg.starts_with("--") || file != nullptr) {
      return Usage("unexpected argument " + arg);
    } else {
      file = argv[i];
    }
  }

  std::string text;
  if (file != nullptr) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return Usage(std::string("cannot read ") + file);
    text.assign(std::istreambuf_iterator<char>(in), {});
  } else {
    text.assign(std::istreambuf_iterator<char>(std::cin), {});
  }
  api::Expression tree;
  google::protobuf::TextFormat::Parser parser;
  // Shares the filter package's depth bound. Text nested deeper than the parser allows fails here
  // with status 2, before NewExpression sees it.
  parser.SetRecursionLimit(expression::kMaxMessageDepth);
  if (!parser.ParseFromString(text, &tree)) return Usage("input is not an Expression in text form");

  // A structural error prints only the "new:" line and still exits 0; status 2 is kept for input
  // or options that do not parse.
  expression::ExpressionResult made = expression::NewExpression(&tree);
  std::printf("new: %s\n", ErrorOrOk(made.err).c_str());
  if (made.err) return 0;
  const expression::Expression& f = *made.filter;
  std::printf("string: %s\n", f.String().c_str());
  std::printf("kernel: %s\n", f.KernelFilterString().c_str());
  std::printf("kernel-check: %s\n", ErrorOrOk(f.ValidateKernelFilter()).c_str());
  std::printf("validate: %s\n", ErrorOrOk(f.Validate(types)).c_str());
  // The lines come in a fixed order that the tests compare exactly.
  if (!have_types || !have_values) return 0;
  const expression::EvalResult r = f.Evaluate(types, values);
  if (r.err) {
    std::printf("evaluate: error: %s\n", r.err.Text().c_str());
  } else if (r.value.null()) {
    std::printf("evaluate: VALUETYPE_UNSPECIFIED\n");
  } else {
    std::printf("evaluate: %s %s\n", expression::TypeName(r.value.type).c_str(), r.value.Text().c_str());
  }
  // Repeats the same evaluation and throws the results away; only the elapsed time is used.
  if (repeat > 0) {
    const auto start = std::chrono::steady_clock::now();
    for (int64_t i = 0; i < repeat; ++i) {
      expression::EvalResult x = f.Evaluate(types, values);
      // The empty asm takes x's address and clobbers memory, so the compiler must treat x as used
      // and cannot drop the call.
      asm volatile("" : : "r"(&x) : "memory");  // keep the call
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    // A zero elapsed time would divide by zero, so the rate prints as 0 in that case.
    const double rate = took.count() > 0 ? static_cast<double>(repeat) / took.count() : 0;
    std::printf("evaluations per second: %.0f\n", rate);
  }
  return 0;
}
