/*
 * Turns subscription filters into kernel probes and turns their samples back into telemetry
 * events. For each event kind, a register function rewrites the filters' plain fields into
 * expression terms with `fold` and `term`, compiles each expression to kernel filter text, ORs the
 * texts with `joinFilterTexts`, and registers one tracepoint or kprobe through `s.Monitor`. Each
 * successful registration gets one placeholder record in the subscription map via `addRecord`. The
 * decoders run on each sample: they build an event with `NewEventFromSample`, fill its body with a
 * `set...` function, and hand it back as a `Decoded` pair. System-call entry probes also hold a
 * dummy tracepoint, which is reference-counted under `s.dummyMu` when shared.
 */
#include "pkg/sensor/kernel_sources.h"

#include "vespid77/api/v0/expression.pb.h"

#include <any>
#include <array>
#include <regex>
#include <utility>

#include "pkg/expression/expression.h"
#include "pkg/log/log.h"
#include "pkg/sensor/container_cache.h"
#include "pkg/sensor/sensor.h"
#include "pkg/sensor/tables.h"
#include "pkg/sensor/utf8.h"
#include "pkg/sys/sys.h"
#include "runtime/strings.h"

namespace qrvtrace::sensor {
namespace {

namespace perf = sys::perf;
using deep::runtime::Error;
using deep::runtime::Sprintf;
using perf::SampleRecord;
using perf::TraceEventSampleData;
using Decoded = std::pair<std::any, Error>;

// Yields nullptr when the field is absent or when its variant holds any other type; the type must
// match exactly, so an int32_t field read as int64_t is not found.
template <class T>
const T* get(const TraceEventSampleData& d, const char* name) {
  auto it = d.find(name);
  return it == d.end() ? nullptr : std::get_if<T>(&it->second);
}
// Missing or differently typed fields read as a value-initialised T, for example 0 or the empty
// string, so decoders never fail on a partial sample.
template <class T>
T value(const TraceEventSampleData& d, const char* name) {
  const T* v = get<T>(d, name);
  return v != nullptr ? *v : T();
}

// An empty `any` tells the caller that this sample produced no event.
Decoded none() { return {std::any(), Error()}; }
// A null event, which `NewEventFromSample` may return, is passed on as no event rather than as an
// empty one.
Decoded deliver(std::shared_ptr<api::TelemetryEvent> e) {
  if (e == nullptr) return none();
  return {std::any(Event(std::move(e))), Error()};
}

// One record under the placeholder id per event id.
void addRecord(subscriptionMap& m, uint64_t eventID, subscriptionUnregisterFn unregister = {}) {
  // `m[eventID]` creates the inner map if it is absent. A second call for the same id keeps the
  // first record and drops the new `unregister` callback.
  auto& records = m[eventID];
  if (records.count(kPlaceholderID) != 0) return;
  subscription rec;
  rec.eventID = eventID;
  rec.unregister = std::move(unregister);
  records.emplace(kPlaceholderID, std::move(rec));
}

// Shorthand terms: `op` over an identifier and a value.
api::Expression term(api::Expression::ExpressionType op, const char* field, const expression::HostValue& v) {
  // For example, EQ with "id" and 1 gives the tree `id == 1`; the value's tree is swapped into the
  // right-hand side rather than copied.
  api::Expression t;
  t.set_type(op);
  api::Expression* lhs = t.mutable_binary_op()->mutable_lhs();
  lhs->set_type(api::Expression::IDENTIFIER);
  lhs->set_identifier(field);
  t.mutable_binary_op()->mutable_rhs()->Swap(expression::Value(v).get());
  return t;
}

// The new term stands left of what the filter had.
template <class F>
void fold(F& f, api::Expression t) {
  // With an existing filter X and a new term T, the result is `T && X`. The swaps move the
  // subtrees, so nothing is copied, and `t` is left empty.
  if (!f.has_filter_expression()) {
    f.mutable_filter_expression()->Swap(&t);
    return;
  }
  api::Expression both;
  both.set_type(api::Expression::LOGICAL_AND);
  both.mutable_binary_op()->mutable_lhs()->Swap(&t);
  both.mutable_binary_op()->mutable_rhs()->Swap(f.mutable_filter_expression());
  f.mutable_filter_expression()->Swap(&both);
}

// The kernel filter text of `e`; nothing (and a message) when it does not compile or cannot be a
// kernel filter.
std::optional<std::string> kernelFilterText(const api::Expression& e, const char* invalid, const char* invalidKernel) {
  // There are two stages: the tree must first compile as an expression, then pass
  // `ValidateKernelFilter`. Each failure is logged with its own prefix.
  auto [filter, err] = expression::NewExpression(&e);
  if (err) {
    log::Verbose(log::kSetup, invalid + err.Text());
    return std::nullopt;
  }
  if (Error kerr = filter->ValidateKernelFilter()) {
    log::Verbose(log::kSetup, invalidKernel + kerr.Text());
    return std::nullopt;
  }
  return filter->KernelFilterString();
}

// Keeps only the first FilterRefused error on `reg.refused`, so later refusals do not overwrite
// it. The result is returned unchanged.
std::pair<uint64_t, Error> refusal(registration& reg, std::pair<uint64_t, Error> r) {
  if (r.second.Is(perf::FilterRefused()) && !reg.refused) reg.refused = r.second;
  return r;
}
// Every tracepoint of one registration joins `reg.group` and carries the joined filter text; an
// empty text passes every sample.
std::pair<uint64_t, Error> tracepoint(Sensor& s, const std::string& name, perf::TraceEventDecoderFn fn,
                                      registration& reg, const std::string& filter) {
  return refusal(reg, s.Monitor->RegisterTracepoint(name, std::move(fn),
                                                    {perf::WithEventGroup(reg.group), perf::WithFilter(filter)}));
}
// Same as `tracepoint`, with `onReturn` choosing a return probe and `fetchargs` naming the fields
// that the sample will carry.
std::pair<uint64_t, Error> kprobe(Sensor& s, const std::string& symbol, bool onReturn, const std::string& fetchargs,
                                  perf::TraceEventDecoderFn fn, registration& reg, const std::string& filter) {
  return refusal(reg, s.Monitor->RegisterKprobe(symbol, onReturn, fetchargs, std::move(fn),
                                                {perf::WithEventGroup(reg.group), perf::WithFilter(filter)}));
}

// --- System calls -------------------------------------------------------------------------

constexpr const char* kDummySysEnter = "raw_syscalls/sys_enter";
// These fetch arguments name the fields `id` and `arg0` to `arg5` with the types that
// `setSyscallEvent` and the `id` terms of `rewriteSyscallEventFilter` read back.
constexpr const char* kSyscallEnterFetchArgs =
    "id=+120(%di):s64 arg0=+112(%di):u64 arg1=+104(%di):u64 arg2=+96(%di):u64 arg3=+56(%di):u64 "
    "arg4=+72(%di):u64 arg5=+64(%di):u64";

// Registers the dummy system-call entry tracepoint, whose filter no call matches.
std::pair<uint64_t, Error> registerDummy(Sensor& s, int32_t group) {
  // The decoder drops every sample, so even a sample that passes still yields no event.
  auto [id, err] = s.Monitor->RegisterTracepoint(
      kDummySysEnter, [](const SampleRecord&, const TraceEventSampleData&) { return none(); },
      {perf::WithEventGroup(group), perf::WithFilter("id == 0x7fffffff")});
  if (err) {
    log::Verbose(log::kSetup,
                 Sprintf("Couldn't register dummy syscall event %s: %s", kDummySysEnter, err.Text().c_str()));
  }
  return {id, err};
}

// Takes a reference on the sensor-wide dummy; false when it could not be registered.
bool acquireDummy(Sensor& s) {
  // The first reference registers the dummy in group 0, so it belongs to no registration's group.
  // Later references only count. A failed first registration leaves the count at zero.
  std::lock_guard lock(s.dummyMu);
  if (s.dummySyscallEventCount == 0) {
    auto [id, err] = registerDummy(s, 0);
    if (err) return false;
    s.dummySyscallEventID = id;
  }
  ++s.dummySyscallEventCount;
  return true;
}

// Must pair with a successful `acquireDummy`. The last release unregisters the dummy, but only
// while a monitor still exists.
void releaseDummy(Sensor& s) {
  std::lock_guard lock(s.dummyMu);
  if (--s.dummySyscallEventCount == 0 && s.Monitor) (void)s.Monitor->UnregisterEvent(s.dummySyscallEventID);
}

// The type decides which fields `setSyscallEvent` fills: `ret` for EXIT, the six arguments
// otherwise.
Decoded decodeSyscall(Sensor& s, api::SyscallEventType type, const SampleRecord& r, const TraceEventSampleData& d) {
  auto e = s.NewEventFromSample(r, d);
  if (e != nullptr) setSyscallEvent(*e, type, d);
  return deliver(std::move(e));
}

// --- Processes ------------------------------------------------------------------------------

Decoded decodeSchedProcessFork(Sensor& s, const SampleRecord& r, const TraceEventSampleData& d) {
  // The cache is told of the fork before the event is built, so it is updated even when no event
  // results.
  const int32_t child = value<int32_t>(d, "child_pid");
  // The child is a new task, whatever had its id before.
  if (s.procTasks != nullptr) s.procTasks->TaskForked(child);
  auto e = s.NewEventFromSample(r, d);
  if (e == nullptr) return none();
  api::ProcessEvent* p = e->mutable_process();
  p->set_type(api::PROCESS_EVENT_TYPE_FORK);
  p->set_fork_child_pid(child);
  // A child pid of 0 or below gets no child id and skips the cache lookup.
  if (child > 0) p->set_fork_child_id(s.ProcessCache.LookupTaskAndLeader(child).second->ProcessID());
  return deliver(std::move(e));
}

// The cached task entry is marked before the command line is looked up below.
Decoded decodeSchedProcessExec(Sensor& s, const SampleRecord& r, const TraceEventSampleData& d) {
  const int32_t pid = value<int32_t>(d, "common_pid");
  // The cached facts are from before this exec.
  if (s.procTasks != nullptr) s.procTasks->TaskExeced(pid);
  auto e = s.NewEventFromSample(r, d);
  if (e == nullptr) return none();
  api::ProcessEvent* p = e->mutable_process();
  p->set_type(api::PROCESS_EVENT_TYPE_EXEC);
  p->set_exec_filename(ValidUTF8(value<std::string>(d, "filename")));
  // The cached command line is used when present. When it is empty, the line is read from the
  // host's proc filesystem, if that is available.
  std::vector<std::string> line = s.ProcessCache.LookupTaskAndLeader(pid).second->CommandLine;
  if (line.empty() && sys::HostProcFS()) {
    for (const std::string& arg : sys::HostProcFS()->CommandLine(pid)) line.push_back(ValidUTF8(arg));
  }
  for (std::string& arg : line) p->add_exec_command_line(std::move(arg));
  return deliver(std::move(e));
}

// --- Network calls --------------------------------------------------------------------------

constexpr const char* kAddressArg2 =
    "fd=%di sa_family=+0(%si):u16 sin_port=+2(%si):u16 sin_addr=+4(%si):u32 sun_path=+2(%si):string "
    "sin6_port=+2(%si):u16 sin6_addr_high=+8(%si):u64 sin6_addr_low=+16(%si):u64";
// All three address texts fetch the same field names, which `sampleFamily` and `setNetworkEvent`
// read back; they differ only in where the address is fetched from.
constexpr const char* kAddressMsghdr =
    "fd=%di sa_family=+0(+0(%si)):u16 sin_port=+2(+0(%si)):u16 sin_addr=+4(+0(%si)):u32 "
    "sun_path=+2(+0(%si)):string sin6_port=+2(+0(%si)):u16 sin6_addr_high=+8(+0(%si)):u64 "
    "sin6_addr_low=+16(+0(%si)):u64";
constexpr const char* kAddressArg5 =
    "fd=%di sa_family=+0(%r8):u16 sin_port=+2(%r8):u16 sin_addr=+4(%r8):u32 sun_path=+2(%r8):string "
    "sin6_port=+2(%r8):u16 sin6_addr_high=+8(%r8):u64 sin6_addr_low=+16(%r8):u64";

// Filter texts by count, per network event type 1 to 12; the empty text is a filter without
// an expression.
using networkFilterSet = std::array<std::map<std::string, int>, 13>;

// A filter whose expression fails to compile is dropped whole, so it neither counts as unfiltered
// nor makes its type wanted.
void addNetworkFilter(networkFilterSet& set, const api::NetworkEventFilter& f) {
  std::string text;
  if (f.has_filter_expression()) {
    auto t = kernelFilterText(f.filter_expression(), "Bad network filter expression: ",
                              "Invalid network filter as kernel filter: ");
    if (!t) return;
    text = std::move(*t);
  }
  // The type is checked after compiling, so an out-of-range type may still log a message for its
  // expression.
  if (f.type() < 1 || f.type() > 12) return;
  // Each type indexes the array directly, so index 0 is never used.
  ++set[static_cast<size_t>(f.type())][text];
}

// The filter of one type's kernel events, and whether they are wanted.
std::pair<std::string, bool> fullFilterString(const std::map<std::string, int>& m) {
  // For example, {"": 1, "a": 2} gives ("", true), because one unfiltered subscriber needs every
  // event, while {"a": 1, "b": 1} gives ("(a) || (b)", true).
  if (m.empty()) return {"", false};
  std::set<std::string> texts;
  for (const auto& [text, count] : m) {
    if (count > 0 && text.empty()) return {"", true};
    texts.insert(text);
  }
  return {joinFilterTexts(texts), true};
}

// An unrecognised address family drops the sample. A sample with no family field still yields an
// event, just without an address.
Decoded decodeNetwork(Sensor& s, api::NetworkEventType type, const SampleRecord& r, const TraceEventSampleData& d) {
  const std::optional<int> family = sampleFamily(d);
  if (!family) return none();
  auto e = s.NewEventFromSample(r, d);
  if (e != nullptr) setNetworkEvent(*e, type, *family, d);
  return deliver(std::move(e));
}

// One row is one kernel event. Several rows can share a type, like accept and accept4, and each of
// them gets the type's filter.
struct networkRow {
  const char* name;  // a tracepoint, or the symbol of a kprobe
  const char* fetchargs;  // none for a tracepoint
  api::NetworkEventType type;
};
// Rows with fetch arguments are kprobes on the named symbol; the rest are tracepoints.
constexpr networkRow kNetworkRows[] = {
    {"syscalls/sys_enter_accept", nullptr, api::NETWORK_EVENT_TYPE_ACCEPT_ATTEMPT},
    {"syscalls/sys_exit_accept", nullptr, api::NETWORK_EVENT_TYPE_ACCEPT_RESULT},
    {"syscalls/sys_enter_accept4", nullptr, api::NETWORK_EVENT_TYPE_ACCEPT_ATTEMPT},
    {"syscalls/sys_exit_accept4", nullptr, api::NETWORK_EVENT_TYPE_ACCEPT_RESULT},
    {"sys_bind", kAddressArg2, api::NETWORK_EVENT_TYPE_BIND_ATTEMPT},
    {"syscalls/sys_exit_bind", nullptr, api::NETWORK_EVENT_TYPE_BIND_RESULT},
    {"sys_connect", kAddressArg2, api::NETWORK_EVENT_TYPE_CONNECT_ATTEMPT},
    {"syscalls/sys_exit_connect", nullptr, api::NETWORK_EVENT_TYPE_CONNECT_RESULT},
    {"syscalls/sys_enter_listen", nullptr, api::NETWORK_EVENT_TYPE_LISTEN_ATTEMPT},
    {"syscalls/sys_exit_listen", nullptr, api::NETWORK_EVENT_TYPE_LISTEN_RESULT},
    {"syscalls/sys_enter_recvfrom", nullptr, api::NETWORK_EVENT_TYPE_RECVFROM_ATTEMPT},
    {"syscalls/sys_enter_recvmsg", nullptr, api::NETWORK_EVENT_TYPE_RECVFROM_ATTEMPT},
    {"syscalls/sys_exit_recvfrom", nullptr, api::NETWORK_EVENT_TYPE_RECVFROM_RESULT},
    {"syscalls/sys_exit_recvmsg", nullptr, api::NETWORK_EVENT_TYPE_RECVFROM_RESULT},
    {"sys_sendmsg", kAddressMsghdr, api::NETWORK_EVENT_TYPE_SENDTO_ATTEMPT},
    {"sys_sendto", kAddressArg5, api::NETWORK_EVENT_TYPE_SENDTO_ATTEMPT},
    {"syscalls/sys_exit_sendmsg", nullptr, api::NETWORK_EVENT_TYPE_SENDTO_RESULT},
    {"syscalls/sys_exit_sendto", nullptr, api::NETWORK_EVENT_TYPE_SENDTO_RESULT},
};

// --- Kernel function calls ------------------------------------------------------------------

const std::regex& validSymbolRegex() {
  // Built once on first use: a letter or underscore, then word characters. For example, "do_exit"
  // matches and "9x" does not.
  static const std::regex re("^[A-Za-z_]{1}[\\w]*$");
  return re;
}

bool isIdentifier(const std::string& s) { return std::regex_match(s, validSymbolRegex()); }

// A fetch argument is one token of the probe definition line.
bool isFetchSpec(const std::string& s) {
  // The empty string is rejected as a specification.
  if (s.empty()) return false;
  for (unsigned char c : s) {
    // Spaces, control bytes and DEL are rejected because any of them would split the token or the
    // line. Bytes of 0x80 and above pass because the comparison is on unsigned char.
    if (c <= ' ' || c == 0x7f) return false;
  }
  return true;
}

// Strings are made valid UTF-8, and arrays become UNKNOWN with no value. Integers are typed by
// width: the tables are indexed by sizeof(T) - 1, so an int16_t (size 2) takes index 1, SINT16,
// and unlisted widths give UNKNOWN.
api::KernelFunctionCallEvent::FieldValue fieldValue(const perf::TraceValue& v) {
  api::KernelFunctionCallEvent::FieldValue out;
  using FV = api::KernelFunctionCallEvent;
  std::visit(
      [&out](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          out.set_field_type(FV::STRING);
          out.set_string_value(ValidUTF8(x));
        } else if constexpr (std::is_same_v<T, std::vector<perf::TraceScalar>>) {
          out.set_field_type(FV::UNKNOWN);
        } else if constexpr (std::is_signed_v<T>) {
          constexpr FV::FieldType types[] = {FV::SINT8, FV::SINT16, FV::UNKNOWN, FV::SINT32,
                                             FV::UNKNOWN, FV::UNKNOWN, FV::UNKNOWN, FV::SINT64};
          out.set_field_type(types[sizeof(T) - 1]);
          out.set_signed_value(static_cast<int64_t>(x));
        } else {
          constexpr FV::FieldType types[] = {FV::UINT8, FV::UINT16, FV::UNKNOWN, FV::UINT32,
                                             FV::UNKNOWN, FV::UNKNOWN, FV::UNKNOWN, FV::UINT64};
          out.set_field_type(types[sizeof(T) - 1]);
          out.set_unsigned_value(static_cast<uint64_t>(x));
        }
      },
      v);
  return out;
}

}  // namespace

// Builds both function-local statics up front, so their first use during registration does not
// construct them.
void InitTables() {
  (void)containerEventTypes();
  (void)validSymbolRegex();
}

// --- Rewrites and joined filters -------------------------------------------------------------

void rewriteSyscallEventFilter(api::SyscallEventFilter& f) {
  // Each plain field becomes an expression term and is then cleared, so the kernel filter is the
  // only test left. The id is folded first, so it ends up rightmost.
  if (f.has_id()) {
    fold(f, term(api::Expression::EQ, "id", int64_t{f.id().value()}));
    f.clear_id();
  }
  // Argument fields are turned into terms only for ENTER filters.
  if (f.type() == api::SYSCALL_EVENT_TYPE_ENTER) {
    const std::array<std::pair<const char*, google::protobuf::UInt64Value* (api::SyscallEventFilter::*)()>, 6> args =
        {{{"arg0", &api::SyscallEventFilter::mutable_arg0},
          {"arg1", &api::SyscallEventFilter::mutable_arg1},
          {"arg2", &api::SyscallEventFilter::mutable_arg2},
          {"arg3", &api::SyscallEventFilter::mutable_arg3},
          {"arg4", &api::SyscallEventFilter::mutable_arg4},
          {"arg5", &api::SyscallEventFilter::mutable_arg5}}};
    // Presence is read before any fold, because fold moves the expression but leaves the argument
    // fields in place.
    const bool present[] = {f.has_arg0(), f.has_arg1(), f.has_arg2(), f.has_arg3(), f.has_arg4(), f.has_arg5()};
    for (size_t i = 0; i < args.size(); ++i) {
      if (!present[i]) continue;
      // Terms are folded in order, each one to the left. For example, with id 1 and arg0 2 the
      // result is `arg0 == 2 && id == 1`.
      fold(f, term(api::Expression::EQ, args[i].first, uint64_t{(f.*args[i].second)()->value()}));
    }
    // All six fields are cleared, including absent ones, so none of them survives the rewrite.
    f.clear_arg0();
    f.clear_arg1();
    f.clear_arg2();
    f.clear_arg3();
    f.clear_arg4();
    f.clear_arg5();
  }
  // For EXIT filters only the return value is rewritten.
  if (f.type() == api::SYSCALL_EVENT_TYPE_EXIT && f.has_ret()) {
    fold(f, term(api::Expression::EQ, "ret", int64_t{f.ret().value()}));
    f.clear_ret();
  }
}

void rewriteProcessEventFilter(api::ProcessEventFilter& f) {
  // An exact file name takes precedence over a pattern. Both fields are cleared, so the pattern is
  // ignored when both are set.
  if (f.type() == api::PROCESS_EVENT_TYPE_EXEC) {
    if (f.has_exec_filename()) {
      fold(f, term(api::Expression::EQ, "filename", f.exec_filename().value()));
      f.clear_exec_filename();
      f.clear_exec_filename_pattern();
    } else if (f.has_exec_filename_pattern()) {
      fold(f, term(api::Expression::LIKE, "filename", f.exec_filename_pattern().value()));
      f.clear_exec_filename_pattern();
    }
  } else if (f.type() == api::PROCESS_EVENT_TYPE_EXIT && f.has_exit_code()) {
    // The exit code is compared with the `code` field that the `do_exit` probe fetches.
    fold(f, term(api::Expression::EQ, "code", int32_t{f.exit_code().value()}));
    f.clear_exit_code();
  }
}

void rewriteFileEventFilter(api::FileEventFilter& f) {
  // The same precedence as for exec holds: an exact name clears the pattern, and the pattern turns
  // into a LIKE term.
  if (f.has_filename()) {
    fold(f, term(api::Expression::EQ, "filename", f.filename().value()));
    f.clear_filename();
    f.clear_filename_pattern();
  } else if (f.has_filename_pattern()) {
    fold(f, term(api::Expression::LIKE, "filename", f.filename_pattern().value()));
    f.clear_filename_pattern();
  }
  if (f.has_open_flags_mask()) {
    // The masks become BITWISE_AND terms on the `flags` and `mode` fields fetched by the
    // `do_sys_open` probe.
    fold(f, term(api::Expression::BITWISE_AND, "flags", int32_t{f.open_flags_mask().value()}));
    f.clear_open_flags_mask();
  }
  if (f.has_create_mode_mask()) {
    fold(f, term(api::Expression::BITWISE_AND, "mode", int32_t{f.create_mode_mask().value()}));
    f.clear_create_mode_mask();
  }
}

// Tells whether every match must fix the system-call id. An AND needs an id test on either side
// and an OR needs one on both, so `id == 1 || arg0 == 2` gives false. Only an EQ whose left side
// is the identifier `id` counts.
bool containsIDFilter(const api::Expression* e) {
  if (e == nullptr) return false;
  switch (e->type()) {
    case api::Expression::LOGICAL_AND:
      return containsIDFilter(&e->binary_op().lhs()) || containsIDFilter(&e->binary_op().rhs());
    case api::Expression::LOGICAL_OR:
      return containsIDFilter(&e->binary_op().lhs()) && containsIDFilter(&e->binary_op().rhs());
    case api::Expression::EQ:
      return e->binary_op().lhs().type() == api::Expression::IDENTIFIER && e->binary_op().lhs().identifier() == "id";
    default:
      return false;
  }
}

// For example, {"a", "b"} gives "(a) || (b)". The set makes the order sorted and removes duplicate
// texts, and the empty set gives "".
std::string joinFilterTexts(const std::set<std::string>& texts) {
  std::string out;
  for (const std::string& t : texts) {
    if (!out.empty()) out += " || ";
    out += "(" + t + ")";
  }
  return out;
}

// Joins the arguments as `name=spec` with single spaces, in the container's iteration order; no
// arguments give "".
std::string kprobeFilter::fetchargs() const {
  std::string out;
  for (const auto& [name, spec] : arguments) {
    if (!out.empty()) out += " ";
    out += name + "=" + spec;
  }
  return out;
}

// Any invalid symbol, argument name, specification, expression or event type gives nullopt. The
// caller logs every such case as an invalid symbol.
std::optional<kprobeFilter> newKprobeFilter(const api::KernelFunctionCallFilter& f) {
  if (!isIdentifier(f.symbol())) return std::nullopt;
  kprobeFilter k;
  k.symbol = f.symbol();
  // Names and specifications go into the probe definition line as they are.
  for (const auto& [name, spec] : f.arguments()) {
    if (!isIdentifier(name) || !isFetchSpec(spec)) return std::nullopt;
    k.arguments.emplace(name, spec);
  }
  if (f.has_filter_expression()) {
    auto text = kernelFilterText(f.filter_expression(), "Bad kprobe filter expression: ",
                                 "Bad kprobe filter expression as kernel filter: ");
    if (!text) return std::nullopt;
    k.filter = std::move(*text);
  }
  // Only ENTER and EXIT map to a probe kind; any other type rejects the filter.
  switch (f.type()) {
    case api::KERNEL_FUNCTION_CALL_EVENT_TYPE_ENTER: k.onReturn = false; break;
    case api::KERNEL_FUNCTION_CALL_EVENT_TYPE_EXIT: k.onReturn = true; break;
    default: return std::nullopt;
  }
  return k;
}

// --- Bodies ---------------------------------------------------------------------------------

void setSyscallEvent(api::TelemetryEvent& e, api::SyscallEventType type, const TraceEventSampleData& d) {
  // Any field that is absent or differently typed in the sample is set to 0 by `value`.
  api::SyscallEvent* s = e.mutable_syscall();
  s->set_type(type);
  s->set_id(value<int64_t>(d, "id"));
  // An exit sample carries only id and ret, so the arguments stay unset.
  if (type == api::SYSCALL_EVENT_TYPE_EXIT) {
    s->set_ret(value<int64_t>(d, "ret"));
    return;
  }
  s->set_arg0(value<uint64_t>(d, "arg0"));
  s->set_arg1(value<uint64_t>(d, "arg1"));
  s->set_arg2(value<uint64_t>(d, "arg2"));
  s->set_arg3(value<uint64_t>(d, "arg3"));
  s->set_arg4(value<uint64_t>(d, "arg4"));
  s->set_arg5(value<uint64_t>(d, "arg5"));
}

// `code` is fetched as s64. The exit code keeps its low 32 bits, while `splitExitCode` sees the
// whole value.
void setProcessExit(api::TelemetryEvent& e, const TraceEventSampleData& d) {
  const int64_t code = value<int64_t>(d, "code");
  api::ProcessEvent* p = e.mutable_process();
  p->set_type(api::PROCESS_EVENT_TYPE_EXIT);
  p->set_exit_code(static_cast<int32_t>(code));
  const exitFacts f = splitExitCode(code);
  p->set_exit_status(f.status);
  p->set_exit_signal(f.signal);
  p->set_exit_core_dumped(f.coreDumped);
}

void setFileOpen(api::TelemetryEvent& e, const TraceEventSampleData& d) {
  api::FileEvent* f = e.mutable_file();
  f->set_type(api::FILE_EVENT_TYPE_OPEN);
  f->set_filename(ValidUTF8(value<std::string>(d, "filename")));
  f->set_open_flags(value<int32_t>(d, "flags"));
  f->set_open_mode(value<int32_t>(d, "mode"));
}

void setKernelCall(api::TelemetryEvent& e, const TraceEventSampleData& d) {
  auto* args = e.mutable_kernel_call()->mutable_arguments();
  for (const auto& [name, v] : d) (*args)[ValidUTF8(name)] = fieldValue(v);
}

// A missing or non-u16 family reads as familyNone, meaning no address. A u16 family other than
// local, inet or inet6 gives nullopt, and the sample is dropped.
std::optional<int> sampleFamily(const TraceEventSampleData& d) {
  auto it = d.find("sa_family");
  if (it == d.end()) return familyNone;
  const auto* f = std::get_if<uint16_t>(&it->second);
  if (f == nullptr) return familyNone;
  if (*f == familyLocal || *f == familyInet || *f == familyInet6) return *f;
  return std::nullopt;
}

void setNetworkEvent(api::TelemetryEvent& e, api::NetworkEventType type, int family, const TraceEventSampleData& d) {
  api::NetworkEvent* n = e.mutable_network();
  n->set_type(type);
  // The address message is created only when there is a family, so familyNone leaves it unset.
  api::NetworkAddress* a = family != familyNone ? n->mutable_address() : nullptr;
  // Addresses and ports as fetched from the caller's memory, in network byte order.
  switch (family) {
    case familyLocal:
      a->set_family(api::NETWORK_ADDRESS_FAMILY_LOCAL);
      a->set_local_address(ValidUTF8(value<std::string>(d, "sun_path")));
      break;
    case familyInet:
      a->set_family(api::NETWORK_ADDRESS_FAMILY_INET);
      a->mutable_ipv4_address()->mutable_address()->set_address(value<uint32_t>(d, "sin_addr"));
      a->mutable_ipv4_address()->set_port(value<uint16_t>(d, "sin_port"));
      break;
    case familyInet6:
      a->set_family(api::NETWORK_ADDRESS_FAMILY_INET6);
      a->mutable_ipv6_address()->mutable_address()->set_high(value<uint64_t>(d, "sin6_addr_high"));
      a->mutable_ipv6_address()->mutable_address()->set_low(value<uint64_t>(d, "sin6_addr_low"));
      a->mutable_ipv6_address()->set_port(value<uint16_t>(d, "sin6_port"));
      break;
    default: break;
  }
  // Each of these fields is set only when the sample has it with the exact type, so tracepoints
  // without `fd` leave sockfd unset.
  if (const auto* fd = get<uint64_t>(d, "fd")) n->set_sockfd(*fd);
  if (const auto* ret = get<int64_t>(d, "ret")) n->set_result(*ret);
  if (type == api::NETWORK_EVENT_TYPE_LISTEN_ATTEMPT) {
    if (const auto* b = get<uint64_t>(d, "backlog")) n->set_backlog(*b);
  }
}

// --- Registration ---------------------------------------------------------------------------

void registerSyscallEvents(Sensor& s, registration& reg, subscriptionMap& m, Filters<api::SyscallEventFilter>& filters) {
  // Entry and exit texts are kept in separate sets because they go to different kernel events; the
  // sets also remove duplicates.
  std::set<std::string> enter, exit;
  for (api::SyscallEventFilter& f : filters) {
    rewriteSyscallEventFilter(f);
    // Only filters whose expression fixes the id are registered. A filter with no expression, or
    // one without an id test, is skipped.
    if (!containsIDFilter(f.has_filter_expression() ? &f.filter_expression() : nullptr)) continue;
    auto text = kernelFilterText(f.filter_expression(), "Invalid syscall event filter: ",
                                 "Invalid syscall event filter as kernel filter: ");
    if (!text) continue;
    if (f.type() == api::SYSCALL_EVENT_TYPE_ENTER) {
      enter.insert(std::move(*text));
    } else if (f.type() == api::SYSCALL_EVENT_TYPE_EXIT) {
      exit.insert(std::move(*text));
    }
  }
  if (!enter.empty()) {
    const std::string filter = joinFilterTexts(enter);
    // The entry probe needs some system-call tracepoint enabled for the kernel to take its
    // traced entry path: a dummy that no call passes.
    const bool sharedDummy = std::get<0>(sys::KernelVersion()) >= 3;
    // True only when a shared reference was taken; it decides whether that reference is released
    // on failure or handed to the record.
    bool held = false;
    // The sensor-wide counted dummy is used when the kernel's major version is at least 3;
    // otherwise a dummy is registered in this registration's group, and its result is not checked.
    if (sharedDummy) {
      held = acquireDummy(s);
    } else {
      (void)registerDummy(s, reg.group);
    }
    auto decoder = [&s](const SampleRecord& r, const TraceEventSampleData& d) {
      return decodeSyscall(s, api::SYSCALL_EVENT_TYPE_ENTER, r, d);
    };
    // The first probe symbol is tried, and on failure the same probe is tried on the second symbol
    // with the same arguments and filter.
    auto [id, err] = kprobe(s, "syscall_trace_enter_phase1", false, kSyscallEnterFetchArgs, decoder, reg, filter);
    if (err) std::tie(id, err) = kprobe(s, "syscall_trace_enter", false, kSyscallEnterFetchArgs, decoder, reg, filter);
    if (err) {
      log::Verbose(log::kSetup, Sprintf("Couldn't register syscall enter kprobe: %s", err.Text().c_str()));
      // A failed probe gives back the dummy reference right away, since no record will hold it.
      if (held) releaseDummy(s);
    } else if (held) {
      // The record's unregister callback owns the dummy reference, so the dummy is released when
      // the subscription is removed.
      addRecord(m, id, [&s](uint64_t, const subscription&) { releaseDummy(s); });
    } else {
      addRecord(m, id);
    }
  }
  if (!exit.empty()) {
    // All exit filters share one tracepoint, whose filter is their joined texts.
    const char* name = "raw_syscalls/sys_exit";
    auto [id, err] = tracepoint(
        s, name,
        [&s](const SampleRecord& r, const TraceEventSampleData& d) {
          return decodeSyscall(s, api::SYSCALL_EVENT_TYPE_EXIT, r, d);
        },
        reg, joinFilterTexts(exit));
    if (err) {
      log::Verbose(log::kSetup, Sprintf("Couldn't get %s event id: %s", name, err.Text().c_str()));
    } else {
      addRecord(m, id);
    }
  }
}

void registerProcessEvents(Sensor& s, registration& reg, subscriptionMap& m, Filters<api::ProcessEventFilter>& filters) {
  // Fork filters need no kernel filter, so any fork filter turns on an unfiltered fork tracepoint.
  bool fork = false, execUnfiltered = false, exitUnfiltered = false;
  std::set<std::string> execTexts, exitTexts;
  for (api::ProcessEventFilter& f : filters) {
    rewriteProcessEventFilter(f);
    switch (f.type()) {
      case api::PROCESS_EVENT_TYPE_FORK: fork = true; break;
      case api::PROCESS_EVENT_TYPE_EXEC:
      case api::PROCESS_EVENT_TYPE_EXIT: {
        const bool exec = f.type() == api::PROCESS_EVENT_TYPE_EXEC;
        // A filter without an expression makes its type unfiltered; the texts of the other filters
        // are then not used.
        if (!f.has_filter_expression()) {
          (exec ? execUnfiltered : exitUnfiltered) = true;
          break;
        }
        auto text = kernelFilterText(f.filter_expression(), "Invalid process event filter: ",
                                     "Invalid process event filter as kernel filter: ");
        // An expression that fails to compile is dropped. If every filter of a type fails, that
        // type is not registered.
        if (text) (exec ? execTexts : exitTexts).insert(std::move(*text));
        break;
      }
      default: break;
    }
  }
  // Logs a failed registration, and adds a record for a successful one.
  const auto added = [&m](const char* name, std::pair<uint64_t, Error> r) {
    if (r.second) {
      log::Verbose(log::kSetup, Sprintf("Couldn't get %s event id: %s", name, r.second.Text().c_str()));
    } else {
      addRecord(m, r.first);
    }
  };
  if (fork) {
    const char* name = "sched/sched_process_fork";
    added(name, tracepoint(
                    s, name,
                    [&s](const SampleRecord& r, const TraceEventSampleData& d) { return decodeSchedProcessFork(s, r, d); },
                    reg, ""));
  }
  // An unfiltered subscriber wins over the joined texts, as the empty filter passes every sample.
  if (execUnfiltered || !execTexts.empty()) {
    const char* name = "sched/sched_process_exec";
    added(name, tracepoint(
                    s, name,
                    [&s](const SampleRecord& r, const TraceEventSampleData& d) { return decodeSchedProcessExec(s, r, d); },
                    reg, execUnfiltered ? "" : joinFilterTexts(execTexts)));
  }
  // Exits use a `do_exit` kprobe that fetches the code as s64, and `setProcessExit` reads it back
  // under the name `code`.
  if (exitUnfiltered || !exitTexts.empty()) {
    auto [id, err] = kprobe(
        s, "do_exit", false, "code=%di:s64",
        [&s](const SampleRecord& r, const TraceEventSampleData& d) {
          auto e = s.NewEventFromSample(r, d);
          if (e != nullptr) setProcessExit(*e, d);
          return deliver(std::move(e));
        },
        reg, exitUnfiltered ? "" : joinFilterTexts(exitTexts));
    if (err) {
      log::Warning(Sprintf("Couldn't register kprobe for %s: %s", "do_exit", err.Text().c_str()));
    } else {
      addRecord(m, id);
    }
  }
}

void registerFileEvents(Sensor& s, registration& reg, subscriptionMap& m, Filters<api::FileEventFilter>& filters) {
  bool unfiltered = false;
  std::set<std::string> texts;
  for (api::FileEventFilter& f : filters) {
    // Only OPEN filters are considered; other file event types register nothing here.
    if (f.type() != api::FILE_EVENT_TYPE_OPEN) continue;
    rewriteFileEventFilter(f);
    if (!f.has_filter_expression()) {
      unfiltered = true;
      continue;
    }
    auto text = kernelFilterText(f.filter_expression(), "Invalid file event filter: ",
                                 "Invalid file event filter as kernel filter: ");
    if (text) texts.insert(std::move(*text));
  }
  // Nothing is registered unless some OPEN filter survived; the filter logic matches that for exec
  // and exit.
  if (!unfiltered && texts.empty()) return;
  auto [id, err] = kprobe(
      s, "do_sys_open", false, "filename=+0(%si):string flags=%dx:s32 mode=%cx:s32",
      [&s](const SampleRecord& r, const TraceEventSampleData& d) {
        auto e = s.NewEventFromSample(r, d);
        if (e != nullptr) setFileOpen(*e, d);
        return deliver(std::move(e));
      },
      reg, unfiltered ? "" : joinFilterTexts(texts));
  if (err) {
    log::Warning(Sprintf("Couldn't register kprobe %s: %s", "do_sys_open", err.Text().c_str()));
  } else {
    addRecord(m, id);
  }
}

void registerKernelEvents(Sensor& s, registration& reg, subscriptionMap& m,
                          const Filters<api::KernelFunctionCallFilter>& filters) {
  // Unlike the other kinds, each filter gets its own kprobe with its own fetch arguments and
  // filter, so nothing is merged.
  for (const api::KernelFunctionCallFilter& f : filters) {
    std::optional<kprobeFilter> k = newKprobeFilter(f);
    if (!k) {
      log::Verbose(log::kSetup, "Invalid kprobe symbol: " + deep::runtime::Quote(f.symbol()));
      continue;
    }
    const std::string args = k->fetchargs();
    auto [id, err] = kprobe(
        s, k->symbol, k->onReturn, args,
        [&s](const SampleRecord& r, const TraceEventSampleData& d) {
          auto e = s.NewEventFromSample(r, d);
          if (e != nullptr) setKernelCall(*e, d);
          return deliver(std::move(e));
        },
        reg, k->filter);
    if (err) {
      log::Verbose(log::kSetup, Sprintf("Couldn't register kprobe on %s %s [%s]: %s", k->symbol.c_str(),
                                        k->onReturn ? "return" : "entry", args.c_str(), err.Text().c_str()));
    } else {
      addRecord(m, id);
    }
  }
}

void registerNetworkEvents(Sensor& s, registration& reg, subscriptionMap& m,
                           const Filters<api::NetworkEventFilter>& filters) {
  // Filters are first grouped by type and counted, then each table row looks up its type.
  networkFilterSet set;
  for (const api::NetworkEventFilter& f : filters) addNetworkFilter(set, f);
  for (const networkRow& row : kNetworkRows) {
    // A type no filter asked for is skipped, so it registers no kernel event.
    auto [filter, wanted] = fullFilterString(set[static_cast<size_t>(row.type)]);
    if (!wanted) continue;
    auto decoder = [&s, type = row.type](const SampleRecord& r, const TraceEventSampleData& d) {
      return decodeNetwork(s, type, r, d);
    };
    // Tracepoint rows take the joined filter alone; kprobe rows also pass their fetch arguments.
    if (row.fetchargs == nullptr) {
      auto [id, err] = tracepoint(s, row.name, decoder, reg, filter);
      if (err) {
        log::Warning(Sprintf("Could not register tracepoint %s: %s", row.name, err.Text().c_str()));
      } else {
        addRecord(m, id);
      }
      continue;
    }
    // The system-call functions are "__sys_bind" and so on since Linux 4.17, with the same
    // arguments.
    auto [id, err] = kprobe(s, row.name, false, row.fetchargs, decoder, reg, filter);
    // When the plain symbol fails, the same probe is tried with a "__" prefix.
    if (err) std::tie(id, err) = kprobe(s, std::string("__") + row.name, false, row.fetchargs, decoder, reg, filter);
    if (err) {
      log::Warning(Sprintf("Could not register network kprobe %s", row.name));
    } else {
      addRecord(m, id);
    }
  }
}

void registerContainerEvents(Sensor& s, subscriptionMap& m, const Filters<api::ContainerEventFilter>& filters) {
  // Per type CREATED (1) to UPDATED (5): whether it is asked for, and its combined expression.
  std::array<bool, 6> wanted{};
  // Index 0 is unused in both arrays. A null tree means no expression to test.
  std::array<std::shared_ptr<api::Expression>, 6> combined{};
  for (const api::ContainerEventFilter& f : filters) {
    const int type = f.type();
    if (type < 1 || type > 5) continue;
    const size_t i = static_cast<size_t>(type);
    // The first filter of a type adds its record, and that filter's expression, if any, starts the
    // combined tree.
    if (!wanted[i]) {
      wanted[i] = true;
      addRecord(m, s.ContainerCache->eventID(type));
      if (f.has_filter_expression()) combined[i] = std::make_shared<api::Expression>(f.filter_expression());
      continue;
    }
    // A later filter without an expression leaves the tree unchanged.
    if (!f.has_filter_expression()) continue;
    if (combined[i] == nullptr) {
      combined[i] = std::make_shared<api::Expression>(f.filter_expression());
      continue;
    }
    // Later expressions are ORed on the right, so A, B, C give `(A || B) || C`. The old tree is
    // swapped in, and the new expression is copied from the filter.
    auto both = std::make_shared<api::Expression>();
    both->set_type(api::Expression::LOGICAL_OR);
    both->mutable_binary_op()->mutable_lhs()->Swap(combined[i].get());
    *both->mutable_binary_op()->mutable_rhs() = f.filter_expression();
    combined[i] = std::move(both);
  }
  // Types whose tree is null keep their record without a filter.
  for (int type = 1; type <= 5; ++type) {
    const auto& tree = combined[static_cast<size_t>(type)];
    if (tree == nullptr) continue;
    const uint64_t id = s.ContainerCache->eventID(type);
    auto [filter, err] = expression::NewExpression(tree.get());
    // The tree must both compile and validate against the container event fields.
    if (!err) err = filter->Validate(containerEventTypes());
    if (err) {
      log::Verbose(log::kSetup, "Invalid container filter expression: " + err.Text());
      // On error the type's whole record is removed, so that type yields no events at all.
      m.erase(id);
      continue;
    }
    // The record created by `addRecord` above receives the compiled filter and keeps the shared
    // tree with it.
    subscription& rec = m[id][kPlaceholderID];
    rec.filter = std::move(filter);
    rec.filterTree = tree;
  }
}

}  // namespace qrvtrace::sensor
