/*
 * Turns dpkg-query output lines into package records. parseLine splits each line on ###, keeps
 * only lines whose status ends in installed, and splits the version into epoch, upstream version
 * and revision with parseVersion. Parser::Parse reads lines from a channel and forwards each
 * accepted record. It closes the record channel when input ends or a send fails. NewProcessor ties
 * the command and this parser together under the name dpkg.
 */
#include "unix/packages/processor/dpkg/dpkg.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>

#include "runtime/log.h"
#include "runtime/strings.h"

namespace deep::dpkg {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) { return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Rebuilds parts[from, to) with sep between them, undoing a Split; parts {1,2,3} from 1 to 3 with
// ':' give "2:3".
std::string Join(const std::vector<std::string_view>& parts, size_t from, size_t to, char sep) {
  std::string s;
  for (size_t i = from; i < to; ++i) {
    if (i > from) s += sep;
    s += parts[i];
  }
  return s;
}

}  // namespace

runtime::Error parseVersion(std::string_view text, Version& out) {
  const std::string whole(text);
  // The epoch is "0" when no colon appears.
  out.epoch.assign(1, '0');
  std::string upstream = whole;
  // Only the first colon separates the epoch and the rest stay in upstream, so 1:2:3-1 gives epoch
  // 1 and upstream 2:3.
  std::vector<std::string_view> colon = processor::Split(text, ":");
  if (colon.size() > 1) {
    uint64_t epoch = 0;
    const char* end = colon[0].data() + colon[0].size();
    auto [ptr, ec] = std::from_chars(colon[0].data(), end, epoch);
    // from_chars must consume the whole field and fit 64 bits, so letters and 99999999999999999999
    // fail; the digit check also rejects an empty field.
    if (colon[0].empty() || !IsDigit(colon[0][0]) || ec != std::errc() || ptr != end) {
      return runtime::Error::New(whole + " - bad epoch");
    }
    out.epoch = std::string(colon[0]);
    upstream = Join(colon, 1, colon.size(), ':');
  }
  out.debianRevision.clear();
  // Only the last dash separates the revision, so 1.0-beta-3 gives upstream 1.0-beta and revision
  // 3; a trailing dash leaves an empty revision, which fails.
  std::vector<std::string_view> dash = processor::Split(upstream, "-");
  if (dash.size() > 1) {
    std::string_view rev = dash.back();
    bool ok = !rev.empty() && std::all_of(rev.begin(), rev.end(), [](char c) {
      return IsAlnum(c) || c == '+' || c == '.' || c == '~';
    });
    if (!ok) return runtime::Error::New(whole + " - bad debian_revision");
    out.debianRevision = std::string(rev);
    upstream = Join(dash, 0, dash.size() - 1, '-');
  }
  // Upstream must start with a digit; colons and dashes left over from the splits are allowed
  // after it.
  bool ok = !upstream.empty() && IsDigit(upstream[0]) &&
            std::all_of(upstream.begin() + 1, upstream.end(), [](char c) {
              return IsAlnum(c) || c == '.' || c == '+' || c == '-' || c == '~' || c == ':';
            });
  if (!ok) return runtime::Error::New(whole + " - bad upstream_version");
  out.upstreamVersion = std::move(upstream);
  return {};
}

bool parseLine(std::string_view line, SensorProto::PackageInfo& out) {
  std::vector<std::string_view> f = processor::Split(line, "###");
  if (f.size() != 5) return false;
  std::vector<std::string_view> status = processor::Split(f[0], " ");
  // The status must be exactly three space-separated words ending in installed; a double space
  // makes an empty word and fails the count.
  if (status.size() != 3 || status[2] != "installed") return false;
  Version v;
  if (runtime::Error e = parseVersion(f[2], v)) {
    runtime::log::Print(runtime::Sprintf("Skipping package %s: %s", std::string(f[1]).c_str(),
                                         e.Text().c_str()));
    return false;
  }
  out.Clear();
  out.set_name(std::string(f[1]));
  out.set_epoch(std::move(v.epoch));
  out.set_version(std::move(v.upstreamVersion));
  out.set_release(std::move(v.debianRevision));
  out.set_architecture(std::string(f[3]));
  out.set_publisher(std::string(f[4]));
  return true;
}

void Parser::Parse(const runtime::Context& ctx, runtime::Chan<std::string>& lines,
                   processor::RecordChan& records) {
  while (std::optional<std::string> line = lines.Recv(ctx.Token())) {
    SensorProto::PackageInfo info;
    // Rejected lines are dropped without a record, and a failed Send stops reading.
    if (parseLine(*line, info) && !records.Send(std::move(info), ctx.Token())) break;
  }
  records.Close();
}

runtime::Error NewProcessor(std::unique_ptr<processor::Processor>& out) {
  auto exec = std::make_unique<executor::CommandExecutor>(
      "dpkg-query",
      std::vector<std::string>{
          "--showformat", "'${Status}###${Package}###${Version}###${Architecture}###${Maintainer}\n'",
          "--show"},
      std::chrono::seconds(60));
  return processor::NewProcessor("dpkg", std::move(exec), std::make_unique<Parser>(), out);
}

}  // namespace deep::dpkg
