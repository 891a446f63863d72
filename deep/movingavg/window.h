// Moving average over the last `size` 64-bit samples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace deep::movingavg {

class WindowInt64 {
 public:
  // A size below 1 is taken as 1: a window must hold at least one sample.
  explicit WindowInt64(size_t size) : values_(size == 0 ? 1 : size, 0) {}

  void Add(int64_t v) {
    if (full_) sum_ -= values_[next_index_];
    sum_ += v;
    values_[next_index_] = v;
    if (++next_index_ == values_.size()) {
      next_index_ = 0;
      full_ = true;
    }
  }

  // Integer average, truncated toward zero; 0 before the first sample.
  int64_t Avg() const {
    if (full_) return sum_ / static_cast<int64_t>(values_.size());
    if (next_index_ == 0) return 0;
    return sum_ / static_cast<int64_t>(next_index_);
  }

  void Fill(int64_t v) {
    for (auto& x : values_) x = v;
    full_ = true;
    sum_ = v * static_cast<int64_t>(values_.size());
  }

  void Reset() {
    next_index_ = 0;
    full_ = false;
    sum_ = 0;
  }

  size_t Size() const { return values_.size(); }

 private:
  std::vector<int64_t> values_;
  size_t next_index_ = 0;
  bool full_ = false;
  int64_t sum_ = 0;
};

}  // namespace deep::movingavg
