/*
 * Checks two text-format helpers in utils: writing an EFEToAgent message to a file and parsing a
 * ContainerEnforcerOutput file. The tests run inside TempDirTest's temporary directory, so
 * relative paths land there. Failures show up as error logs, and the parser also returns false.
 */
#include "policy-enforcement/agent/common/proto_utils.h"

#include <string>

#include <gtest/gtest.h>

#include "policy-enforcement/agent/common/tests/log_capture.h"
#include "policy-enforcement/agent/common/tests/temp_dir.h"

namespace quorvalis {
namespace enforcement_agent {
namespace {

using ProtoUtilsTest = TempDirTest;

TEST_F(ProtoUtilsTest, WritesMessageCopy) {
  // The writer does not create directories, so "proto" is made here. The later write into
  // missing_dir fails and only logs.
  std::filesystem::create_directories("proto");
  PolicyEnforcementProto::EFEToAgent message;
  message.set_network_policy_config_version(42);
  message.set_config_signing_cert("-----BEGIN\n");
  utils::WriteE2AProtoToFile(message, "proto/latest_e2a_proto_file");
  const std::string text = ReadFile("proto/latest_e2a_proto_file");
  // The file is protobuf text format, so a field appears as "name: value".
  EXPECT_NE(text.find("network_policy_config_version: 42"), std::string::npos) << text;

  LogCapture logs;
  utils::WriteE2AProtoToFile(message, "missing_dir/file");
  EXPECT_TRUE(logs.HasError("Unable to write e2a_proto to text file: missing_dir/file"));
}

TEST_F(ProtoUtilsTest, ReadsContainerOutput) {
  WriteFile("out.txt", "status { container_policy_status { pod_id: \"p1\" } }\n");
  PolicyEnforcementProto::ContainerEnforcerOutput output;
  ASSERT_TRUE(utils::ParseContainerEnforcerOutputFromFile("out.txt", &output));
  ASSERT_EQ(output.status().container_policy_status_size(), 1);
  EXPECT_EQ(output.status().container_policy_status(0).pod_id(), "p1");

  LogCapture logs;
  // An empty path is refused with its own message. A path that cannot be read is reported as a
  // parse error naming the file.
  EXPECT_FALSE(utils::ParseContainerEnforcerOutputFromFile("", &output));
  EXPECT_TRUE(logs.HasError("Container enforcer output file empty"));
  EXPECT_FALSE(utils::ParseContainerEnforcerOutputFromFile("nope.txt", &output));
  EXPECT_TRUE(logs.HasError("Error in parsing container enforcer output file: nope.txt"));
}

}  // namespace
}  // namespace enforcement_agent
}  // namespace quorvalis
