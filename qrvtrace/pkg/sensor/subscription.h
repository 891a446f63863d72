// The live subscription map: for every registered event the subscriptions that want its
// events. Writers copy, change and publish it under a mutex; the dispatch task only copies the
// published pointer.
#pragma once

#include "vespid77/api/v0/subscription.pb.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "pkg/expression/expression.h"
#include "pkg/stream/stream.h"
#include "runtime/task.h"

namespace qrvtrace::sensor {

struct subscription;
using subscriptionUnregisterFn = std::function<void(uint64_t eventID, const subscription&)>;

struct subscription {
  uint64_t eventID = 0;
  // The request's data queue and control queue; a delivery gives up once the control queue
  // is closed, so closing a subscription never leaves the dispatch task waiting.
  std::shared_ptr<stream::Chan> data;
  std::shared_ptr<stream::Chan> ctrl;
  subscriptionUnregisterFn unregister;
  // The compiled filter and the tree it refers to.
  std::shared_ptr<const expression::Expression> filter;
  std::shared_ptr<const vespid77::api::v0::Expression> filterTree;
};

// The id under which a request's records sit while it is being built.
inline constexpr uint64_t kPlaceholderID = ~uint64_t{0};

using subscriptionMap = std::map<uint64_t, std::map<uint64_t, subscription>>;

void forEach(subscriptionMap& m, const std::function<void(uint64_t eventID, uint64_t id, subscription&)>& fn);

class safeSubscriptionMap {
 public:
  uint64_t subscribe(const subscriptionMap& request);
  void unsubscribe(uint64_t id, const std::function<void(uint64_t eventID)>& callback);
  // The published map, or none before the first subscribe.
  std::shared_ptr<const subscriptionMap> load() const;

 private:
  // The old map goes with `next`, after the lock is released.
  void publish(std::shared_ptr<const subscriptionMap> next);

  std::mutex mu;  // writers
  // Only guards copying or swapping the pointer. Not std::atomic<std::shared_ptr>: libstdc++ 12
  // releases its load with a relaxed unlock, a race that ThreadSanitizer reports.
  mutable std::mutex activeMu;
  std::shared_ptr<const subscriptionMap> active;
  uint64_t nextSubscriptionID = 0;
};

// The tasks a sensor starts for its subscriptions and sources. Each ends once its control queue
// is closed; they use the sensor, so the sensor waits for them before it goes.
class subscriptionTasks {
 public:
  void Go(const char* name, std::shared_ptr<stream::Chan> ctrl, std::function<void()> body);
  // Closes every control queue; CloseAndWait also waits for every task.
  void Close();
  void CloseAndWait();

 private:
  struct task {
    std::shared_ptr<stream::Chan> ctrl;
    std::shared_ptr<std::atomic<bool>> done;
    deep::runtime::Task thread;
  };
  std::mutex mu;
  std::vector<task> tasks;
};

}  // namespace qrvtrace::sensor
