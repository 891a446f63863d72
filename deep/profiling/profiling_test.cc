/*
 * Checks the profiling functions against the files they produce: the CPU profile's binary layout
 * and samples, and the heap profile's text naming a known block. It also checks the errors from a
 * second start, from a missing directory and from a build without the heap profiler. Files go to
 * the temp directory with the pid in their names.
 */
#include "profiling/profiling.h"

#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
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

fs::path TempFile(const std::string& name) {
  // The pid keeps concurrent runs of the test from sharing a file.
  return fs::temp_directory_path() / (name + "." + std::to_string(getpid()));
}

TEST(Profiling, CpuProfileHasHeaderSamplesTrailerAndMaps) {
  fs::path file = TempFile("cpu.prof");
  ASSERT_FALSE(StartCPUProfile(file.string()));
  EXPECT_TRUE(StartCPUProfile(file.string()));  // one profile at a time
  // Burn about 300 ms of CPU.
  timespec start, now;
  // Process CPU time, not wall time, so the loop ends after 300 ms of computation however the
  // thread is scheduled. At 100 Hz that is about 30 samples against the 5 required.
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &start);
  // volatile keeps the loop from being optimized away.
  volatile uint64_t x = 0;
  do {
    for (int i = 0; i < 100000; ++i) x = x + static_cast<uint64_t>(i);
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  } while ((now.tv_sec - start.tv_sec) * 1000000000L + (now.tv_nsec - start.tv_nsec) < 300000000L);
  ASSERT_FALSE(StopCPUProfile());
  std::string data = Slurp(file);
  fs::remove(file);
  // Room for at least the five header words and the three trailer words.
  ASSERT_GE(data.size(), 8u * 8);
  const auto* w = reinterpret_cast<const uintptr_t*>(data.data());
  EXPECT_EQ(w[0], 0u);
  EXPECT_EQ(w[1], 3u);
  EXPECT_EQ(w[2], 0u);
  EXPECT_EQ(w[3], 10000u);  // 100 Hz
  // Walk the records (count, depth, addresses) to the trailer.
  size_t i = 5, samples = 0;
  const size_t nwords = data.size() / sizeof(uintptr_t);
  // Records start after the five header words. Each is a sample count, a stack depth and that many
  // addresses, so a depth of 3 moves i by 5. A record of 0, 1, 0 is the trailer and ends the walk.
  while (i + 2 < nwords && !(w[i] == 0 && w[i + 1] == 1 && w[i + 2] == 0)) {
    ASSERT_GE(w[i], 1u);
    ASSERT_GE(w[i + 1], 1u);
    // A depth outside 1 to 256 means the walk has lost its alignment.
    ASSERT_LE(w[i + 1], 256u);
    samples += w[i];
    i += 2 + w[i + 1];
  }
  EXPECT_GE(samples, 5u);
  ASSERT_LT(i + 2, nwords);
  // The memory map follows the three trailer words as text; an r-xp line is an executable mapping.
  std::string maps = data.substr((i + 3) * sizeof(uintptr_t));
  EXPECT_NE(maps.find("r-xp"), std::string::npos);
}

// Keeps a block of a size no one else allocates alive through the profile.
[[gnu::noinline]] std::unique_ptr<char[]> AllocateMarker() {
  // A size no other code allocates, so the profile line for it belongs to this block alone.
  // noinline keeps AllocateMarker's own frame in the stack.
  auto p = std::make_unique<char[]>(3333333);
  p[0] = 1;
  return p;
}

TEST(Profiling, HeapProfileNamesTheLiveBlocksCallSite) {
  fs::path file = TempFile("heap.prof");
  // Without the profiler the start must fail, and then the test is skipped.
  if (!QRV_HEAP_PROFILER) {
    EXPECT_TRUE(StartHeapProfile(file.string()));
    GTEST_SKIP() << "heap profiling is left out of sanitizer builds";
  }
  ASSERT_FALSE(StartHeapProfile(file.string()));
  // `marker` lives until the test ends, so the block is still in use when the profile is written.
  auto marker = AllocateMarker();
  ASSERT_FALSE(WriteHeapProfile(file.string()));
  const std::string text = Slurp(file);
  fs::remove(file);
  EXPECT_TRUE(text.starts_with("heap profile: ")) << text.substr(0, 80);
  // One live block of that size, with the stack that allocated it.
  const size_t at = text.find(" 3333333 [");
  ASSERT_NE(at, std::string::npos) << text.substr(0, 600);
  const std::string line = text.substr(at, text.find('\n', at) - at);
  EXPECT_NE(line.find("@ 0x"), std::string::npos) << line;
  EXPECT_NE(text.find("MAPPED_LIBRARIES:"), std::string::npos);
  EXPECT_TRUE(WriteHeapProfile(file.string())) << "stopped with the write";
}

TEST(Profiling, UncreatableFiles) {
  EXPECT_TRUE(StartCPUProfile("/nonexistent-dir/cpu"));
  // A failed start leaves CPU profiling inactive, so the stop succeeds and later tests can start
  // again.
  EXPECT_FALSE(StopCPUProfile());  // nothing was started
  if (QRV_HEAP_PROFILER) {
    // The heap start creates no file, so it succeeds. The write then fails to create the file and
    // still stops profiling.
    ASSERT_FALSE(StartHeapProfile("/nonexistent-dir/heap"));
    EXPECT_TRUE(WriteHeapProfile("/nonexistent-dir/heap"));
  }
}

}  // namespace
}  // namespace deep::profiling
