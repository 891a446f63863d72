#ifndef QRV_ENFORCEMENT_AGENT_COMMON_UTILS_H_
#define QRV_ENFORCEMENT_AGENT_COMMON_UTILS_H_

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "policy-enforcement/agent/common/ip_address.h"

namespace quorvalis {
namespace enforcement_agent {
namespace utils {

// Formatted extraction of one integer; 0 for text that holds no number or one that does not
// fit T. Characters after the number are ignored.
template <typename T>
T StringToNumber(const std::string& text) {
  std::istringstream in(text);
  T value{};
  in >> value;
  if (in.fail()) {
    return T{};
  }
  return value;
}

void SplitStringByChar(const std::string& text, std::vector<std::string>* out, char delimiter);
bool StringReplace(std::string* text, const std::string& from, const std::string& to);
bool SubStringExist(const std::string& text, const std::string& part);
bool CompareStringVector(const std::vector<std::string>& a, const std::vector<std::string>& b);
void RemoveLastCarriageReturn(std::string* text);
uint32_t GetBitCount(uint32_t value);

// Files: every path is resolved below the working directory ("./" + path).
bool ReadTextToString(const std::string& path, std::string* out, int size_limit);
bool WriteStringToText(const std::string& content, const std::string& path);
// The buffer is the caller's, freed with free().
bool ReadFileToByteArray(const std::string& path, uint8_t** buffer, int* size, int size_limit);
bool CompareTwoTextFiles(const std::string& path1, const std::string& path2, int size_limit);
bool ValidateSensorId(const std::string& path);

// Predicates on addresses, interfaces, protocols, directions, actions and ports.
uint64_t BuildNetworkMask64Bit(uint32_t prefix_length);
bool IsSameSubnet64Bit(uint64_t a, uint64_t b, uint64_t mask);
bool IsSameSubnet(const IPAddress* a, const IPAddress* b, uint32_t prefix_length);
bool IsAddressOverlapped(const IPAddress* a, uint32_t a_prefix_length, const IPAddress* b,
                         uint32_t b_prefix_length);
bool IsInterfaceOverlapped(const std::string& a, const std::string& b);
bool IsSameIpProtocol(uint32_t a, uint32_t b);
bool IsSameDirection(Direction a, Direction b);
bool IsOffendingAction(const std::string& a, const std::string& b);
bool IsPortRangeValid(uint32_t start, uint32_t end);
bool IsPortRangeAny(uint32_t start, uint32_t end);
bool IsPortRangeOverlapped(uint32_t start1, uint32_t end1, uint32_t start2, uint32_t end2);
bool IsPortRangeApplicable(uint32_t start, uint32_t end);
bool PortRangeEqual(uint32_t start1, uint32_t end1, uint32_t start2, uint32_t end2);

}  // namespace utils
}  // namespace enforcement_agent
}  // namespace quorvalis

#endif  // QRV_ENFORCEMENT_AGENT_COMMON_UTILS_H_
