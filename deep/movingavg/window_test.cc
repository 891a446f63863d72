#include "movingavg/window.h"

#include <gtest/gtest.h>

#include <vector>

namespace deep::movingavg {
namespace {

TEST(WindowInt64, Averages) {
  struct Case {
    size_t size;
    std::vector<int64_t> samples;
    int64_t avg;
  } cases[] = {
      {3, {}, 0},
      {3, {3, 6}, 4},             // partial window: sum over count, truncated
      {3, {3, 6, 9, 12}, 9},      // oldest sample dropped
      {3, {-3, -4}, -3},          // truncation toward zero
      {1, {5, 7}, 7},
      {4, {1, 1, 1, 1, 9}, 3},
  };
  for (const auto& c : cases) {
    WindowInt64 w(c.size);
    for (int64_t v : c.samples) w.Add(v);
    EXPECT_EQ(w.Avg(), c.avg) << "size " << c.size << " samples " << c.samples.size();
  }
}

TEST(WindowInt64, FillMakesFullWindowOfValue) {
  WindowInt64 w(600);
  w.Fill(0);
  w.Add(600);
  EXPECT_EQ(w.Avg(), 1);  // averaged over the whole window from the first sample
  w.Fill(10);
  EXPECT_EQ(w.Avg(), 10);
  w.Add(20);
  EXPECT_EQ(w.Avg(), (599 * 10 + 20) / 600);
}

TEST(WindowInt64, ResetForgetsSamples) {
  WindowInt64 w(2);
  w.Add(100);
  w.Add(100);
  w.Add(100);
  w.Reset();
  EXPECT_EQ(w.Avg(), 0);
  w.Add(4);
  EXPECT_EQ(w.Avg(), 4);
  w.Add(6);
  w.Add(8);
  EXPECT_EQ(w.Avg(), 7);
  EXPECT_EQ(w.Size(), 2u);
}

}  // namespace
}  // namespace deep::movingavg
