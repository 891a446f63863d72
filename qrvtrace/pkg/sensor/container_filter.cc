/*
 * Decides, per subscription, whether a telemetry event passes the container filter, and keeps the
 * set of tracked container ids current. FilterFunc matches first by container id, then by the
 * container body's name, image id or image-name glob; on a match it adds the id, so later events
 * of that container pass by id. DoFunc drops the id once a destroyed event has passed. One mutex
 * guards all four sets.
 */
#include "pkg/sensor/container_filter.h"

#include <fnmatch.h>

#include "pkg/sensor/event.h"

namespace qrvtrace::sensor {

// Empty entries are skipped, so an event whose field is empty never matches them.
containerFilter::containerFilter(const api::ContainerFilter& f) {
  for (const std::string& id : f.ids()) {
    if (!id.empty()) containerIds.insert(id);
  }
  for (const std::string& name : f.names()) {
    if (!name.empty()) containerNames.insert(name);
  }
  for (const std::string& id : f.image_ids()) {
    if (!id.empty()) imageIds.insert(id);
  }
  for (const std::string& pattern : f.image_names()) addImageName(pattern);
}

void containerFilter::addImageName(const std::string& pattern) {
  if (pattern.empty()) return;
  std::lock_guard lock(mu);
  imageGlobs.insert(pattern);
}

void containerFilter::addContainerID(const std::string& id) {
  if (id.empty()) return;
  std::lock_guard lock(mu);
  containerIds.insert(id);
}

bool containerFilter::FilterFunc(const std::any& v) {
  const auto* e = std::any_cast<Event>(&v);
  if (e == nullptr || *e == nullptr) return false;
  const api::TelemetryEvent& event = **e;
  {
    std::lock_guard lock(mu);
    // The id is checked first, so events without a container body, such as process events stamped
    // with a container id, pass once the id is tracked.
    if (containerIds.count(event.container_id()) != 0) return true;
    if (!event.has_container()) return false;
    const api::ContainerEvent& c = event.container();
    bool match = containerNames.count(c.name()) != 0 || imageIds.count(c.image_id()) != 0;
    if (!match && !c.image_name().empty()) {
      for (const std::string& glob : imageGlobs) {
        // With FNM_PATHNAME, "*" and "?" do not match a slash, so the pattern "*" matches "nginx"
        // but not "library/nginx".
        if (::fnmatch(glob.c_str(), c.image_name().c_str(), FNM_PATHNAME) == 0) {
          match = true;
          break;
        }
      }
    }
    if (!match) return false;
  }
  // The id is added after the lock is released, because addContainerID takes the same mutex.
  addContainerID(event.container_id());
  return true;
}

void containerFilter::DoFunc(const std::any& v) {
  const auto* e = std::any_cast<Event>(&v);
  if (e == nullptr || *e == nullptr) return;
  const api::TelemetryEvent& event = **e;
  if (event.has_container() && event.container().type() == api::CONTAINER_EVENT_TYPE_DESTROYED) {
    std::lock_guard lock(mu);
    containerIds.erase(event.container_id());
  }
}

}  // namespace qrvtrace::sensor
