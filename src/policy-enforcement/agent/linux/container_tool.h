#ifndef QRV_ENFORCEMENT_AGENT_LINUX_CONTAINER_TOOL_H_
#define QRV_ENFORCEMENT_AGENT_LINUX_CONTAINER_TOOL_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quorvalis {
namespace enforcement_agent {

// Where the container tool may live: never the inherited search path, as it runs as root.
inline const std::vector<std::string> kContainerToolDirs = {
    "/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"};
// Largest input or output exchanged with the tool.
constexpr size_t kMaxContainerInputSize = 8388607;
constexpr size_t kMaxContainerOutputSize = 8388608;
// A tool silent for this long has no output to take.
constexpr int kContainerOutputWaitMs = 5000;

// The first name in dirs that is a regular executable owned by root and not writable by
// group or others; "" when there is none (each refused candidate is logged).
std::string FindContainerTool(const std::string& name, const std::vector<std::string>& dirs);

struct ContainerToolRun {
  int result = 0;             // PolicyErrorReason number
  bool output_taken = false;  // the tool closed its output within the limits
  std::string output;
};

// Starts the tool at path, writes input whole to its standard input and reads its standard
// output, all within wait_seconds; a tool still running then is killed. Always reaped.
ContainerToolRun RunContainerTool(const std::string& path, const std::string& input,
                                  uint32_t wait_seconds);

}  // namespace enforcement_agent
}  // namespace quorvalis

#endif  // QRV_ENFORCEMENT_AGENT_LINUX_CONTAINER_TOOL_H_
