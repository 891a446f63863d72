/*
 * Checks fifsTextWriter against a sink that records its bytes and counts its writes. Each message
 * must reach the sink in exactly one write, and unparsable input must reach it not at all.
 */
#include "flow_info.pb.h"

#include "text_writer.h"

#include <gtest/gtest.h>

#include <string>

namespace deep::worker {
namespace {

// Counts calls, so the tests can tell one write per message from split writes.
class StringSink final : public runtime::Writer {
 public:
  runtime::IoResult Write(std::span<const std::byte> p) override {
    ++writes;
    out.append(reinterpret_cast<const char*>(p.data()), p.size());
    return {p.size(), runtime::Error()};
  }
  std::string out;
  int writes = 0;
};

TEST(FifsTextWriter, WritesEachMessageAsTextInOneWrite) {
  StringSink sink;
  fifsTextWriter w(sink);
  SensorProto::FlowInfoFromSensor msg;
  msg.set_host_name("h1");
  msg.set_sensor_id("s1");
  std::string bin = msg.SerializeAsString();
  auto res = w.Write(runtime::AsBytes(bin));
  EXPECT_FALSE(res.err);
  EXPECT_EQ(res.n, bin.size());
  res = w.Write(runtime::AsBytes(bin));
  EXPECT_EQ(sink.writes, 2);
  // Two messages give two complete text blocks back to back, with no separator between them.
  EXPECT_EQ(sink.out, "host_name: \"h1\"\nsensor_id: \"s1\"\nhost_name: \"h1\"\nsensor_id: \"s1\"\n");
}

TEST(FifsTextWriter, UnparsableInputWritesNothing) {
  StringSink sink;
  fifsTextWriter w(sink);
  // Input that is not valid wire format is reported with n of 0 and an error.
  auto res = w.Write(runtime::AsBytes("\xff\xff\xff"));
  EXPECT_EQ(res.n, 0u);
  EXPECT_TRUE(res.err);
  EXPECT_EQ(sink.writes, 0);
}

}  // namespace
}  // namespace deep::worker
