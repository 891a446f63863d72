// The static copy of the schemas, linked whole: every file registers with the generated pool and
// factory although this program refers to none of their code, where an archive linked the usual
// way would leave every file out.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

TEST(StaticSchemas, EveryFileRegisters) {
  const google::protobuf::DescriptorPool *pool = google::protobuf::DescriptorPool::generated_pool();
  std::istringstream files(QRV_WIRE_PROTO_FILES);
  std::string path;
  int count = 0;
  while (std::getline(files, path, ':')) {
    EXPECT_NE(pool->FindFileByName(path), nullptr) << path;
    count++;
  }
  EXPECT_GT(count, 1);
  // The messages have their generated classes, not only descriptors.
  const google::protobuf::Descriptor *flow = pool->FindMessageTypeByName("SensorProto.FlowInfoFromSensor");
  ASSERT_NE(flow, nullptr);
  EXPECT_NE(google::protobuf::MessageFactory::generated_factory()->GetPrototype(flow), nullptr);
}

}  // namespace
