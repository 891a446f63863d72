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
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::copy_file(program, path_, fs::copy_options::overwrite_existing, ec);
    if (!ec) fs::permissions(path_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec, ec);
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
