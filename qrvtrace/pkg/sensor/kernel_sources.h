// The event sources over the kernel: system calls, processes, files, kernel function calls
// and network calls as tracepoints and kprobes in a request's event group, selected in the
// kernel by filter texts; and container events, selected at delivery by filter expressions.
// Each registration function logs and skips what it cannot register (a filter the kernel
// refuses is also kept in the registration) and adds one record
// under the placeholder id for every event it registered.
#pragma once

#include "vespid77/api/v0/subscription.pb.h"
#include "vespid77/api/v0/telemetry_event.pb.h"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "pkg/sensor/subscription.h"
#include "pkg/sys/perf/format.h"

namespace qrvtrace::sensor {

namespace api = ::vespid77::api::v0;
template <class T>
using Filters = google::protobuf::RepeatedPtrField<T>;

class Sensor;

// One request's registrations: its event group, and the first filter the kernel refused, which
// fails the request rather than leaving it silently without those events.
struct registration {
  int32_t group = 0;
  deep::runtime::Error refused;
};

void registerContainerEvents(Sensor& s, subscriptionMap& m, const Filters<api::ContainerEventFilter>& f);
void registerFileEvents(Sensor& s, registration& reg, subscriptionMap& m, Filters<api::FileEventFilter>& f);
void registerKernelEvents(Sensor& s, registration& reg, subscriptionMap& m,
                          const Filters<api::KernelFunctionCallFilter>& f);
void registerNetworkEvents(Sensor& s, registration& reg, subscriptionMap& m, const Filters<api::NetworkEventFilter>& f);
void registerProcessEvents(Sensor& s, registration& reg, subscriptionMap& m, Filters<api::ProcessEventFilter>& f);
void registerSyscallEvents(Sensor& s, registration& reg, subscriptionMap& m, Filters<api::SyscallEventFilter>& f);

// Shorthand fields folded into the filter expression, each term left of the previous ones.
void rewriteSyscallEventFilter(api::SyscallEventFilter& f);
void rewriteProcessEventFilter(api::ProcessEventFilter& f);
void rewriteFileEventFilter(api::FileEventFilter& f);
// True when every alternative of `e` fixes the system call with "id" on the left of an
// equality.
bool containsIDFilter(const api::Expression* e);
// Every text as "(%s)", joined with " || ".
std::string joinFilterTexts(const std::set<std::string>& texts);

// The kernel-function-call probe of one filter; none for a bad symbol, argument, expression
// or type.
struct kprobeFilter {
  std::string symbol;
  bool onReturn = false;
  std::map<std::string, std::string> arguments;
  std::string filter;
  std::string fetchargs() const;
};
std::optional<kprobeFilter> newKprobeFilter(const api::KernelFunctionCallFilter& f);

// The network socket-address families a sample may carry.
enum networkFamily { familyNone = 0, familyLocal = 1, familyInet = 2, familyInet6 = 10 };
// The family of a sample's "sa_family", familyNone without one; nothing for any other family.
std::optional<int> sampleFamily(const sys::perf::TraceEventSampleData& d);

// The bodies the decoders set from a sample's fields.
void setSyscallEvent(api::TelemetryEvent& e, api::SyscallEventType type, const sys::perf::TraceEventSampleData& d);
void setProcessExit(api::TelemetryEvent& e, const sys::perf::TraceEventSampleData& d);
void setFileOpen(api::TelemetryEvent& e, const sys::perf::TraceEventSampleData& d);
void setKernelCall(api::TelemetryEvent& e, const sys::perf::TraceEventSampleData& d);
void setNetworkEvent(api::TelemetryEvent& e, api::NetworkEventType type, int family,
                     const sys::perf::TraceEventSampleData& d);

}  // namespace qrvtrace::sensor
