// The container filter of a subscription: events of the named containers pass, and once a
// container event passes by name or image, every later event of that container passes by its
// id until its destroyed event has passed.
#pragma once

#include "vespid77/api/v0/subscription.pb.h"

#include <any>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace qrvtrace::sensor {

class containerFilter {
 public:
  explicit containerFilter(const vespid77::api::v0::ContainerFilter& f);

  bool FilterFunc(const std::any& v);
  void DoFunc(const std::any& v);

  // A glob in which "*" does not match across "/"; an empty or repeated pattern is ignored.
  void addImageName(const std::string& pattern);
  void addContainerID(const std::string& id);

 private:
  std::mutex mu;
  std::set<std::string> containerIds;
  std::set<std::string> containerNames;
  std::set<std::string> imageIds;
  std::set<std::string> imageGlobs;
};

}  // namespace qrvtrace::sensor
