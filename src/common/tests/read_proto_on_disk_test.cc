/*
 * Tests ReadProtoOnDisk::FromStringFormat against real files, using a FileDescriptorProto as a
 * convenient text-format message. The fixture moves the process into a fresh temporary directory
 * for each test and back out afterwards. Relative names and the "./"-prefixed paths the reader
 * logs therefore all land inside that directory. LogCapture hooks glog for the lifetime of a local
 * object, so a test can check which error lines a failed read produced and that no file content
 * appears in them.
 */
#include <google/protobuf/descriptor.pb.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <glog/logging.h>
#include <gtest/gtest.h>

#include "common/read_proto_on_disk.h"
#include "common/unit_test_utils.h"

namespace quorvalis {
namespace common {
namespace {

// Collects the text of every log line while alive.
class LogCapture : public google::LogSink {
 public:
  // Registration and removal follow the object's lifetime, so a capture declared inside a loop
  // body sees only the log lines of that iteration.
  LogCapture() { google::AddLogSink(this); }
  ~LogCapture() override { google::RemoveLogSink(this); }
  void send(google::LogSeverity, const char*, const char*, int, const google::LogMessageTime&,
            const char* message, size_t length) override {
    // Builds the line from the given length rather than relying on a terminator.
    lines.emplace_back(message, length);
  }
  // Substring match over every captured line; false when nothing was logged.
  bool Contains(const std::string& text) const {
    for (const auto& l : lines) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::vector<std::string> lines;
};

// Runs each test inside a fresh working directory, since every path is taken relative to it.
class ReadProtoOnDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = std::filesystem::current_path();
    // mkdtemp replaces the trailing XXXXXX in place and creates the directory; a null return fails
    // the fixture before the working directory is changed.
    char tmpl[] = "/tmp/qrv_rpod_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    // The old working directory is restored before removal, so the process never sits in a deleted
    // directory.
    std::filesystem::current_path(old_cwd_);
    std::filesystem::remove_all(dir_);
  }
  static void Write(const std::string& name, const std::string& content) {
    // A bare file name has an empty parent path, and passing "." instead keeps create_directories
    // from being handed an empty path.
    std::filesystem::create_directories(std::filesystem::path(name).parent_path().empty()
                                            ? std::filesystem::path(".")
                                            : std::filesystem::path(name).parent_path());
    // The temporary stream is flushed and closed at the end of this statement, before the code
    // under test opens the file.
    std::ofstream(name) << content;
  }
  std::filesystem::path old_cwd_;
  std::filesystem::path dir_;
};

TEST(UnitTestUtilsTest, PrefixesEveryPath) {
  // Only "./" is prepended: a leading slash is kept, giving a doubled slash that still resolves
  // below the working directory.
  EXPECT_EQ(UnitTestUtils::GetAbsolutePath("sensor_id"), "./sensor_id");
  EXPECT_EQ(UnitTestUtils::GetAbsolutePath("/usr/local/x"), ".//usr/local/x");
  EXPECT_EQ(UnitTestUtils::GetAbsolutePath(""), "./");
}

TEST_F(ReadProtoOnDiskTest, ParsesTextFormat) {
  Write("conf/f.txt", "name: \"a.proto\"\npackage: \"pkg\"\ndependency: \"b.proto\"\n");
  google::protobuf::FileDescriptorProto msg;
  // Pre-set so that merging, instead of replacing, would leave it behind and fail the last check.
  msg.set_syntax("stale");
  ASSERT_TRUE(ReadProtoOnDisk::FromStringFormat("conf/f.txt", &msg));
  EXPECT_EQ(msg.name(), "a.proto");
  EXPECT_EQ(msg.package(), "pkg");
  ASSERT_EQ(msg.dependency_size(), 1);
  EXPECT_FALSE(msg.has_syntax()) << "the message is cleared before parsing";
}

TEST_F(ReadProtoOnDiskTest, AbsolutePathIsBelowWorkingDirectory) {
  Write("etc/x.txt", "name: \"below\"\n");
  google::protobuf::FileDescriptorProto msg;
  // The leading slash still resolves to ./etc/x.txt inside the temporary directory, not to the
  // system /etc.
  ASSERT_TRUE(ReadProtoOnDisk::FromStringFormat("/etc/x.txt", &msg));
  EXPECT_EQ(msg.name(), "below");
}

TEST_F(ReadProtoOnDiskTest, EmptyFileIsEmptyMessage) {
  Write("empty.txt", "");
  google::protobuf::FileDescriptorProto msg;
  // An empty file is valid text format: parsing succeeds and leaves every field unset.
  msg.set_name("x");
  ASSERT_TRUE(ReadProtoOnDisk::FromStringFormat("empty.txt", &msg));
  EXPECT_FALSE(msg.has_name());
}

TEST_F(ReadProtoOnDiskTest, MissingFileFails) {
  LogCapture logs;
  google::protobuf::FileDescriptorProto msg;
  EXPECT_FALSE(ReadProtoOnDisk::FromStringFormat("nope.txt", &msg));
  // The logged path carries the "./" prefix, the same form GetAbsolutePath builds.
  EXPECT_TRUE(logs.Contains("Error in opening file ./nope.txt"));
}

// A parse failure logs where and why, never the file: it may hold keys or be large.
TEST_F(ReadProtoOnDiskTest, BadTextLogsTheErrorOnly) {
  // Each case pairs malformed text with the exact line, column and reason expected in the log; the
  // last two checks catch any field value echoed into it.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"name: \"a\"\nno_such_field: 1\n",
       "Error in parsing ./bad.txt: line 2 column 14: Message type \"google.protobuf.FileDescriptorProto\" "
       "has no field named \"no_such_field\"."},
      {"name: 12 34", "Error in parsing ./bad.txt: line 1 column 7: Expected string, got: 12"},
      {"package: \"secret-key-material\"\nname: \"unterminated\n",
       "Error in parsing ./bad.txt: line 2 column 20: String literals cannot cross line boundaries."},
  };
  for (const auto& c : cases) {
    Write("bad.txt", c.text);
    // Created after Write, so each iteration sees only the log lines of its own read.
    LogCapture logs;
    google::protobuf::FileDescriptorProto msg;
    EXPECT_FALSE(ReadProtoOnDisk::FromStringFormat("bad.txt", &msg)) << c.text;
    // On failure, prints the first captured line to show what was logged instead.
    EXPECT_TRUE(logs.Contains(c.error)) << c.text << "\n" << (logs.lines.empty() ? "" : logs.lines[0]);
    EXPECT_FALSE(logs.Contains("secret-key-material")) << c.text;
    EXPECT_FALSE(logs.Contains("\"a\"")) << c.text;
  }
}

TEST_F(ReadProtoOnDiskTest, DirectoryFails) {
  // A directory can be named like a file; the expected message is the read error, not the open
  // error.
  std::filesystem::create_directories("conf/dir");
  LogCapture logs;
  google::protobuf::FileDescriptorProto msg;
  EXPECT_FALSE(ReadProtoOnDisk::FromStringFormat("conf/dir", &msg));
  EXPECT_TRUE(logs.Contains("Error in reading file ./conf/dir"));
}

TEST_F(ReadProtoOnDiskTest, NullMessageFails) {
  Write("f.txt", "");
  // A null message pointer is refused even when the file is readable.
  EXPECT_FALSE(ReadProtoOnDisk::FromStringFormat("f.txt", nullptr));
}

}  // namespace
}  // namespace common
}  // namespace quorvalis
