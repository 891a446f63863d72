// Copy-on-write registries: readers load the published map once, without a lock, and keep a
// consistent view for as long as they hold it; writers serialise on the registry's mutex, copy,
// change and publish. While nobody reads (the monitor is not running) the owner may change the
// published map in place.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace qrvtrace::sys::perf {

template <class K, class V>
class Registry {
 public:
  using Map = std::map<K, V>;

  // The published map; an empty one when nothing was published yet.
  std::shared_ptr<const Map> Load() const {
    std::shared_ptr<const Map> m = active_.load(std::memory_order_acquire);
    return m ? m : Empty();
  }
  // True once a map was published (an empty one included).
  bool Published() const { return active_.load(std::memory_order_acquire) != nullptr; }

  void update(const Map& entries) {
    std::lock_guard lock(mu_);
    auto next = Copy();
    for (const auto& [k, v] : entries) (*next)[k] = v;
    active_.store(std::move(next), std::memory_order_release);
  }
  void insert(const K& k, const V& v) { update(Map{{k, v}}); }
  void remove(const std::vector<K>& keys) {
    std::lock_guard lock(mu_);
    auto next = Copy();
    for (const K& k : keys) next->erase(k);
    active_.store(std::move(next), std::memory_order_release);
  }

  // Only while no reader can run; the caller excludes other writers.
  void updateInPlace(const Map& entries) {
    std::shared_ptr<Map> m = active_.load(std::memory_order_relaxed);
    if (!m) {
      m = std::make_shared<Map>();
      active_.store(m, std::memory_order_release);
    }
    for (const auto& [k, v] : entries) (*m)[k] = v;
  }
  void insertInPlace(const K& k, const V& v) { updateInPlace(Map{{k, v}}); }
  void removeInPlace(const std::vector<K>& keys) {
    std::shared_ptr<Map> m = active_.load(std::memory_order_relaxed);
    if (!m) return;
    for (const K& k : keys) m->erase(k);
  }

 private:
  static std::shared_ptr<const Map> Empty() {
    static const auto empty = std::make_shared<const Map>();
    return empty;
  }
  std::shared_ptr<Map> Copy() const {
    std::shared_ptr<Map> cur = active_.load(std::memory_order_acquire);
    return cur ? std::make_shared<Map>(*cur) : std::make_shared<Map>();
  }

  std::mutex mu_;
  std::atomic<std::shared_ptr<Map>> active_;
};

}  // namespace qrvtrace::sys::perf
