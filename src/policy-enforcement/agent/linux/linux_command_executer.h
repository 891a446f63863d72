#ifndef QRV_ENFORCEMENT_AGENT_LINUX_LINUX_COMMAND_EXECUTER_H_
#define QRV_ENFORCEMENT_AGENT_LINUX_LINUX_COMMAND_EXECUTER_H_

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include <gflags/gflags_declare.h>

DECLARE_bool(test_mode);

namespace quorvalis {
namespace enforcement_agent {

// Time a command may run before it is killed; a restore of a large table takes seconds.
inline constexpr std::chrono::milliseconds kDefaultCommandDeadline = std::chrono::minutes(2);

// One program run: its argument vector (argv[0] looked up in PATH) and, optionally, a file
// fed on its standard input. Nothing is interpreted by a shell.
struct Command {
  std::vector<std::string> argv;
  std::string stdin_file;
  // Past this the command and its process group are killed and the run fails.
  std::chrono::milliseconds deadline = kDefaultCommandDeadline;
  // Runs also under --test_mode (probes that only read).
  bool run_in_test_mode = false;

  // The command as a line: the arguments joined by blanks, then " < " and the input file.
  std::string ToString() const;
};

// A tool text such as "ipset restore -!" split at blanks, followed by the extra arguments. A tool
// text with shell syntax (the operator's command flags may use it) is run by /bin/sh, the extra
// arguments passed to it as "$@" and never read as shell text.
Command MakeCommand(const std::string& tool, const std::vector<std::string>& extra_args = {},
                    const std::string& stdin_file = "");

// Runs one command with its standard error joined to its standard output, read through a pipe.
class LinuxCommandExecuter {
 public:
  explicit LinuxCommandExecuter(Command command);
  LinuxCommandExecuter(const LinuxCommandExecuter&) = delete;
  LinuxCommandExecuter& operator=(const LinuxCommandExecuter&) = delete;
  virtual ~LinuxCommandExecuter();

  // Starts the command for line reading; false when already started or it cannot be started.
  [[nodiscard]] bool Execute();
  // 1 with a whole line (its line feed included when present), 0 at the end of the output,
  // -1 when Execute was not called.
  [[nodiscard]] int ReadLine(std::string* out);
  // Runs the command to its end and returns its wait status (0 on success, -255 when it
  // could not be started); out (may be null) receives the whole output.
  [[nodiscard]] int ExecuteStoringOutput(std::string* out);
  [[nodiscard]] int ExecuteIgnoringOutput();
  // The wait status once the output has ended; a killed command gives its signal's status.
  int GetReturnCode() const;
  // True when the command was killed at its deadline.
  bool TimedOut() const { return timed_out_; }

 private:
  static constexpr int kNotRun = -255;
  // A single line longer than this is handed out in pieces of this size.
  static constexpr size_t kMaxLineLength = 1 << 20;

  std::string RunLine() const;
  void PrintTestModeLine() const;
  bool Start();
  // A run that ends before any program starts, as a shell would report it.
  void FailBeforeStart(int exit_code, const std::string& message);
  // Reads more output into buffer_; false at the end of the output or at the deadline.
  bool Fill();
  void Finish();

  Command command_;
  int return_code_ = kNotRun;
  int pipe_ = -1;
  pid_t child_ = -1;
  bool done_ = false;
  bool started_ = false;
  bool timed_out_ = false;
  std::chrono::steady_clock::time_point deadline_;
  std::string buffer_;
  size_t line_start_ = 0;  // where the next line begins in buffer_
};

// Runs one command to its end; the wait status, non-zero on any failure.
[[nodiscard]] int ExecuteCommand(const Command& command, std::string* out);

}  // namespace enforcement_agent
}  // namespace quorvalis

#endif  // QRV_ENFORCEMENT_AGENT_LINUX_LINUX_COMMAND_EXECUTER_H_
