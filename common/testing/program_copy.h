// A copy of a program of the build, beside it, for one test alone: a user probe fires wherever
// its code runs, so a test that counts its probe's hits probes a file that no test beside it runs.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

namespace qrv::testing {

class ProgramCopy {
 public:
  explicit ProgramCopy(const std::string& program) : path_(program + ".copy-" + std::to_string(::getpid())) {
    std::error_code ec;  // the copy keeps the program's mode
    std::filesystem::copy_file(program, path_, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) error_ = "copying " + program + ": " + ec.message();
  }
  ~ProgramCopy() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  ProgramCopy(const ProgramCopy&) = delete;
  ProgramCopy& operator=(const ProgramCopy&) = delete;

  const char* path() const { return path_.c_str(); }
  // Empty when the copy is there, else why not.
  const std::string& error() const { return error_; }

 private:
  const std::string path_;
  std::string error_;
};

}  // namespace qrv::testing
