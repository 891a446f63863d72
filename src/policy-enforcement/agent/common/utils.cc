/*
 * String, file and rule-matching helpers for the enforcement agent. The file readers open paths
 * resolved by UnitTestUtils::GetAbsolutePath and close them through a unique_ptr deleter. They
 * take a size limit in which 0 or less means no limit, and they leave the caller's output
 * unchanged on failure, except that ReadFileToByteArray hands over its buffer before it reads.
 * ValidateSensorId and CompareTwoTextFiles build on ReadTextToString. The subnet and port
 * predicates share mask and range helpers, and they treat a zero prefix, a zero protocol, an empty
 * interface or the port range 0-0 / 0-65535 as a wildcard.
 */
#include "policy-enforcement/agent/common/utils.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>

#include <glog/logging.h>

#include "common/unit_test_utils.h"

namespace quorvalis {
namespace enforcement_agent {
namespace utils {

using quorvalis::common::UnitTestUtils;

namespace {

// Sensor id files larger than this many bytes fail to read, so ValidateSensorId rejects them.
constexpr int kSensorIdSizeLimit = 1024;
// The prefix is compared using sizeof minus one, which leaves out the terminating NUL and gives 5
// characters.
constexpr char kInvalidSensorIdPrefix[] = "uuid-";
constexpr uint32_t kMaxPort = 65535;
// Valid protocol numbers are 0 to 255.
constexpr uint32_t kIpProtocolLimit = 256;

// This deleter lets every return path in the readers close the file without an explicit fclose.
struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Size of an open file by seeking to its end; -1 when it cannot be told.
long FileSize(FILE* f) {
  if (fseek(f, 0, SEEK_END) != 0) {
    return -1;
  }
  const long size = ftell(f);
  // The position is reset to the start, so the following fread reads from byte 0.
  if (fseek(f, 0, SEEK_SET) != 0) {
    return -1;
  }
  return size;
}

}  // namespace

// The result always holds at least one piece: a text with n delimiters yields n+1 pieces, empty
// ones included. For example, "a,,b" becomes "a", "" and "b". The output is cleared first.
void SplitStringByChar(const std::string& text, std::vector<std::string>* out, char delimiter) {
  out->clear();
  size_t start = 0;
  while (true) {
    const size_t pos = text.find(delimiter, start);
    if (pos == std::string::npos) {
      out->push_back(text.substr(start));
      return;
    }
    out->push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

// Only the first occurrence is replaced. The result is false, and text is left untouched, when
// from does not occur.
bool StringReplace(std::string* text, const std::string& from, const std::string& to) {
  const size_t pos = text->find(from);
  if (pos == std::string::npos) {
    return false;
  }
  text->replace(pos, from.size(), to);
  return true;
}

bool SubStringExist(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

bool CompareStringVector(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return a == b;
}

// Only one trailing '\n' is removed. A preceding '\r', or a second newline, stays.
void RemoveLastCarriageReturn(std::string* text) {
  if (!text->empty() && text->back() == '\n') {
    text->pop_back();
  }
}

// Each pass clears the lowest set bit, so the loop runs once per set bit. For 0x80000001, the
// first pass leaves 0x80000000 and the second leaves 0.
uint32_t GetBitCount(uint32_t value) {
  uint32_t count = 0;
  for (; value != 0; value &= value - 1) {
    ++count;
  }
  return count;
}

// An empty path fails without logging. The size from seeking is checked against the limit before
// any read, and the file is then read in 4 KiB chunks. out is assigned only when the whole read
// succeeds.
bool ReadTextToString(const std::string& path, std::string* out, int size_limit) {
  if (path.empty()) {
    return false;
  }
  FilePtr f(fopen(UnitTestUtils::GetAbsolutePath(path).c_str(), "rb"));
  if (!f) {
    LOG(ERROR) << "Unable to open file " << path << " for reading";
    return false;
  }
  const long size = FileSize(f.get());
  if (size < 0) {
    LOG(ERROR) << "Unable to open file " << path << " for reading";
    return false;
  }
  // A limit of 0 or less disables the check, so any size is accepted.
  if (size_limit > 0 && size > size_limit) {
    LOG(ERROR) << "File size is too large: " << size;
    return false;
  }
  VLOG(2) << "File size: " << size;
  // The text collects in a local string, so out keeps its old value on every failure path.
  std::string content;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof(chunk), f.get())) > 0) {
    content.append(chunk, n);
    // The file may grow while it is read; the limit holds for what is kept.
    if (size_limit > 0 && content.size() > static_cast<size_t>(size_limit)) {
      LOG(ERROR) << "File size is too large: " << content.size();
      return false;
    }
  }
  // fread returning 0 can mean either end of file or an error, and ferror tells the two apart.
  if (ferror(f.get())) {
    LOG(ERROR) << "Unable to read file " << path;
    return false;
  }
  *out = std::move(content);
  VLOG(2) << "Text size: " << out->size();
  return true;
}

// An empty path counts as success and writes nothing. The file is truncated and written in binary
// mode, so earlier content is replaced and line endings are kept as they are.
bool WriteStringToText(const std::string& content, const std::string& path) {
  if (path.empty()) {
    return true;
  }
  const std::string full_path = UnitTestUtils::GetAbsolutePath(path);
  std::ofstream out(full_path, std::ios::out | std::ios::trunc | std::ios::binary);
  if (!out.is_open()) {
    LOG(ERROR) << "Unable to open file " << full_path << " for writing";
    return false;
  }
  out << content;
  return true;
}

// The size checks run in order before allocation: an unknown size, a size above int's range, then
// the caller's limit. After allocation, *buffer and *size are set before the read, so the caller
// owns the buffer even when the read then fails.
bool ReadFileToByteArray(const std::string& path, uint8_t** buffer, int* size, int size_limit) {
  if (path.empty() || buffer == nullptr || size == nullptr) {
    return false;
  }
  FilePtr f(fopen(UnitTestUtils::GetAbsolutePath(path).c_str(), "rb"));
  if (!f) {
    LOG(ERROR) << "Unable to open file " << path << " for reading";
    return false;
  }
  const long file_size = FileSize(f.get());
  VLOG(2) << "File size: " << file_size;
  if (file_size < 0 || file_size > std::numeric_limits<int>::max() ||
      (size_limit > 0 && file_size > size_limit)) {
    LOG(ERROR) << "File size is too large: " << file_size;
    return false;
  }
  // One extra byte so an empty file still gets a buffer of its own.
  uint8_t* data = static_cast<uint8_t*>(malloc(static_cast<size_t>(file_size) + 1));
  if (data == nullptr) {
    LOG(ERROR) << "Failed to allocate buffer of size: " << file_size;
    return false;
  }
  *buffer = data;
  *size = static_cast<int>(file_size);
  // The whole file is read as one item, so nitems is 1 only after a full read. An empty file reads
  // nothing and returns false with its one-byte buffer already handed to the caller.
  const size_t nitems = file_size > 0 ? fread(data, static_cast<size_t>(file_size), 1, f.get()) : 0;
  if (nitems != 1) {
    LOG(ERROR) << "Unable to read the file content: nitems = " << nitems;
    return false;
  }
  return true;
}

// The result is false if either file cannot be read within the limit. Otherwise it compares the
// full contents byte for byte.
bool CompareTwoTextFiles(const std::string& path1, const std::string& path2, int size_limit) {
  std::string a;
  std::string b;
  if (!ReadTextToString(path1, &a, size_limit) || !ReadTextToString(path2, &b, size_limit)) {
    return false;
  }
  return a == b;
}

// The file is read with a 1024-byte limit, and any content that does not start with "uuid-" is
// accepted, including empty content.
bool ValidateSensorId(const std::string& path) {
  std::string content;
  if (!ReadTextToString(path, &content, kSensorIdSizeLimit)) {
    LOG(ERROR) << "Unable to read sensor_id from file";
    return false;
  }
  // compare clips its count to the content's length, so content shorter than the prefix, such as
  // "uuid", never equals it.
  if (content.compare(0, sizeof(kInvalidSensorIdPrefix) - 1, kInvalidSensorIdPrefix) == 0) {
    LOG(ERROR) << "Invalid sensor_id format";
    return false;
  }
  return true;
}

uint64_t BuildNetworkMask64Bit(uint32_t prefix_length) {
  // Shifting a 64-bit value by 64 is undefined in C++, so prefix 0 returns early.
  if (prefix_length == 0) {
    return 0;
  }
  if (prefix_length >= 64) {
    return ~0ULL;
  }
  // For prefix 24, all ones shifted left by 40 leaves the top 24 bits set.
  return ~0ULL << (64 - prefix_length);
}

bool IsSameSubnet64Bit(uint64_t a, uint64_t b, uint64_t mask) { return (a & mask) == (b & mask); }

// The address is handled as two 64-bit words. ntohll brings each word into host order, so the
// mask's top bits line up with the address's leading bits. A prefix above 64 needs the first words
// to be equal and masks only the second. Prefixes above 128 return false.
bool IsSameSubnet(const IPAddress* a, const IPAddress* b, uint32_t prefix_length) {
  if (prefix_length == 0) {
    return true;
  }
  if (prefix_length < 64) {
    return IsSameSubnet64Bit(ntohll(a->words[0]), ntohll(b->words[0]),
                             BuildNetworkMask64Bit(prefix_length));
  }
  if (prefix_length == 64) {
    return a->words[0] == b->words[0];
  }
  if (prefix_length < 128) {
    return a->words[0] == b->words[0] &&
           IsSameSubnet64Bit(ntohll(a->words[1]), ntohll(b->words[1]),
                             BuildNetworkMask64Bit(prefix_length - 64));
  }
  if (prefix_length == 128) {
    // At exactly 128 bits, the whole address must be equal.
    return a->Equal(*b);
  }
  return false;
}

// Two prefixes overlap when the addresses match at the shorter prefix. For example, a/24 and b/16
// are tested at /16.
bool IsAddressOverlapped(const IPAddress* a, uint32_t a_prefix_length, const IPAddress* b,
                         uint32_t b_prefix_length) {
  if (a == nullptr || b == nullptr || a_prefix_length > 128 || b_prefix_length > 128) {
    return false;
  }
  return IsSameSubnet(a, b, std::min(a_prefix_length, b_prefix_length));
}

// An empty name stands for any interface, so it overlaps every name.
bool IsInterfaceOverlapped(const std::string& a, const std::string& b) {
  return a.empty() || b.empty() || a == b;
}

// 0 matches any protocol, but only within 0 to 255. A value of 256 or more is rejected even
// against 0.
bool IsSameIpProtocol(uint32_t a, uint32_t b) {
  if (a >= kIpProtocolLimit || b >= kIpProtocolLimit) {
    return false;
  }
  return a == 0 || b == 0 || a == b;
}

// INVALID never matches, not even against itself.
bool IsSameDirection(Direction a, Direction b) { return a == b && a != Direction::INVALID; }

// Any difference between the two strings counts, including a difference in case.
bool IsOffendingAction(const std::string& a, const std::string& b) { return a != b; }

// Both bounds must lie in 0 to 65535, and start must not exceed end.
bool IsPortRangeValid(uint32_t start, uint32_t end) {
  return start <= end && start <= kMaxPort && end <= kMaxPort;
}

// Both 0-0 and 0-65535 count as "any port".
bool IsPortRangeAny(uint32_t start, uint32_t end) {
  return start == 0 && (end == 0 || end == kMaxPort);
}

// Invalid ranges never overlap, and "any" overlaps every valid range. Otherwise the ranges overlap
// when an end of one range lies inside the other.
bool IsPortRangeOverlapped(uint32_t start1, uint32_t end1, uint32_t start2, uint32_t end2) {
  if (!IsPortRangeValid(start1, end1) || !IsPortRangeValid(start2, end2)) {
    return false;
  }
  if (IsPortRangeAny(start1, end1) || IsPortRangeAny(start2, end2)) {
    return true;
  }
  // For example, 80-100 and 85-90: end1 100 is above end2 90, but end2 90 lies in [80,100], so
  // they overlap.
  return (end1 >= start2 && end1 <= end2) || (end2 >= start1 && end2 <= end1);
}

bool IsPortRangeApplicable(uint32_t start, uint32_t end) {
  // Ranges meaning "any" are excluded. A range such as 0-10 is applicable because its end is at
  // least 1.
  return !IsPortRangeAny(start, end) && end >= 1 && end <= kMaxPort && start <= end;
}

// Besides exact equality, two different spellings of "any", such as 0-0 and 0-65535, also count as
// equal.
bool PortRangeEqual(uint32_t start1, uint32_t end1, uint32_t start2, uint32_t end2) {
  return (start1 == start2 && end1 == end2) ||
         (IsPortRangeAny(start1, end1) && IsPortRangeAny(start2, end2));
}

}  // namespace utils
}  // namespace enforcement_agent
}  // namespace quorvalis
