// Tests that need a system user of their own: the calling thread (and every thread and process it
// starts later) moves into a private mount namespace where copies of /etc/passwd and /etc/group,
// holding the test's user in place of any host user of that name, are bind-mounted over the
// originals. The host's user database is never changed, and whether the agent is installed on the
// host does not matter.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

namespace qrv_test {

struct PrivateUser {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string skip;  // why the user could not be made; empty on success
};

// A copy of the user or group database `from` in dir/file where `name` is the test's own: the
// host's entry of that name (the installed agent has one) is left out, and so is its membership of
// other groups; `line` is appended.
inline std::string CopyWithOwnEntry(const char* from, const std::string& dir, const char* file,
                                    const std::string& name, const std::string& line) {
  std::ifstream in(from);
  std::string text;
  for (std::string entry; std::getline(in, entry);) {
    if (entry.rfind(name + ":", 0) == 0) continue;
    // A group's members are its fourth field, a comma-separated list.
    size_t members = std::string(file) == "group" ? entry.find(':') : std::string::npos;
    for (int i = 0; i < 2 && members != std::string::npos; ++i) members = entry.find(':', members + 1);
    if (members != std::string::npos) {
      std::string kept;
      std::stringstream list(entry.substr(members + 1));
      for (std::string member; std::getline(list, member, ',');) {
        if (member != name) kept += (kept.empty() ? "" : ",") + member;
      }
      entry = entry.substr(0, members + 1) + kept;
    }
    text += entry + '\n';
  }
  std::string path = dir + "/" + file;
  std::ofstream out(path);
  out << text << line << '\n';
  out.close();
  ::chmod(path.c_str(), 0644);
  return out ? path : std::string();
}

// Adds `name` once per process; later calls return the first result.
inline const PrivateUser& AddPrivateUser(const std::string& name) {
  static const PrivateUser made = [&] {
    PrivateUser u;
    if (::geteuid() != 0) {
      u.skip = "needs root to make a private mount namespace";
      return u;
    }
    if (::access("/var/run/nscd/socket", F_OK) == 0) {
      u.skip = "nscd runs: lookups would not see the private user database";
      return u;
    }
    if (::unshare(CLONE_NEWNS) != 0) {
      u.skip = std::string("unshare(CLONE_NEWNS): ") + strerror(errno);
      return u;
    }
    // Nothing mounted from here on may reach the host's namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      u.skip = std::string("making / private: ") + strerror(errno);
      return u;
    }
    uid_t id = 64000;
    while ((::getpwuid(id) != nullptr || ::getgrgid(id) != nullptr) && id < 65000) ++id;
    char tmpl[] = "/tmp/qrv-userdb-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      u.skip = std::string("mkdtemp: ") + strerror(errno);
      return u;
    }
    const std::string sid = std::to_string(id);
    std::string passwd = CopyWithOwnEntry("/etc/passwd", tmpl, "passwd", name,
                                          name + ":x:" + sid + ":" + sid + "::/nonexistent:/usr/sbin/nologin");
    std::string group = CopyWithOwnEntry("/etc/group", tmpl, "group", name, name + ":x:" + sid + ":");
    if (passwd.empty() || group.empty() ||
        ::mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(group.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0) {
      u.skip = std::string("bind-mounting the user database copies: ") + strerror(errno);
      return u;
    }
    // The mounts keep the files; the directory entries can go now.
    ::unlink(passwd.c_str());
    ::unlink(group.c_str());
    ::rmdir(tmpl);
    u.uid = id;
    u.gid = id;
    return u;
  }();
  return made;
}

}  // namespace qrv_test
