// Test support: a fresh temporary directory, optionally the working directory for the test.
#pragma once
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace sensor_test {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/qrv_sensor_test_XXXXXX";
    char *made = mkdtemp(tmpl);
    path_ = made != nullptr ? made : "";
  }
  ~TempDir() {
    if (entered_) {
      if (chdir(old_.c_str()) != 0) {
      }
    }
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const std::string &path() const { return path_; }
  std::string File(const std::string &name) const { return path_ + "/" + name; }

  void Write(const std::string &name, const std::string &text) const {
    std::filesystem::create_directories(std::filesystem::path(File(name)).parent_path());
    std::ofstream(File(name), std::ios::binary) << text;
  }
  std::string Read(const std::string &name) const {
    std::ifstream in(File(name), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  // Makes the directory the working directory until destruction.
  void Enter() {
    old_ = std::filesystem::current_path().string();
    entered_ = chdir(path_.c_str()) == 0;
  }

 private:
  std::string path_;
  std::string old_;
  bool entered_ = false;
};

}  // namespace sensor_test
