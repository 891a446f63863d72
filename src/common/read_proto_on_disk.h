#ifndef QRV_COMMON_READ_PROTO_ON_DISK_H_
#define QRV_COMMON_READ_PROTO_ON_DISK_H_

#include <string>

namespace google {
namespace protobuf {
class Message;
}  // namespace protobuf
}  // namespace google

namespace quorvalis {
namespace common {

class ReadProtoOnDisk {
 public:
  // Parses the protobuf text-format file "./" + path into message (cleared first).
  [[nodiscard]] static bool FromStringFormat(const std::string& path, google::protobuf::Message* message);
};

}  // namespace common
}  // namespace quorvalis

#endif  // QRV_COMMON_READ_PROTO_ON_DISK_H_
