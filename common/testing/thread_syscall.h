// What a thread waits in, as /proc shows it: for tests that act once a thread has blocked rather
// than after a sleep they hope is long enough.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <thread>

namespace qrv_test {

// The system calls poll(2) may wait in.
#ifdef SYS_poll
inline constexpr std::initializer_list<long> kPollCalls = {SYS_poll, SYS_ppoll};
#else
inline constexpr std::initializer_list<long> kPollCalls = {SYS_ppoll};
#endif

// True when a thread of process `pid` named `name` waits in one of the system calls `nrs`.
inline bool ThreadInSyscall(pid_t pid, const std::string& name, std::initializer_list<long> nrs) {
  std::error_code ec;
  const std::filesystem::path tasks = std::filesystem::path("/proc") / std::to_string(pid) / "task";
  for (const auto& t : std::filesystem::directory_iterator(tasks, ec)) {
    std::string comm, call;
    std::getline(std::ifstream(t.path() / "comm"), comm);
    if (comm != name) continue;
    std::ifstream(t.path() / "syscall") >> call;
    for (long nr : nrs) {
      if (call == std::to_string(nr)) return true;
    }
  }
  return false;
}

// Whether one does within a minute.
inline bool WaitThreadInSyscall(pid_t pid, const std::string& name, std::initializer_list<long> nrs) {
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
       std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
    if (ThreadInSyscall(pid, name, nrs)) return true;
  }
  return false;
}

}  // namespace qrv_test
