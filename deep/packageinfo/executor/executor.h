// Runs one command as a named user with a time limit and streams its standard output as lines.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "runtime/chan.h"
#include "runtime/context.h"
#include "runtime/error.h"

namespace deep::executor {

// Longest line, line end included, that a command may print.
inline constexpr size_t kMaxLineBytes = 65536;
// Standard error bytes kept for the exit error.
inline constexpr size_t kMaxStderrBytes = 2048;

class Executor {
 public:
  virtual ~Executor() = default;
  // Fills `lines` and closes it before returning, in every case.
  virtual runtime::Error Execute(const runtime::Context& ctx, const std::string& user,
                                 runtime::Chan<std::string>& lines) = 0;
};

class CommandExecutor final : public Executor {
 public:
  // A timeout below zero means none.
  CommandExecutor(std::string command, std::vector<std::string> parameters,
                  std::chrono::milliseconds timeout)
      : Command(std::move(command)), Parameters(std::move(parameters)), timeout_(timeout) {}

  runtime::Error Execute(const runtime::Context& ctx, const std::string& user,
                         runtime::Chan<std::string>& lines) override;
  // True when Command names an executable on the search path.
  bool LookPath() const;
  // "Command [p1 p2 ...]".
  std::string String() const;

  std::string Command;
  std::vector<std::string> Parameters;

 private:
  std::chrono::milliseconds timeout_;
};

// The executable that `name` runs: itself when it holds a slash, else the first executable
// regular file of that name on PATH; empty when there is none.
std::string LookPath(const std::string& name);

}  // namespace deep::executor
