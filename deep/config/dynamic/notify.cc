/*
 * Keeps one process-wide list of subscriber channels behind a mutex; Subscribe appends to it, and
 * indicateChanges offers a fresh Change to each channel while holding the same lock.
 */
#include "config/dynamic/notify.h"

#include <mutex>
#include <vector>

namespace deep::dynamic {
namespace {

struct Subscribers {
  std::mutex mu;
  std::vector<std::shared_ptr<ChangeChan>> chans;
};

Subscribers& List() {
  static Subscribers s;
  return s;
}

}  // namespace

void Subscribe(std::shared_ptr<ChangeChan> ch) {
  auto& s = List();
  std::lock_guard lock(s.mu);
  s.chans.push_back(std::move(ch));
}

void indicateChanges() {
  auto& s = List();
  std::lock_guard lock(s.mu);
  for (auto& ch : s.chans) {
    Change c;
    ch->TrySend(c);
  }
}

}  // namespace deep::dynamic
