// flow-collector's command line: help is asked for, not an error.
#include <string>

#include <gtest/gtest.h>

#include "child_process.h"

namespace {

// Both help spellings must exit 0 with the usage text as the very start of stdout and nothing on
// stderr; an unknown long or short option must exit 2 with the usage text somewhere in stderr.
TEST(FlowCollectorTest, HelpIsPrintedAndEndsWithZero) {
  for (const std::string help : {"-h", "--help"}) {
    const qrv_test::Finished r = qrv_test::RunToEnd({FLOW_COLLECTOR_BIN, help});
    EXPECT_EQ(r.status, 0) << help;
    // rfind starting at position 0 can only match at offset 0, so this checks that stdout begins
    // with the usage line rather than merely containing it.
    EXPECT_EQ(r.out.rfind("usage: flow-collector ", 0), 0u) << help << ": " << r.out;
    EXPECT_EQ(r.err, "") << help;
  }
  for (const std::string wrong : {"--bogus", "-x"}) {
    const qrv_test::Finished r = qrv_test::RunToEnd({FLOW_COLLECTOR_BIN, wrong});
    EXPECT_EQ(r.status, 2) << wrong;
    EXPECT_NE(r.err.find("usage: flow-collector "), std::string::npos) << wrong << ": " << r.err;
  }
}

}  // namespace
