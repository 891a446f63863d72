/*
 * Parses rpm output, where each package appears as ###PKGBEGIN, one field line and ###PKGEND, into
 * package records. CVE ids found on lines after the field line, up to the next PKGBEGIN, are
 * attached to that package. Feed is a small state machine over current_, fixedCVEs, expectFields_
 * and complete_. Take releases a record at the next PKGBEGIN or at Finish, once PKGEND was seen.
 * Parse drives Feed line by line and sends each released record.
 */
#include "unix/packages/processor/rpm/rpm.h"

#include <chrono>
#include <vector>

namespace deep::rpm {
namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Offset of `needle` (lower case) in `s` in any letter case, or npos.
size_t FindFold(std::string_view s, std::string_view needle, size_t from = 0) {
  // Only s is folded, so the needle must be lower case; FindFold("x CVE-1", "cve") returns 2.
  for (size_t i = from; i + needle.size() <= s.size(); ++i) {
    size_t k = 0;
    while (k < needle.size() && Lower(s[i + k]) == needle[k]) ++k;
    if (k == needle.size()) return i;
  }
  return std::string_view::npos;
}

size_t Digits(std::string_view s, size_t at) {
  size_t n = 0;
  while (at + n < s.size() && IsDigit(s[at + n])) ++n;
  return n;
}

}  // namespace

void Parser::Take(std::optional<SensorProto::PackageInfo>& done) {
  // A package whose PKGEND never came, or whose field line did not split into seven fields, is
  // dropped here.
  if (!complete_ || !current_) return;
  for (const std::string& id : fixedCVEs) current_->add_cve_ids_fixed(id);
  done = std::move(current_);
  current_.reset();
}

void Parser::Feed(std::string_view line, std::optional<SensorProto::PackageInfo>& done) {
  // rpm runs without grep; these are the lines grep -i "CVE\|###" let through.
  if (line.find("###") == std::string_view::npos && FindFold(line, "cve") == std::string_view::npos) {
    return;
  }
  // Strips every leading #, so ###PKGBEGIN becomes PKGBEGIN; a line of only # clamps to empty.
  line.remove_prefix(std::min(line.find_first_not_of('#'), line.size()));
  if (line == "PKGBEGIN") {
    // Take runs first so the previous package gets its CVEs before the set is cleared.
    Take(done);
    fixedCVEs.clear();
    current_.reset();
    expectFields_ = true;
    complete_ = false;
    return;
  }
  if (line == "PKGEND") {
    complete_ = true;
    return;
  }
  // Only the line right after PKGBEGIN is read as fields; with other than seven fields current_
  // stays empty and the package is skipped.
  if (expectFields_) {
    expectFields_ = false;
    std::vector<std::string_view> f = processor::Split(line, "###");
    if (f.size() != 7) return;
    SensorProto::PackageInfo info;
    info.set_name(std::string(f[0]));
    info.set_epoch(std::string(f[1]));
    info.set_version(std::string(f[2]));
    info.set_release(std::string(f[3]));
    info.set_architecture(std::string(f[4]));
    info.set_publisher(std::string(f[5]));
    // Vendor stays unset when rpm prints an empty value, none or (none).
    if (!f[6].empty() && f[6] != "none" && f[6] != "(none)") info.set_vendor(std::string(f[6]));
    current_ = std::move(info);
    return;
  }
  // Matches cve-, a digit run, a dash and another digit run in any case, storing the id without
  // the prefix: "Fix CVE-2023-1234." stores "2023-1234". On a mismatch, at is already past cve-,
  // so the search moves on.
  for (size_t at = 0; (at = FindFold(line, "cve-", at)) != std::string_view::npos;) {
    at += 4;
    size_t year = Digits(line, at);
    if (year == 0 || at + year >= line.size() || line[at + year] != '-') continue;
    size_t num = Digits(line, at + year + 1);
    if (num == 0) continue;
    fixedCVEs.emplace(line.substr(at, year + 1 + num));
    at += year + 1 + num;
  }
}

void Parser::Finish(std::optional<SensorProto::PackageInfo>& done) { Take(done); }

void Parser::Parse(const runtime::Context& ctx, runtime::Chan<std::string>& lines,
                   processor::RecordChan& records) {
  std::optional<SensorProto::PackageInfo> done;
  bool open = true;
  while (open) {
    std::optional<std::string> line = lines.Recv(ctx.Token());
    if (line) {
      Feed(*line, done);
    } else {
      Finish(done);
      open = false;
    }
    // At most one record is released per line, sent straight after Feed or Finish.
    if (done && !records.Send(std::move(*done), ctx.Token())) break;
    done.reset();
  }
  records.Close();
}

runtime::Error NewProcessor(std::unique_ptr<processor::Processor>& out) {
  // rpm runs directly, so a failed rpm is seen as failed; the parser does grep's filtering.
  auto exec = std::make_unique<executor::CommandExecutor>(
      "rpm",
      std::vector<std::string>{
          "--queryformat",
          "\n###PKGBEGIN\n###%{NAME}###%{EPOCH}###%{VERSION}###%{RELEASE}###%{ARCH}###%{PACKAGER}"
          "###%{VENDOR}\n###PKGEND\n",
          "-qa", "--changelog"},
      std::chrono::seconds(60));
  return processor::NewProcessor("rpm", std::move(exec), std::make_unique<Parser>(), out);
}

}  // namespace deep::rpm
