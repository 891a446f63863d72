/*
 * Tests version splitting over a table of valid and invalid forms. Line parsing is checked with
 * stray apostrophes and with rejected statuses, field counts and versions. The full query runs
 * against the host's dpkg database and is compared with a direct dpkg-query run. The last test
 * checks the exact command line the processor builds.
 */
#include "unix/packages/processor/dpkg/dpkg.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <set>
#include <string>

#include "private_user.h"
#include "runtime/task.h"

namespace deep::dpkg {
namespace {

TEST(ParseVersion, Forms) {
  // A null err means the case must parse and match epoch, upstream and revision; otherwise only
  // the error text is compared.
  struct Case {
    const char* text;
    const char* epoch;
    const char* upstream;
    const char* revision;
    const char* err;
  } cases[] = {
      {"5.0-4", "0", "5.0", "4", nullptr},
      {"1:2.3-4ubuntu1", "1", "2.3", "4ubuntu1", nullptr},
      {"2:1.0-beta-3", "2", "1.0-beta", "3", nullptr},
      {"1.2.3", "0", "1.2.3", "", nullptr},
      {"1:2:3-1", "1", "2:3", "1", nullptr},
      {"2.36-9+deb12u14", "0", "2.36", "9+deb12u14", nullptr},
      {"x:1.0", nullptr, nullptr, nullptr, "x:1.0 - bad epoch"},
      {":1.0", nullptr, nullptr, nullptr, ":1.0 - bad epoch"},
      {"99999999999999999999:1", nullptr, nullptr, nullptr, "99999999999999999999:1 - bad epoch"},
      {"1.0-a_b", nullptr, nullptr, nullptr, "1.0-a_b - bad debian_revision"},
      {"1.0-", nullptr, nullptr, nullptr, "1.0- - bad debian_revision"},
      {"a1.0", nullptr, nullptr, nullptr, "a1.0 - bad upstream_version"},
      {"1.0_1", nullptr, nullptr, nullptr, "1.0_1 - bad upstream_version"},
      {"", nullptr, nullptr, nullptr, " - bad upstream_version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Version v;
    runtime::Error err = parseVersion(c.text, v);
    if (c.err != nullptr) {
      EXPECT_EQ(err.Text(), c.err);
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(v.epoch, c.epoch);
    EXPECT_EQ(v.upstreamVersion, c.upstream);
    EXPECT_EQ(v.debianRevision, c.revision);
  }
}

TEST(ParseLine, StatusAndFields) {
  SensorProto::PackageInfo p;
  // The apostrophes of the format reach the output: one before the first line, two before others.
  for (const char* line : {"'install ok installed###bash###5.0-4###amd64###Matthias <m@d.org>",
                           "''install ok installed###bash###5.0-4###amd64###Matthias <m@d.org>"}) {
    ASSERT_TRUE(parseLine(line, p)) << line;
    EXPECT_EQ(p.name(), "bash");
    EXPECT_EQ(p.epoch(), "0");
    EXPECT_EQ(p.version(), "5.0");
    EXPECT_EQ(p.release(), "4");
    EXPECT_EQ(p.architecture(), "amd64");
    EXPECT_EQ(p.publisher(), "Matthias <m@d.org>");
    EXPECT_FALSE(p.has_vendor());
    EXPECT_EQ(p.cve_ids_fixed_size(), 0);
  }
  // A version with no dash still sets release, to an empty string, so has_release is true.
  ASSERT_TRUE(parseLine("install ok installed###zlib1g###1:1.2.13.dfsg###amd64###x", p));
  EXPECT_TRUE(p.has_release());
  EXPECT_EQ(p.release(), "");
  // These fail in turn on status, on a double space in the status, on four and six fields and on
  // the version; the lone apostrophe and the empty line fail the field count.
  for (const char* line : {
           "'deinstall ok config-files###old###1.0-1###amd64###x",
           "install ok  installed###two-blanks###1.0###amd64###x",
           "install ok installed###four###1.0###amd64",
           "install ok installed###six###1.0###amd64###x###y",
           "install ok installed###badversion###a1.0###amd64###x",
           "'",
           "",
       }) {
    EXPECT_FALSE(parseLine(line, p)) << line;
  }
}

// The whole query against this machine's dpkg database, run as the query user.
TEST(DpkgQuery, EqualsDpkgQueryOfTheHost) {
  // The test skips when AddPrivateUser gives a skip reason, or when NewProcessor fails because
  // dpkg-query is not on the search path.
  const qrv_test::PrivateUser& u = qrv_test::AddPrivateUser(processor::kQueryUser);
  if (!u.skip.empty()) GTEST_SKIP() << u.skip;
  std::unique_ptr<processor::Processor> p;
  if (runtime::Error e = NewProcessor(p)) GTEST_SKIP() << e.Text();

  std::set<std::string> want;
  // The reference run uses a tab and spaces instead of ###, so its lines are split without the
  // parser under test.
  FILE* f = ::popen("dpkg-query -W -f '${Status}\\t${Package} ${Version} ${Architecture}\\n'", "r");
  ASSERT_NE(f, nullptr);
  char buf[4096];
  while (::fgets(buf, sizeof buf, f) != nullptr) {
    std::string line(buf);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos);
    std::string status = line.substr(0, tab);
    // Keeps the packages parseLine keeps, those whose status ends in " installed", as name, full
    // version and architecture.
    if (status.size() >= 10 && status.compare(status.size() - 10, 10, " installed") == 0) {
      want.insert(line.substr(tab + 1));
    }
  }
  ASSERT_EQ(::pclose(f), 0);
  ASSERT_FALSE(want.empty());

  processor::Query q = processor::Process(runtime::Context::Background(), *p);
  std::multiset<std::string> got;
  while (std::optional<SensorProto::PackageInfo> r = q.records->Recv()) {
    // Rebuilds dpkg's version text: epoch "0" and an empty release are left out, so epoch 1,
    // version 1.2.13.dfsg and no release give 1:1.2.13.dfsg.
    std::string version = r->epoch() == "0" ? "" : r->epoch() + ":";
    version += r->version();
    if (!r->release().empty()) version += "-" + r->release();
    got.insert(r->name() + " " + version + " " + r->architecture());
  }
  // A value from the error channel means the query reported a failure.
  std::optional<runtime::Error> err = q.errs->Recv();
  EXPECT_FALSE(err.has_value()) << err->Text();
  q.task.join();
  // Comparing the multiset's size with the set's also catches a package reported twice.
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), want);
  EXPECT_EQ(got.size(), want.size());
}

TEST(DpkgQuery, CommandLine) {
  std::unique_ptr<processor::Processor> p;
  if (runtime::Error e = NewProcessor(p)) GTEST_SKIP() << e.Text();
  auto& e = static_cast<executor::CommandExecutor&>(*p->executor);
  EXPECT_EQ(e.String(),
            "dpkg-query [--showformat '${Status}###${Package}###${Version}###${Architecture}###"
            "${Maintainer}\n' --show]");
  EXPECT_EQ(p->PackageManager, "dpkg");
}

}  // namespace
}  // namespace deep::dpkg
