// The parts of the event sources that need no kernel: shorthand rewrites, joined filter texts,
// kprobe filters, the bodies decoders set from crafted field maps, and the container filter.
#include "vespid77/api/v0/subscription.pb.h"
#include "vespid77/api/v0/telemetry_event.pb.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <any>

#include "pkg/expression/expression.h"
#include "pkg/sensor/container_filter.h"
#include "pkg/sensor/event.h"
#include "pkg/sensor/kernel_sources.h"

namespace qrvtrace::sensor {
namespace {

using sys::perf::TraceEventSampleData;

// Uses EXPECT rather than ASSERT, so a text that fails to parse still returns a message, possibly
// only partly filled, and the test goes on; the failure message carries the text.
template <class M>
M Parse(const std::string& text) {
  M m;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &m)) << text;
  return m;
}

// Compiles the tree and returns its readable form. A compile error fails the test, and the result
// is then an empty string.
std::string Readable(const api::Expression& e) {
  auto [f, err] = expression::NewExpression(&e);
  EXPECT_FALSE(err) << err.Text();
  return f ? f->String() : "";
}
// Gives the kernel filter text of a tree. A tree that doesn't compile gives an empty string
// without failing, so the comparison that follows is what fails.
std::string Kernel(const api::Expression& e) {
  auto [f, err] = expression::NewExpression(&e);
  return f ? f->KernelFilterString() : "";
}

// The shorthand fields are cleared once they are folded. The arg0 term stands on the left of the
// id term, and the id becomes a SINT64 value while the argument stays UINT64.
TEST(RewriteTest, SyscallTermsStandLeftInFoldOrder) {
  auto f = Parse<api::SyscallEventFilter>("type: SYSCALL_EVENT_TYPE_ENTER id { value: 59 } arg0 { value: 5 }");
  rewriteSyscallEventFilter(f);
  EXPECT_FALSE(f.has_id());
  EXPECT_FALSE(f.has_arg0());
  const auto want = Parse<api::Expression>(R"(type: LOGICAL_AND binary_op {
    lhs { type: EQ binary_op { lhs { type: IDENTIFIER identifier: "arg0" } rhs { type: VALUE value { type: UINT64 unsigned_value: 5 } } } }
    rhs { type: EQ binary_op { lhs { type: IDENTIFIER identifier: "id" } rhs { type: VALUE value { type: SINT64 signed_value: 59 } } } } })");
  EXPECT_EQ(f.filter_expression().ShortDebugString(), want.ShortDebugString());

  // An existing expression goes right; an exit's ret is folded, an entry's ret is not.
  auto g = Parse<api::SyscallEventFilter>(
      "type: SYSCALL_EVENT_TYPE_EXIT id { value: 1 } ret { value: -2 } arg1 { value: 9 } "
      "filter_expression { type: EQ binary_op { lhs { type: IDENTIFIER identifier: \"arg0\" } "
      "rhs { type: VALUE value { type: UINT64 unsigned_value: 3 } } } }");
  rewriteSyscallEventFilter(g);
  // For an exit, ret goes leftmost. The id is joined to the existing expression, which stays on
  // the right inside its own parentheses.
  EXPECT_EQ(Kernel(g.filter_expression()), "ret == -2 && (id == 1 && arg0 == 3)") << Readable(g.filter_expression());
  EXPECT_TRUE(g.has_arg1()) << "arguments belong to entries only";
}

// An exact filename wins over a pattern and clears it; a pattern alone becomes a "~" match.
// exit_code is only folded for exits, so a fork gets no expression at all.
TEST(RewriteTest, ProcessAndFileShorthands) {
  auto exec = Parse<api::ProcessEventFilter>(
      "type: PROCESS_EVENT_TYPE_EXEC exec_filename { value: \"/bin/sh\" } exec_filename_pattern { value: \"*sh\" }");
  rewriteProcessEventFilter(exec);
  EXPECT_EQ(Kernel(exec.filter_expression()), "filename == \"/bin/sh\"");
  EXPECT_FALSE(exec.has_exec_filename_pattern());
  auto pattern = Parse<api::ProcessEventFilter>("type: PROCESS_EVENT_TYPE_EXEC exec_filename_pattern { value: \"*sh\" }");
  rewriteProcessEventFilter(pattern);
  EXPECT_EQ(Kernel(pattern.filter_expression()), "filename ~ \"*sh\"");
  auto exit = Parse<api::ProcessEventFilter>("type: PROCESS_EVENT_TYPE_EXIT exit_code { value: 3 }");
  rewriteProcessEventFilter(exit);
  EXPECT_EQ(Kernel(exit.filter_expression()), "code == 3");
  auto fork = Parse<api::ProcessEventFilter>("type: PROCESS_EVENT_TYPE_FORK exit_code { value: 3 }");
  rewriteProcessEventFilter(fork);
  EXPECT_FALSE(fork.has_filter_expression());

  auto file = Parse<api::FileEventFilter>(
      "type: FILE_EVENT_TYPE_OPEN filename { value: \"/etc/x\" } filename_pattern { value: \"*\" } "
      "open_flags_mask { value: 64 }");
  rewriteFileEventFilter(file);
  // The flag mask term comes before the filename term, and the filename pattern is dropped because
  // an exact name is given.
  EXPECT_EQ(Kernel(file.filter_expression()), "flags & 64 && filename == \"/etc/x\"");
  EXPECT_FALSE(file.has_filename_pattern());
}

// Judging by these cases, an OR is true only if both sides fix the id, and an AND is true if
// either side does. An EQ counts only with the identifier on the left, and a null tree is false.
TEST(ContainsIDFilterTest, EveryAlternativeFixesTheCall) {
  const auto eq = [](const char* l, const char* r) {
    return std::string("type: EQ binary_op { lhs { ") + l + " } rhs { " + r + " } }";
  };
  const std::string id1 = eq("type: IDENTIFIER identifier: \"id\"", "type: VALUE value { type: SINT64 signed_value: 1 }");
  const std::string id2 = eq("type: IDENTIFIER identifier: \"id\"", "type: VALUE value { type: SINT64 signed_value: 2 }");
  const std::string arg = eq("type: IDENTIFIER identifier: \"arg0\"", "type: VALUE value { type: UINT64 unsigned_value: 0 }");
  const std::string swapped = eq("type: VALUE value { type: SINT64 signed_value: 1 }", "type: IDENTIFIER identifier: \"id\"");
  const auto op = [](const char* t, const std::string& l, const std::string& r) {
    return std::string("type: ") + t + " binary_op { lhs { " + l + " } rhs { " + r + " } }";
  };
  struct {
    std::string expr;
    bool want;
  } cases[] = {
      {op("LOGICAL_OR", id1, id2), true},
      {op("LOGICAL_OR", id1, arg), false},
      {op("LOGICAL_AND", arg, id1), true},
      {swapped, false},
      {arg, false},
  };
  for (const auto& c : cases) {
    const auto e = Parse<api::Expression>(c.expr);
    EXPECT_EQ(containsIDFilter(&e), c.want) << c.expr;
  }
  EXPECT_FALSE(containsIDFilter(nullptr));
}

// Each text is wrapped in parentheses and a repeated text is kept only once, at its first place.
// An empty list gives an empty string rather than empty parentheses.
TEST(JoinFilterTextsTest, EqualTextsOnce) {
  EXPECT_EQ(joinFilterTexts({"a == 1", "b == 2", "a == 1"}), "(a == 1) || (b == 2)");
  EXPECT_EQ(joinFilterTexts({}), "");
}

// A valid filter gives fetchargs as "name=spec", and an EXIT type sets onReturn. Symbols that
// start with a digit or hold a dash are refused, as is the UNKNOWN type. Argument names and
// specifications with a space or a newline are refused, and so is a filter string that holds a
// quote.
TEST(KprobeFilterTest, SymbolsArgumentsAndTypes) {
#if defined(__SANITIZE_THREAD__) || defined(THREAD_SANITIZER)
  // Under ThreadSanitizer protobuf's headers give every map field two more members, which the
  // distribution's uninstrumented libprotobuf does not know: its text-format parse of the
  // arguments map then writes at the wrong offsets and crashes. Not a fault of this code.
  GTEST_SKIP() << "map fields through the uninstrumented libprotobuf under ThreadSanitizer";
#endif
  struct {
    std::string filter;
    bool valid;
    std::string fetchargs;
    bool onReturn;
  } cases[] = {
      {"type: KERNEL_FUNCTION_CALL_EVENT_TYPE_ENTER symbol: \"_do_fork2\" arguments { key: \"n\" value: \"%di:s32\" }",
       true, "n=%di:s32", false},
      {"type: KERNEL_FUNCTION_CALL_EVENT_TYPE_EXIT symbol: \"vfs_read\"", true, "", true},
      {"type: KERNEL_FUNCTION_CALL_EVENT_TYPE_ENTER symbol: \"2fast\"", false, "", false},
      {"type: KERNEL_FUNCTION_CALL_EVENT_TYPE_ENTER symbol: \"do-fork\"", false, "", false},
      {"type: KERNEL_FUNCTION_CALL_EVENT_TYPE_UNKNOWN symbol: \"vfs_read\"", false, "", false},
      // Argument names and specifications go into the probe line as they are.
      {"type: KERNEL_FUNCTION_CALL_EVENT_TYPE_ENTER symbol: \"f\" arguments { key: \"a b\" value: \"%di\" }", false, "",
       false},
      {"type: KERNEL_FUNCTION_CALL_EVENT_TYPE_ENTER symbol: \"f\" arguments { key: \"a\" value: \"%di x=%si\" }",
       false, "", false},
      {"type: KERNEL_FUNCTION_CALL_EVENT_TYPE_ENTER symbol: \"f\" arguments { key: \"a\" value: \"%di\\n\" }", false,
       "", false},
      {"type: KERNEL_FUNCTION_CALL_EVENT_TYPE_ENTER symbol: \"f\" filter_expression { type: EQ binary_op { "
       "lhs { type: IDENTIFIER identifier: \"a\" } rhs { type: VALUE value { type: STRING string_value: \"q\\\"\" } } } }",
       false, "", false},
  };
  for (const auto& c : cases) {
    auto k = newKprobeFilter(Parse<api::KernelFunctionCallFilter>(c.filter));
    // ASSERT, because the checks below dereference k when it is present.
    ASSERT_EQ(k.has_value(), c.valid) << c.filter;
    if (!k) continue;
    EXPECT_EQ(k->fetchargs(), c.fetchargs);
    EXPECT_EQ(k->onReturn, c.onReturn);
  }
}

// The cases follow the wait status layout. 0x100 gives exit status 1 and no signal. 0x8b gives
// signal 11 with the core flag set. 0x09 gives signal 9 without a core. 0x7f and 0 give neither a
// status nor a signal.
TEST(DecodeTest, ProcessExitCodes) {
  struct {
    int64_t code;
    uint32_t status, signal;
    bool core;
  } cases[] = {{0x100, 1, 0, false}, {0x8b, 0, 11, true}, {0x09, 0, 9, false}, {0x7f, 0, 0, false}, {0, 0, 0, false}};
  for (const auto& c : cases) {
    api::TelemetryEvent e;
    setProcessExit(e, {{"code", c.code}});
    EXPECT_EQ(e.process().type(), api::PROCESS_EVENT_TYPE_EXIT);
    // exit_code keeps the raw status, cut to 32 bits.
    EXPECT_EQ(e.process().exit_code(), static_cast<int32_t>(c.code));
    EXPECT_EQ(e.process().exit_status(), c.status) << c.code;
    EXPECT_EQ(e.process().exit_signal(), c.signal) << c.code;
    EXPECT_EQ(e.process().exit_core_dumped(), c.core) << c.code;
  }
}

// The fields of all three families are present in every sample, so each case also checks that only
// the family's own fields are read.
TEST(DecodeTest, NetworkAddresses) {
  const auto sample = [](uint16_t family) {
    return TraceEventSampleData{{"fd", uint64_t{5}},
                                {"sa_family", family},
                                {"sin_port", uint16_t{20480}},
                                {"sin_addr", uint32_t{0x0100007f}},
                                {"sun_path", std::string("/run/x.sock\xff")},
                                {"sin6_port", uint16_t{47873}},
                                {"sin6_addr_high", uint64_t{0}},
                                {"sin6_addr_low", uint64_t{0x0100000000000000}}};
  };
  struct {
    uint16_t family;
    std::string want;
  } cases[] = {
      {2, "network { type: NETWORK_EVENT_TYPE_CONNECT_ATTEMPT sockfd: 5 address { family: NETWORK_ADDRESS_FAMILY_INET "
          "ipv4_address { address { address: 16777343 } port: 20480 } } }"},
      {10, "network { type: NETWORK_EVENT_TYPE_CONNECT_ATTEMPT sockfd: 5 address { family: NETWORK_ADDRESS_FAMILY_INET6 "
           "ipv6_address { address { low: 72057594037927936 } port: 47873 } } }"},
      {1, "network { type: NETWORK_EVENT_TYPE_CONNECT_ATTEMPT sockfd: 5 address { family: NETWORK_ADDRESS_FAMILY_LOCAL "
          "local_address: \"/run/x.sock\\357\\277\\275\" } }"},
  };
  for (const auto& c : cases) {
    const auto d = sample(c.family);
    std::optional<int> family = sampleFamily(d);
    ASSERT_TRUE(family.has_value());
    api::TelemetryEvent e;
    setNetworkEvent(e, api::NETWORK_EVENT_TYPE_CONNECT_ATTEMPT, *family, d);
    EXPECT_EQ(e.ShortDebugString(), c.want);
  }
  // Netlink (16) and an unset family (0) give no event; a tracepoint has no family at all.
  EXPECT_FALSE(sampleFamily(sample(16)).has_value());
  EXPECT_FALSE(sampleFamily(sample(0)).has_value());
  // A sample without sa_family gives familyNone, which is not the same as an empty optional.
  EXPECT_EQ(sampleFamily({{"fd", uint64_t{3}}}), familyNone);

  api::TelemetryEvent listen;
  // With familyNone no address is set; only the fields the event type uses (sockfd, backlog,
  // result) appear.
  setNetworkEvent(listen, api::NETWORK_EVENT_TYPE_LISTEN_ATTEMPT, familyNone, {{"fd", uint64_t{3}}, {"backlog", uint64_t{7}}});
  EXPECT_EQ(listen.ShortDebugString(), "network { type: NETWORK_EVENT_TYPE_LISTEN_ATTEMPT sockfd: 3 backlog: 7 }");
  api::TelemetryEvent result;
  setNetworkEvent(result, api::NETWORK_EVENT_TYPE_ACCEPT_RESULT, familyNone, {{"ret", int64_t{-11}}});
  EXPECT_EQ(result.ShortDebugString(), "network { type: NETWORK_EVENT_TYPE_ACCEPT_RESULT result: -11 }");
}

// Each argument keeps its sample type: integers map to the matching signed or unsigned field type,
// and strings go to string_value. An array gets UNKNOWN with no value set. common_pid is decoded
// like any other field.
TEST(DecodeTest, KernelCallArgumentTypes) {
  api::TelemetryEvent e;
  setKernelCall(e, {{"common_pid", int32_t{-1}},
                    {"n", int32_t{7}},
                    {"b", int8_t{-2}},
                    {"w", uint16_t{9}},
                    {"q", uint64_t{~0ull}},
                    {"s", std::string("ok")},
                    {"arr", std::vector<sys::perf::TraceScalar>{uint8_t{1}}}});
  const auto& args = e.kernel_call().arguments();
  using FV = api::KernelFunctionCallEvent;
  EXPECT_EQ(args.at("common_pid").field_type(), FV::SINT32);
  EXPECT_EQ(args.at("common_pid").signed_value(), -1);
  EXPECT_EQ(args.at("n").field_type(), FV::SINT32);
  EXPECT_EQ(args.at("b").field_type(), FV::SINT8);
  EXPECT_EQ(args.at("b").signed_value(), -2);
  EXPECT_EQ(args.at("w").field_type(), FV::UINT16);
  EXPECT_EQ(args.at("q").unsigned_value(), ~0ull);
  EXPECT_EQ(args.at("q").field_type(), FV::UINT64);
  EXPECT_EQ(args.at("s").string_value(), "ok");
  EXPECT_EQ(args.at("arr").field_type(), FV::UNKNOWN);
  EXPECT_EQ(args.at("arr").value_case(), FV::FieldValue::VALUE_NOT_SET);
}

TEST(DecodeTest, SyscallAndFileBodies) {
  api::TelemetryEvent enter, exit, open;
  setSyscallEvent(enter, api::SYSCALL_EVENT_TYPE_ENTER,
                  {{"id", int64_t{59}}, {"arg0", uint64_t{1}}, {"arg5", uint64_t{6}}, {"ret", int64_t{3}}});
  // An entry keeps its id and arguments but drops ret; arguments that are not given stay unset.
  EXPECT_EQ(enter.ShortDebugString(), "syscall { type: SYSCALL_EVENT_TYPE_ENTER id: 59 arg0: 1 arg5: 6 }");
  setSyscallEvent(exit, api::SYSCALL_EVENT_TYPE_EXIT, {{"id", int64_t{0}}, {"ret", int64_t{-4}}});
  // An exit keeps ret. The id of 0 does not appear in the text.
  EXPECT_EQ(exit.ShortDebugString(), "syscall { type: SYSCALL_EVENT_TYPE_EXIT ret: -4 }");
  // A field of another type than expected is left out rather than misread.
  setFileOpen(open, {{"filename", std::string("/tmp/f")}, {"flags", int32_t{64}}, {"mode", int64_t{5}}});
  // mode is sent as int64 instead of the expected type and is missing from the result, while the
  // int32 flags are kept as open_flags.
  EXPECT_EQ(open.ShortDebugString(), "file { type: FILE_EVENT_TYPE_OPEN filename: \"/tmp/f\" open_flags: 64 }");
}

// Container events and process events as a container filter sees them.
Event ContainerEvent(const std::string& id, api::ContainerEventType type, const std::string& name,
                     const std::string& image) {
  // Shared ownership, as Event is passed through std::any to the filter.
  auto e = std::make_shared<api::TelemetryEvent>();
  e->set_container_id(id);
  e->mutable_container()->set_type(type);
  e->mutable_container()->set_name(name);
  e->mutable_container()->set_image_name(image);
  return e;
}
Event ProcessEvent(const std::string& id) {
  auto e = std::make_shared<api::TelemetryEvent>();
  e->set_container_id(id);
  e->mutable_process()->set_type(api::PROCESS_EVENT_TYPE_EXEC);
  return e;
}

// A process event passes only after a container event with a matching name has been seen for its
// id. The destroy event passes by id alone, even though its name no longer matches, and afterwards
// the id is blocked again.
TEST(ContainerFilterTest, NamePassesThenIdUntilDestroyed) {
  containerFilter f(Parse<api::ContainerFilter>("names: \"web\""));
  // Calls FilterFunc and then DoFunc only on success, the same order NewSubscription puts into its
  // stream.
  const auto pass = [&](const Event& e) {
    const std::any v(e);
    const bool ok = f.FilterFunc(v);
    if (ok) f.DoFunc(v);
    return ok;
  };
  EXPECT_FALSE(pass(ProcessEvent("c1")));
  EXPECT_TRUE(pass(ContainerEvent("c1", api::CONTAINER_EVENT_TYPE_CREATED, "web", "")));
  EXPECT_TRUE(pass(ProcessEvent("c1")));
  EXPECT_FALSE(pass(ProcessEvent("c2")));
  EXPECT_TRUE(pass(ContainerEvent("c1", api::CONTAINER_EVENT_TYPE_DESTROYED, "other", "")));
  EXPECT_FALSE(pass(ProcessEvent("c1")));
}

TEST(ContainerFilterTest, ImageGlobsDoNotCrossSlashes) {
  containerFilter f(Parse<api::ContainerFilter>("image_names: \"repo/*\" image_names: \"\" ids: \"fixed\""));
  EXPECT_TRUE(f.FilterFunc(std::any(ContainerEvent("a", api::CONTAINER_EVENT_TYPE_RUNNING, "", "repo/web"))));
  EXPECT_FALSE(f.FilterFunc(std::any(ContainerEvent("b", api::CONTAINER_EVENT_TYPE_RUNNING, "", "repo/web/x"))));
  EXPECT_FALSE(f.FilterFunc(std::any(ContainerEvent("b", api::CONTAINER_EVENT_TYPE_RUNNING, "", ""))));
  EXPECT_TRUE(f.FilterFunc(std::any(ProcessEvent("fixed"))));
  // Container "a" passed FilterFunc above, and process "a" passes here even though DoFunc was
  // never called.
  EXPECT_TRUE(f.FilterFunc(std::any(ProcessEvent("a"))));
  // A value that is not an Event is refused rather than thrown on.
  EXPECT_FALSE(f.FilterFunc(std::any(std::string("not an event"))));
}

}  // namespace
}  // namespace qrvtrace::sensor
