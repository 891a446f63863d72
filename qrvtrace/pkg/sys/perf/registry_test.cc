/*
 * Checks Registry's copy-on-write behaviour. A map from Load stays as it was across later update
 * and remove calls, while the in-place calls change the published map that earlier loads share. A
 * concurrent reader never sees a half-applied update.
 */
#include "pkg/sys/perf/registry.h"

#include <gtest/gtest.h>

#include <thread>

namespace qrvtrace::sys::perf {
namespace {

using R = Registry<uint64_t, uint64_t>;

TEST(RegistryTest, ReaderKeepsItsMap) {
  R r;
  r.update({{1, 10}});
  auto before = r.Load();
  r.update({{1, 11}, {2, 20}});
  auto after = r.Load();
  EXPECT_EQ(*before, (R::Map{{1, 10}}));
  EXPECT_EQ(*after, (R::Map{{1, 11}, {2, 20}}));
  // Key 99 is absent and is skipped, so only key 1 goes.
  r.remove({1, 99});
  EXPECT_EQ(*after, (R::Map{{1, 11}, {2, 20}}));
  EXPECT_EQ(*r.Load(), (R::Map{{2, 20}}));
}

TEST(RegistryTest, RemoveWithoutMap) {
  R copying;
  copying.remove({1});
  EXPECT_TRUE(copying.Published());
  EXPECT_TRUE(copying.Load()->empty());
  R inplace;
  // removeInPlace publishes nothing when no map exists, unlike remove, which publishes an empty
  // copy.
  inplace.removeInPlace({1});
  EXPECT_FALSE(inplace.Published());
  EXPECT_TRUE(inplace.Load()->empty());
}

TEST(RegistryTest, InPlaceChangesPublishedMap) {
  R r;
  r.updateInPlace({{1, 10}});
  auto m = r.Load();
  r.insertInPlace(2, 20);
  r.removeInPlace({1});
  EXPECT_EQ(*m, (R::Map{{2, 20}}));
}

TEST(RegistryTest, ConcurrentReadersSeeWholeMaps) {
  R r;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      auto m = r.Load();
      // Writers publish maps whose entries all share one value.
      if (!m->empty()) {
        ASSERT_EQ(m->begin()->second, m->rbegin()->second);
      }
    }
  });
  for (uint64_t i = 0; i < 2000; ++i) r.update({{1, i}, {2, i}, {3, i}});
  stop = true;
  reader.join();
}

}  // namespace
}  // namespace qrvtrace::sys::perf
