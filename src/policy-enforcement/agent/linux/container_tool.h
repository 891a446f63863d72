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

// Opens the first file called name in dirs that is a regular executable owned by root and not
// writable by group or others, in a directory whose every component is owned by root and not
// writable by group or others; symbolic links are not followed. Returns the open descriptor
// (the caller closes it), or -1 with why filled: each refused candidate and its reason, or
// "No such file or directory" when there was none.
int OpenContainerTool(const std::string& name, const std::vector<std::string>& dirs,
                      std::string* why);

struct ContainerToolRun {
  int result = 0;             // PolicyErrorReason number
  bool output_taken = false;  // the tool closed its output within the limits
  std::string output;
};

// Starts the opened tool (exactly the file checked, whatever its path names now), writes input whole to its standard input and reads its standard
// output, all within wait_seconds; a tool still running then is killed. Always reaped.
ContainerToolRun RunContainerTool(int tool_fd, const std::string& input,
                                  uint32_t wait_seconds);

}  // namespace enforcement_agent
}  // namespace quorvalis

#endif  // QRV_ENFORCEMENT_AGENT_LINUX_CONTAINER_TOOL_H_
