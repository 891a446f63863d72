// Two network namespaces made by the test, joined by a veth pair: "a" (10.77.0.1/24) in the first,
// "b" (10.77.0.2/24) in the second, IPv6 off so that only the test's traffic passes. Needs root and
// the ip command; ok() is false otherwise (skip with reason()). Everything goes at destruction.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace qrv_test {

class VethNamespaces {
 public:
  VethNamespaces() {
    if (geteuid() != 0) {
      reason_ = "needs root to make network namespaces";
      return;
    }
    std::string tag = std::to_string(getpid()) + "x" + std::to_string(counter()++);
    ns_a_ = "qrvA" + tag;
    ns_b_ = "qrvB" + tag;
    dev_a_ = ("qa" + tag).substr(0, 15);
    dev_b_ = ("qb" + tag).substr(0, 15);
    made_ = Run({"ip", "netns", "add", ns_a_}) == 0 && Run({"ip", "netns", "add", ns_b_}) == 0;
    bool up = made_ &&
              Run({"ip", "-n", ns_a_, "link", "add", dev_a_, "type", "veth", "peer", "name", dev_b_, "netns", ns_b_}) == 0;
    for (const auto &[ns, dev, addr] : {std::tuple{ns_a_, dev_a_, kAddrA}, std::tuple{ns_b_, dev_b_, kAddrB}}) {
      up = up && Run({"ip", "netns", "exec", ns, "sysctl", "-q", "-w", "net.ipv6.conf.all.disable_ipv6=1"}) == 0 &&
           Run({"ip", "-n", ns, "addr", "add", std::string(addr) + "/24", "dev", dev}) == 0 &&
           Run({"ip", "-n", ns, "link", "set", dev, "up"}) == 0 && Run({"ip", "-n", ns, "link", "set", "lo", "up"}) == 0;
    }
    if (!up) reason_ = "could not make the network namespaces and the veth pair (ip netns, veth)";
    ok_ = up;
  }
  ~VethNamespaces() {
    if (made_) {
      Run({"ip", "netns", "del", ns_a_});
      Run({"ip", "netns", "del", ns_b_});
    }
  }
  VethNamespaces(const VethNamespaces &) = delete;
  VethNamespaces &operator=(const VethNamespaces &) = delete;

  static constexpr const char *kAddrA = "10.77.0.1";
  static constexpr const char *kAddrB = "10.77.0.2";

  bool ok() const { return ok_; }
  const std::string &reason() const { return reason_; }
  const std::string &ns_a() const { return ns_a_; }
  const std::string &ns_b() const { return ns_b_; }
  const std::string &dev_a() const { return dev_a_; }
  const std::string &dev_b() const { return dev_b_; }

  // Runs fn on a thread of its own inside the namespace; returns when fn has.
  static void RunIn(const std::string &ns, const std::function<void()> &fn) {
    std::thread t([&] {
      int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
        if (fd >= 0) close(fd);
        return;
      }
      close(fd);
      fn();
    });
    t.join();
  }

  // A command's exit status (no shell), its output to `out` when given, else discarded.
  static int Run(const std::vector<std::string> &argv, std::string *out = nullptr) {
    int pipefd[2];
    if (pipe(pipefd) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
      int devnull = open("/dev/null", O_WRONLY);
      dup2(out != nullptr ? pipefd[1] : devnull, 1);
      dup2(devnull, 2);
      close(pipefd[0]);
      std::vector<char *> args;
      for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(pipefd[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0) {
      if (out != nullptr) out->append(buf, static_cast<size_t>(n));
    }
    close(pipefd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  static int &counter() {
    static int n = 0;
    return n;
  }

  bool made_ = false;
  bool ok_ = false;
  std::string reason_;
  std::string ns_a_, ns_b_, dev_a_, dev_b_;
};

}  // namespace qrv_test
