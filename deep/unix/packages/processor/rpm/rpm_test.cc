/*
 * Checks the rpm parser on hand-written query output, fed line by line as Feed and Finish see it.
 * It also runs the whole query against a shell-script rpm placed first on the search path, to
 * check the arguments it receives, the records it keeps and the error it reports. The parser tests
 * need nothing from the host; the query test skips when the private query user cannot be made.
 */
#include "unix/packages/processor/rpm/rpm.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "private_user.h"
#include "temp_dir.h"

namespace deep::rpm {
namespace {

// rpm's output for the query format, with its unfiltered change log lines.
std::vector<SensorProto::PackageInfo> ParseText(const std::string& text) {
  Parser parser;
  std::vector<SensorProto::PackageInfo> out;
  std::optional<SensorProto::PackageInfo> done;
  size_t start = 0;
  // Only the text before each newline is fed, so anything after the last newline is never parsed;
  // the inputs here end every line with one.
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    parser.Feed(std::string_view(text).substr(start, nl - start), done);
    if (done) out.push_back(std::move(*done));
    done.reset();
  }
  // Finish hands over the last package only when its block was complete; an unterminated block
  // gives nothing.
  parser.Finish(done);
  if (done) out.push_back(std::move(*done));
  return out;
}

// The repeated field's order is not part of the contract, so ids are sorted before comparing.
std::vector<std::string> Ids(const SensorProto::PackageInfo& p) {
  std::vector<std::string> ids(p.cve_ids_fixed().begin(), p.cve_ids_fixed().end());
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The stray line before the first block is dropped. Ids are found in any letter case and stored
// without their prefix, repeats collapse, and malformed ids are skipped. Both "(none)" and an
// empty field leave the vendor unset, while an epoch of "(none)" is kept as text. A block with six
// fields is dropped along with the change log lines after it.
TEST(RpmParser, PackagesWithTheirFixedCVEs) {
  const std::string text =
      "* Mon Jan 01 2018 stray - fixes CVE-2010-0001 before any package\n"
      "\n###PKGBEGIN\n"
      "###openssl###1###1.0.2k###25.el7_9###x86_64###CentOS BuildSystem <http://bugs.centos.org>###CentOS\n"
      "###PKGEND\n"
      "* Tue Apr 08 2014 Tomáš Mráz <tmraz@redhat.com> 1.0.1e-34\n"
      "- fix cve-2014-0160 - information disclosure in TLS heartbeat extension\n"
      "- repeat of cve-2014-0160 and CVE-2015-1234; not an id: CVE-20x-1, CVE-\n"
      "- a line without an id\n"
      "\n###PKGBEGIN\n"
      "###gpg-pubkey###(none)###f4a80eb5###53a7ff4b###(none)###(none)###(none)\n"
      "###PKGEND\n"
      "\n###PKGBEGIN\n"
      "###six###fields###only###here###x86_64###p\n"
      "###PKGEND\n"
      "- CVE-2016-9999 of the broken package\n"
      "\n###PKGBEGIN\n"
      "###bash###(none)###4.2.46###34.el7###x86_64######\n"
      "###PKGEND\n"
      "- Cve-2014-6271 and CVE-2014-7169\n";
  std::vector<SensorProto::PackageInfo> got = ParseText(text);
  ASSERT_EQ(got.size(), 3u);

  EXPECT_EQ(got[0].name(), "openssl");
  EXPECT_EQ(got[0].epoch(), "1");
  EXPECT_EQ(got[0].version(), "1.0.2k");
  EXPECT_EQ(got[0].release(), "25.el7_9");
  EXPECT_EQ(got[0].architecture(), "x86_64");
  EXPECT_EQ(got[0].publisher(), "CentOS BuildSystem <http://bugs.centos.org>");
  EXPECT_EQ(got[0].vendor(), "CentOS");
  EXPECT_EQ(Ids(got[0]), (std::vector<std::string>{"2014-0160", "2015-1234"}));

  EXPECT_EQ(got[1].name(), "gpg-pubkey");
  EXPECT_EQ(got[1].epoch(), "(none)");
  EXPECT_FALSE(got[1].has_vendor());
  EXPECT_TRUE(Ids(got[1]).empty());

  // The six-field package gave nothing, and gpg-pubkey was not sent twice.
  EXPECT_EQ(got[2].name(), "bash");
  EXPECT_FALSE(got[2].has_vendor());
  EXPECT_EQ(Ids(got[2]), (std::vector<std::string>{"2014-6271", "2014-7169"}));
}

TEST(RpmParser, PackageWithoutEndIsNotSent) {
  // Neither a block without ###PKGEND nor empty output yields a package.
  EXPECT_TRUE(ParseText("###PKGBEGIN\n###a###0###1###2###noarch###p###v\n").empty());
  EXPECT_TRUE(ParseText("").empty());
}

// A stand-in rpm on the search path: the query runs it directly with its arguments, keeps the
// packages it printed and reports its failure.
TEST(RpmQuery, RunsRpmDirectlyAndReportsItsExit) {
  const qrv_test::PrivateUser& u = qrv_test::AddPrivateUser(processor::kQueryUser);
  if (!u.skip.empty()) GTEST_SKIP() << u.skip;
  qrv_test::TempDir dir;
  dir.Write("args", "");
  ::chmod(dir.File("args").c_str(), 0666);
  // The script prints each argument in angle brackets, one package with an id in its change log,
  // an error line on stderr, and exits with 1.
  dir.Write("rpm",
            "#!/bin/sh\n"
            "for a in \"$@\"; do printf '<%s>' \"$a\"; done > " + dir.File("args") + "\n"
            "printf '\\n###PKGBEGIN\\n###zlib###(none)###1.2.7###21.el7###x86_64###Packager###Vendor\\n###PKGEND\\n'\n"
            "echo '* Mon Jan 01 2018 someone - 1.2.7-21'\n"
            "echo '- fix CVE-2018-25032'\n"
            "echo 'rpm: database damaged' >&2\n"
            "exit 1\n",
            0755);
  // PATH gets the temporary directory first and is restored when the test leaves scope, whatever
  // assertion ends it.
  struct PathFirst {
    std::string saved;
    explicit PathFirst(const std::string& d) {
      const char* old = ::getenv("PATH");
      saved = old != nullptr ? old : "";
      ::setenv("PATH", (d + ":" + saved).c_str(), 1);
    }
    ~PathFirst() { ::setenv("PATH", saved.c_str(), 1); }
  } path(dir.path());
  std::unique_ptr<processor::Processor> p;
  runtime::Error err = NewProcessor(p);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(p->PackageManager, "rpm");

  processor::Query q = processor::Process(runtime::Context::Background(), *p);
  std::vector<SensorProto::PackageInfo> got;
  while (std::optional<SensorProto::PackageInfo> r = q.records->Recv()) got.push_back(std::move(*r));
  std::optional<runtime::Error> qerr = q.errs->Recv();
  q.task.join();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name(), "zlib");
  EXPECT_EQ(Ids(got[0]), (std::vector<std::string>{"2018-25032"}));
  ASSERT_TRUE(qerr.has_value());
  // The error joins the exit status with rpm's stderr text, and the package printed before the
  // failure is still kept.
  EXPECT_EQ(qerr->Text(), "exit status 1. rpm: database damaged");
  std::ifstream in(dir.File("args"));
  std::string args((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Each argument arrives whole, newlines included, so the query format reached rpm as one
  // argument and was not split by a shell.
  EXPECT_EQ(args,
            "<--queryformat><\n###PKGBEGIN\n###%{NAME}###%{EPOCH}###%{VERSION}###%{RELEASE}###%{ARCH}"
            "###%{PACKAGER}###%{VENDOR}\n###PKGEND\n><-qa><--changelog>");
}

}  // namespace
}  // namespace deep::rpm
