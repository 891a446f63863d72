// Runs the telemetry-expr binary on filters in text form and checks what it prints.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Passed to posix_spawn, so the tool runs with the test's environment.
extern char** environ;

namespace {

// status stays -1 when the spawn fails or the tool does not exit normally; out holds everything
// the tool wrote to standard output.
struct ToolRun {
  int status = -1;
  std::string out;
};

class TelemetryExpr : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place, so tmpl then holds the name of the created directory.
    char tmpl[] = "/tmp/telemetry-expr-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // Only the two files Tool writes are removed, so rmdir succeeds only if nothing else was left in
  // the directory.
  void TearDown() override {
    std::remove((dir_ + "/in").c_str());
    std::remove((dir_ + "/out").c_str());
    rmdir(dir_.c_str());
  }

  // Runs the tool with `args`; the input goes in as FILE, or on standard input with `stdin_input`.
  ToolRun Tool(const std::string& input, std::vector<std::string> args, bool stdin_input = false) {
    const std::string in = dir_ + "/in";
    const std::string out = dir_ + "/out";
    // The input is always written to "in"; with stdin_input the file is opened as descriptor 0
    // instead of being passed by name.
    std::ofstream(in) << input;
    std::vector<std::string> argv_s = {TELEMETRY_EXPR};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    if (!stdin_input) argv_s.push_back(in);
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Without stdin_input, standard input is /dev/null, so the tool never waits on the test's own
    // input.
    posix_spawn_file_actions_addopen(&fa, 0, stdin_input ? in.c_str() : "/dev/null", O_RDONLY, 0);
    // The output file is truncated on each run, so a refused run reads back as "".
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Standard error is discarded: usage text goes there, and only standard output is compared.
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    ToolRun r;
    // argv[0] is a path, since posix_spawn does not search PATH.
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) == 0) {
      int st = 0;
      // Waits with no timeout until the tool exits.
      waitpid(pid, &st, 0);
      r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    posix_spawn_file_actions_destroy(&fa);
    std::ifstream o(out);
    r.out.assign(std::istreambuf_iterator<char>(o), {});
    return r;
  }

  std::string dir_;
};

// pid = 1 AND comm LIKE "*sh", used with different values by more than one test.
const char kPidFilter[] = R"(type: LOGICAL_AND binary_op {
  lhs { type: EQ binary_op { lhs { type: IDENTIFIER identifier: "pid" }
                             rhs { type: VALUE value { type: UINT32 unsigned_value: 1 } } } }
  rhs { type: LIKE binary_op { lhs { type: IDENTIFIER identifier: "comm" }
                               rhs { type: VALUE value { type: STRING string_value: "*sh" } } } } })";

TEST_F(TelemetryExpr, PrintsEveryForm) {
  // pid 1 and comm "bash" both match, so the AND evaluates to TRUE.
  const ToolRun r = Tool(kPidFilter, {"--type", "pid=UINT32", "--type", "comm=STRING", "--value", "pid=uint32:1",
                                  "--value", "comm=string:bash"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "new: ok\n"
            "string: pid = 1 AND comm LIKE \"*sh\"\n"
            "kernel: pid == 1 && comm ~ \"*sh\"\n"
            "kernel-check: ok\n"
            "validate: ok\n"
            "evaluate: BOOL TRUE\n");
}

// Every case exits 0, because problems in the filter are reported on their own line. "structure
// error" stops after "new:", "no maps" stops after "validate:", and "null result" gives a value
// only for y, so x evaluates to null.
TEST_F(TelemetryExpr, Cases) {
  const struct {
    const char* name;
    std::string input;
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {"structure error", "type: 29", {}, "new: Unrecognized expression type 29\n"},
      {"no maps", R"(type: IS_NULL unary_op { type: IDENTIFIER identifier: "x" })", {},
       "new: ok\nstring: x IS NULL\nkernel: \nkernel-check: Invalid expression type 27\n"
       "validate: Undefined identifier \"x\"\n"},
      {"null result", R"(type: IDENTIFIER identifier: "x")", {"--type", "x=DOUBLE", "--value", "y=float64:1"},
       "new: ok\nstring: x\nkernel: x\nkernel-check: ok\nvalidate: ok\nevaluate: VALUETYPE_UNSPECIFIED\n"},
      {"NaN", R"(type: IDENTIFIER identifier: "x")", {"--type", "x=DOUBLE", "--value", "x=float64:NaN"},
       "new: ok\nstring: x\nkernel: x\nkernel-check: ok\nvalidate: ok\nevaluate: DOUBLE NaN\n"},
      {"minus Inf", R"(type: IDENTIFIER identifier: "x")", {"--type", "x=DOUBLE", "--value", "x=float64:-Inf"},
       "new: ok\nstring: x\nkernel: x\nkernel-check: ok\nvalidate: ok\nevaluate: DOUBLE -Inf\n"},
      {"evaluation error", R"(type: IDENTIFIER identifier: "x")", {"--type", "x=UINT32", "--value", "x=int32:-1"},
       "new: ok\nstring: x\nkernel: x\nkernel-check: ok\nvalidate: ok\n"
       "evaluate: error: Data type mismatch for \"x\" (expected uint32; got int32)\n"},
      {"text with colon", R"(type: IDENTIFIER identifier: "s")", {"--type", "s=STRING", "--value", "s=string:a:b"},
       "new: ok\nstring: s\nkernel: s\nkernel-check: ok\nvalidate: ok\nevaluate: STRING \"a:b\"\n"},
  };
  for (const auto& c : cases) {
    const ToolRun r = Tool(c.input, c.args);
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_EQ(r.out, c.want) << c.name;
  }
}

// The rate line's number varies, so only the head and the last two line openings are compared.
// With pid 2 the EQ fails and the result is FALSE, even though comm has no value.
TEST_F(TelemetryExpr, StandardInputAndRepeat) {
  const ToolRun r = Tool(kPidFilter, {"--type", "pid=UINT32", "--type", "comm=STRING", "--value", "pid=uint32:2",
                                  "--repeat", "1000"},
                     true);
  EXPECT_EQ(r.status, 0);
  const std::string head = "new: ok\nstring: pid = 1 AND comm LIKE \"*sh\"\n";
  EXPECT_EQ(r.out.substr(0, head.size()), head);
  EXPECT_NE(r.out.find("\nevaluate: BOOL FALSE\nevaluations per second: "), std::string::npos) << r.out;
}

// Each case is refused with status 2 and nothing on standard output, whatever the input text
// holds.
TEST_F(TelemetryExpr, RefusesWhatDoesNotParse) {
  const struct {
    const char* name;
    std::string input;
    std::vector<std::string> args;
  } cases[] = {
      {"not text form", "type: {", {}},
      {"unknown field", "colour: 1", {}},
      {"unknown type", "type: IDENTIFIER identifier: \"x\"", {"--type", "x=FLOAT"}},
      {"unknown kind", "type: IDENTIFIER identifier: \"x\"", {"--value", "x=float32:1"}},
      {"value out of range", "type: IDENTIFIER identifier: \"x\"", {"--value", "x=uint8:256"}},
      {"negative unsigned", "type: IDENTIFIER identifier: \"x\"", {"--value", "x=uint64:-1"}},
      {"bad bool", "type: IDENTIFIER identifier: \"x\"", {"--value", "x=bool:yes"}},
      {"no kind", "type: IDENTIFIER identifier: \"x\"", {"--value", "x=1"}},
      {"bad repeat", "type: IDENTIFIER identifier: \"x\"", {"--repeat", "0"}},
      {"missing argument", "type: IDENTIFIER identifier: \"x\"", {"--type"}},
  };
  for (const auto& c : cases) {
    const ToolRun r = Tool(c.input, c.args);
    EXPECT_EQ(r.status, 2) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
  }
}

// A tree of `depth` levels: null tests down to one identifier.
std::string Nested(int depth) {
  // Nested(1) is the bare identifier, and each further level wraps it in one IS_NOT_NULL. For
  // example, Nested(3) gives two openings, the identifier and two " }".
  std::string text;
  for (int i = 1; i < depth; ++i) text += "type: IS_NOT_NULL unary_op { ";
  text += "type: IDENTIFIER identifier: \"x\"";
  for (int i = 1; i < depth; ++i) text += " }";
  return text;
}

TEST_F(TelemetryExpr, DeepTrees) {
  // The filter package's bound, then the parser's, far below what exhausts the stack.
  ToolRun r = Tool(Nested(100), {});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.substr(0, 8), "new: ok\n");
  r = Tool(Nested(101), {});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "new: Expression nested deeper than 100 levels\n");
  r = Tool(Nested(4000), {});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
}

}  // namespace
