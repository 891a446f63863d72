// Starts a program for a test: argv[0] is its path (no PATH search), standard input from `in`
// when given. The child exits 120 when it cannot take that input, 127 when the exec fails.
#pragma once

#include <unistd.h>

#include <string>
#include <vector>

namespace qrv_test {

// The child's pid, or -1 when fork fails.
inline pid_t Spawn(const std::vector<std::string>& args, int in = -1) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (in >= 0 && ::dup2(in, STDIN_FILENO) < 0) ::_exit(120);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

}  // namespace qrv_test
