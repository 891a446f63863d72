// Tasks are threads that stop when asked: std::jthread, named for stack dumps and debuggers.
#pragma once

#include <pthread.h>

#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace deep::runtime {

using Task = std::jthread;

// Starts `f` (taking a std::stop_token, or nothing) on a new thread named `name` (15 chars kept).
template <class F>
Task Go(std::string name, F&& f) {
  return Task([name = std::move(name), f = std::forward<F>(f)](std::stop_token st) mutable {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    if constexpr (std::is_invocable_v<F&, std::stop_token>) {
      f(std::move(st));
    } else {
      f();
    }
  });
}

}  // namespace deep::runtime
