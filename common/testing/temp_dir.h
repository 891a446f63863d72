// A fresh temporary directory removed with everything in it at the end of the test.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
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
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

  // Writes `text` to `name` with `mode`, and returns the file's path.
  std::string Write(const std::string& name, const std::string& text, mode_t mode = 0644) const {
    std::string p = File(name);
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    ::chmod(p.c_str(), mode);
    return p;
  }

 private:
  std::string path_;
};

}  // namespace qrv_test
