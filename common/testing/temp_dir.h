// A fresh temporary directory, removed with everything in it at the end of the test; optionally
// the working directory while it lives.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace qrv_test {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/qrv_test_XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    path_ = made != nullptr ? made : "";
    // Readable by the unprivileged users some tests run commands as.
    if (made != nullptr) ::chmod(made, 0755);
  }
  ~TempDir() {
    if (entered_ && ::chdir(old_.c_str()) != 0) {
      // Nothing left to do: the directory goes anyway.
    }
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

  // Writes `text` to `name` (making its directories) with `mode`, and returns the file's path.
  std::string Write(const std::string& name, const std::string& text, mode_t mode = 0644) const {
    std::string p = File(name);
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    ::chmod(p.c_str(), mode);
    return p;
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(File(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // Makes the directory the working directory until destruction.
  void Enter() {
    old_ = std::filesystem::current_path().string();
    entered_ = ::chdir(path_.c_str()) == 0;
  }

 private:
  std::string path_;
  std::string old_;
  bool entered_ = false;
};

}  // namespace qrv_test
