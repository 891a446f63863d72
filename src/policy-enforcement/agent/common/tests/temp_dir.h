/*
 * Gives each test a new, uniquely named directory under /tmp made by mkdtemp and makes it the
 * working directory, so relative file names land there. TearDown returns to the saved directory
 * and deletes the new one with everything in it.
 */
#ifndef QRV_ENFORCEMENT_AGENT_COMMON_TESTS_TEMP_DIR_H_
#define QRV_ENFORCEMENT_AGENT_COMMON_TESTS_TEMP_DIR_H_

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace quorvalis {
namespace enforcement_agent {

// Runs a test inside a fresh working directory: the agent's files are all below it.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = std::filesystem::current_path();
    char tmpl[] = "/tmp/qrv_enf_XXXXXX";
    // mkdtemp fills in the X characters of tmpl in place, so tmpl then holds the path. If it
    // fails, the assertion ends SetUp.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    std::filesystem::current_path(old_cwd_);
    std::filesystem::remove_all(dir_);
  }
  // The name is taken relative to the current directory, and missing parent directories are
  // created first.
  static void WriteFile(const std::string& name, const std::string& content) {
    const auto parent = std::filesystem::path(name).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent);
    std::ofstream(name, std::ios::binary) << content;
  }
  // A file that cannot be opened reads as empty.
  static std::string ReadFile(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::filesystem::path old_cwd_;
  std::filesystem::path dir_;
};

}  // namespace enforcement_agent
}  // namespace quorvalis

#endif  // QRV_ENFORCEMENT_AGENT_COMMON_TESTS_TEMP_DIR_H_
