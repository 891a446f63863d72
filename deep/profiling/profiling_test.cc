#include "profiling/profiling.h"

#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace deep::profiling {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Profiling, CpuProfileHasHeaderSamplesTrailerAndMaps) {
  fs::path file = fs::temp_directory_path() / ("cpu." + std::to_string(getpid()) + ".prof");
  ASSERT_FALSE(StartCPUProfile(file.string()));
  EXPECT_TRUE(StartCPUProfile(file.string()));  // one profile at a time
  // Burn about 300 ms of CPU.
  timespec start, now;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &start);
  volatile uint64_t x = 0;
  do {
    for (int i = 0; i < 100000; ++i) x = x + static_cast<uint64_t>(i);
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  } while ((now.tv_sec - start.tv_sec) * 1000000000L + (now.tv_nsec - start.tv_nsec) < 300000000L);
  ASSERT_FALSE(StopCPUProfile());
  std::string data = Slurp(file);
  fs::remove(file);
  ASSERT_GE(data.size(), 8u * 8);
  const auto* w = reinterpret_cast<const uintptr_t*>(data.data());
  EXPECT_EQ(w[0], 0u);
  EXPECT_EQ(w[1], 3u);
  EXPECT_EQ(w[2], 0u);
  EXPECT_EQ(w[3], 10000u);
  // Walk the records to the trailer.
  size_t i = 5, samples = 0;
  const size_t nwords = data.size() / sizeof(uintptr_t);
  while (i + 2 < nwords && !(w[i] == 0 && w[i + 1] == 1 && w[i + 2] == 0)) {
    ASSERT_EQ(w[i], 1u);
    ASSERT_GE(w[i + 1], 1u);
    ASSERT_LE(w[i + 1], 32u);
    i += 2 + w[i + 1];
    ++samples;
  }
  EXPECT_GE(samples, 5u);
  ASSERT_LT(i + 2, nwords);
  std::string maps = data.substr((i + 3) * sizeof(uintptr_t));
  EXPECT_NE(maps.find("r-xp"), std::string::npos);
}

TEST(Profiling, HeapProfileAndUncreatableFiles) {
  fs::path file = fs::temp_directory_path() / ("heap." + std::to_string(getpid()) + ".xml");
  ASSERT_FALSE(WriteHeapProfile(file.string()));
  EXPECT_NE(Slurp(file).find("<malloc version="), std::string::npos);
  fs::remove(file);
  EXPECT_TRUE(WriteHeapProfile("/nonexistent-dir/heap"));
  EXPECT_TRUE(StartCPUProfile("/nonexistent-dir/cpu"));
  EXPECT_FALSE(StopCPUProfile());  // nothing was started
}

}  // namespace
}  // namespace deep::profiling
