// Copy-on-write registries: readers load the published map once and keep a consistent view for
// as long as they hold it; writers serialise on the registry's mutex, copy, change and publish.
// The published pointer has a leaf lock of its own, held only to copy or swap it, so a reader
// never waits for a writer's copy. (libstdc++ 12's atomic shared_ptr ends a load with a relaxed
// unlock, which ThreadSanitizer reports as a race with the next store.) While nobody reads (the
// monitor is not running) the owner may change the published map in place.
#pragma once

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
    std::shared_ptr<const Map> m = active();
    return m ? m : Empty();
  }
  // True once a map was published (an empty one included).
  bool Published() const { return active() != nullptr; }

  void update(const Map& entries) {
    std::lock_guard lock(mu_);
    auto next = Copy();
    for (const auto& [k, v] : entries) (*next)[k] = v;
    publish(std::move(next));
  }
  void insert(const K& k, const V& v) { update(Map{{k, v}}); }
  void remove(const std::vector<K>& keys) {
    std::lock_guard lock(mu_);
    auto next = Copy();
    for (const K& k : keys) next->erase(k);
    publish(std::move(next));
  }

  // Only while no reader can run; the caller excludes other writers.
  void updateInPlace(const Map& entries) {
    std::shared_ptr<Map> m = active();
    if (!m) {
      m = std::make_shared<Map>();
      publish(m);
    }
    for (const auto& [k, v] : entries) (*m)[k] = v;
  }
  void insertInPlace(const K& k, const V& v) { updateInPlace(Map{{k, v}}); }
  void removeInPlace(const std::vector<K>& keys) {
    std::shared_ptr<Map> m = active();
    if (!m) return;
    for (const K& k : keys) m->erase(k);
  }

 private:
  static std::shared_ptr<const Map> Empty() {
    static const auto empty = std::make_shared<const Map>();
    return empty;
  }
  std::shared_ptr<Map> Copy() const {
    std::shared_ptr<Map> cur = active();
    return cur ? std::make_shared<Map>(*cur) : std::make_shared<Map>();
  }
  std::shared_ptr<Map> active() const {
    std::lock_guard lock(activeMu_);
    return active_;
  }
  // The old map goes with `m`, after the lock is released.
  void publish(std::shared_ptr<Map> m) {
    std::lock_guard lock(activeMu_);
    active_.swap(m);
  }

  std::mutex mu_;
  mutable std::mutex activeMu_;
  std::shared_ptr<Map> active_;
};

}  // namespace qrvtrace::sys::perf
