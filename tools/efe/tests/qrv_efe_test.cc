// qrv-efe's command line: a message file it cannot use is refused with the reason, and help is
// asked for, not an error.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "temp_dir.h"

namespace {

// The arguments after the options; the message is read before any of them is used.
const std::vector<std::string> kPeer = {"127.0.0.2", "0", "cert", "key", "ca"};

qrv_test::Finished Efe(const std::vector<std::string>& options) {
  std::vector<std::string> args = {QRV_EFE_BIN};
  args.insert(args.end(), options.begin(), options.end());
  args.insert(args.end(), kPeer.begin(), kPeer.end());
  return qrv_test::RunToEnd(args);
}

TEST(QrvEfeTest, MessageFileItCannotUseIsRefusedWithTheReason) {
  qrv_test::TempDir dir;
  dir.Write("empty.bin", "");
  dir.Write("junk.bin", "\xff\xff\xff");
  const struct {
    std::string file;
    std::string said;
  } cases[] = {
      {dir.File("missing.bin"), "can not read " + dir.File("missing.bin") + ": No such file or directory"},
      {dir.path(), "can not read " + dir.path() + ": Is a directory"},
      {dir.File("empty.bin"), dir.File("empty.bin") + " holds no EFEToAgent message"},
      {dir.File("junk.bin"), dir.File("junk.bin") + " holds no EFEToAgent message"},
  };
  for (const auto& c : cases) {
    const qrv_test::Finished r = Efe({"-m", c.file});
    EXPECT_EQ(r.status, 1) << c.file;
    EXPECT_NE(r.err.find("qrv-efe: " + c.said + "\n"), std::string::npos) << r.err;
  }
}

TEST(QrvEfeTest, HelpIsPrintedAndEndsWithZero) {
  for (const std::string help : {"-h", "--help"}) {
    const qrv_test::Finished r = qrv_test::RunToEnd({QRV_EFE_BIN, help});
    EXPECT_EQ(r.status, 0) << help;
    EXPECT_EQ(r.out.rfind("usage: qrv-efe ", 0), 0u) << help << ": " << r.out;
    EXPECT_EQ(r.err, "") << help;
  }
  const qrv_test::Finished r = qrv_test::RunToEnd({QRV_EFE_BIN, "--bogus"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("usage: qrv-efe "), std::string::npos) << r.err;
}

}  // namespace
