// Starts a program for a test: argv[0] is its path (no PATH search), standard input from `in`
// and standard output and error to `out` and `err` when given. The child exits 120 when it cannot
// take them, 127 when the exec fails. RunToEnd runs one to its end and takes what it printed.
// WaitExeced waits for a child's exec to end.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace qrv_test {

// The child's pid, or -1 when fork fails.
inline pid_t Spawn(const std::vector<std::string>& args, int in = -1, int out = -1, int err = -1) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (in >= 0 && ::dup2(in, STDIN_FILENO) < 0) ::_exit(120);
    if (out >= 0 && ::dup2(out, STDOUT_FILENO) < 0) ::_exit(120);
    if (err >= 0 && ::dup2(err, STDERR_FILENO) < 0) ::_exit(120);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

// What a program that ran to its end printed, and how it ended.
struct Finished {
  int status;  // exit status, 128 + the signal that ended it, or -1 when it could not run
  std::string out;
  std::string err;
};

// Runs the program to its end with its standard output and error taken whole.
inline Finished RunToEnd(const std::vector<std::string>& args) {
  FILE* out = std::tmpfile();
  FILE* err = std::tmpfile();
  Finished r = {-1, "", ""};
  if (out != nullptr && err != nullptr) {
    const pid_t pid = Spawn(args, -1, ::fileno(out), ::fileno(err));
    int st = 0;
    if (pid > 0 && ::waitpid(pid, &st, 0) == pid) r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    for (auto [file, text] : {std::pair{out, &r.out}, std::pair{err, &r.err}}) {
      std::rewind(file);
      char buf[4096];
      for (size_t n; (n = std::fread(buf, 1, sizeof buf, file)) > 0;) text->append(buf, n);
    }
  }
  if (out != nullptr) std::fclose(out);
  if (err != nullptr) std::fclose(err);
  return r;
}

// Whether `pid` runs the program it exec'd with `args` within a minute. A close-on-exec pipe
// closes, and /proc/PID/exe changes, part way through an exec: the name, the credentials and the
// arguments of the new program come after, the arguments last.
inline bool WaitExeced(pid_t pid, const std::vector<std::string>& args) {
  std::string want;
  for (const std::string& a : args) want += a + '\0';
  const std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
       std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
    std::ifstream in(path, std::ios::binary);
    if (std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()) == want) return true;
  }
  return false;
}

}  // namespace qrv_test
