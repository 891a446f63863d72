// Kernel and user probes: names, commands and fetch text written to a tracing directory of the
// test's own, symbol offsets from ELF files, and live user probes on programs built with the
// tests (PIE and not) in a private mount namespace with tracefs.
#include "pkg/sys/perf/probe.h"

#include <elf.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "pkg/sys/perf/monitor.h"
#include "private_tracefs.h"
#include "program_copy.h"
#include "temp_dir.h"

namespace qrvtrace::sys::perf {
namespace {

using namespace std::chrono_literals;

// Each case pairs an input with its expected output. Only space runs collapse, and a tab between
// arguments stays, but leading and trailing whitespace of any kind goes: "\t a=%di \n" becomes
// "a=%di".
TEST(ProbeTest, FetchArgumentsNormalised) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"a=%di", "a=%di"},
      {"  a=%di b=%si  ", "a=%di b=%si"},
      {"a=%di    b=%si  c=+0(%dx):string", "a=%di b=%si c=+0(%dx):string"},
      {"a=%di\tb=%si", "a=%di\tb=%si"},  // a tab stays
      {"\t a=%di \n", "a=%di"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalizeFetchargs(c.in), c.out) << c.in;
}

// An Error tests true when it holds one. The plain address passes; a newline gives the quoted,
// escaped message; NUL, carriage return and DEL are each refused.
TEST(ProbeTest, ControlCharactersAreRefused) {
  EXPECT_FALSE(checkProbeText("address", "do_sys_open+0x10"));
  EXPECT_EQ(checkProbeText("address", std::string("a\n-:x", 5)).Text(),
            "Probe address \"a\\n-:x\" holds a control character");
  // The explicit length 11 keeps the embedded NUL; built from a C string, the text would stop at
  // "/bin/true" and pass.
  EXPECT_TRUE(checkProbeText("path", std::string("/bin/true\0x", 11)));
  EXPECT_TRUE(checkProbeText("fetch arguments", "a=%di\rb"));
  EXPECT_TRUE(checkProbeText("fetch arguments", "a=%di\x7f"));
}

// Classic and Debian layouts: the offset is the value less the holding segment's
// p_vaddr - p_offset.
TEST(ProbeTest, SymbolOffsets) {
  // "dup" appears twice to show that the first match wins, and "base" equals the segment start, so
  // its offset is 0.
  const std::vector<elfSymbol> syms = {{"main", 0x401234}, {"dup", 0x401300}, {"dup", 0x401400}, {"base", 0x400000}};
  struct Case {
    const char* layout;
    elfFile elf;
    const char* name;
    uint64_t offset;
  } cases[] = {
      {"exec text at 0x400000", {ET_EXEC, {{0x400000, 0x2000, 0}}, {}, {}}, "main", 0x1234},
      {"exec text at 0x401000 from 0x1000", {ET_EXEC, {{0x400000, 0x600, 0}, {0x401000, 0x1000, 0x1000}}, {}, {}},
       "main", 0x1234},
      {"first of two", {ET_EXEC, {{0x400000, 0x2000, 0}}, {}, {}}, "dup", 0x1300},
      {"shared object", {ET_DYN, {{0, 0x2000, 0}}, {}, {}}, "main", 0x401234},
      {"no segment holds it", {ET_EXEC, {{0x600000, 0x1000, 0}}, {}, {}}, "main", 0x401234},
      {"value equal to the base", {ET_EXEC, {{0x400000, 0x2000, 0}}, {}, {}}, "base", 0},
      {"absent", {ET_EXEC, {{0x400000, 0x2000, 0}}, {}, {}}, "nope", 0},
  };
  // In the second case, main at 0x401234 lies in the segment 0x401000..0x402000, whose p_vaddr -
  // p_offset is 0x400000, giving 0x1234. For the shared object, no segment holds the value, so the
  // base is 0 and the offset is the value itself.
  for (const Case& c : cases) EXPECT_EQ(symbolOffset(c.elf, c.name, syms), c.offset) << c.layout;
  EXPECT_EQ(baseAddress(cases[1].elf, 0x401234), 0x400000u);
  // The end of 0x401000 + 0x1000 is exclusive, so no segment holds 0x402000 and the base is 0.
  EXPECT_EQ(baseAddress(cases[1].elf, 0x402000), 0u);  // one past the segment
}

// For both built targets, the offset of "probed" is recomputed here from the load segments and
// compared with resolveSymbol's text.
TEST(ProbeTest, ResolveSymbolInBuiltPrograms) {
  for (const char* path : {UPROBE_TARGET_NOPIE, UPROBE_TARGET_PIE}) {
    auto [elf, err] = readELF(path);
    ASSERT_FALSE(err) << err.Text();
    uint64_t value = 0;
    for (const auto& s : elf.symbols) {
      if (s.name == "probed") value = s.value;
    }
    // "probed" must be in .symtab; a value of 0 means it was not found.
    ASSERT_NE(value, 0u) << path;
    auto [offset, rerr] = resolveSymbol(path, "probed");
    ASSERT_FALSE(rerr) << rerr.Text();
    // The offset reads the function's bytes in the file.
    uint64_t fileOffset = 0;
    // value - vaddr + offset is the same as value less p_vaddr - p_offset, which is what
    // baseAddress gives.
    for (const auto& seg : elf.loads) {
      if (value >= seg.vaddr && value < seg.vaddr + seg.memsz) fileOffset = value - seg.vaddr + seg.offset;
    }
    // The expected text is lowercase hex with a "0x" prefix and no padding, for example "0x1234".
    EXPECT_EQ(offset, "0x" + (std::stringstream() << std::hex << fileOffset).str()) << path;
  }
  EXPECT_EQ(readELF(UPROBE_TARGET_PIE).first.type, ET_DYN);
  EXPECT_EQ(readELF(UPROBE_TARGET_NOPIE).first.type, ET_EXEC);
  // The error texts for a missing symbol, a file that cannot be opened (with the errno text), and
  // a file that is not ELF.
  EXPECT_EQ(resolveSymbol(UPROBE_TARGET_PIE, "no_such_symbol").second.Text(),
            std::string("Symbol \"no_such_symbol\" not found in \"") + UPROBE_TARGET_PIE + "\"");
  EXPECT_EQ(resolveSymbol("/no/such/file", "main").second.Text(), "open /no/such/file: No such file or directory");
  qrv_test::TempDir dir;
  const std::string text = dir.Write("text", "plain text");
  EXPECT_EQ(resolveSymbol(text, "main").second.Text(), text + ": not an ELF file");
}

// Returns a reason to skip, or an empty string when a private tracefs could be mounted and a
// monitor created; each live test calls it first.
std::string Skip() {
  if (std::string why = qrv::testing::MountPrivateTracefs(); !why.empty()) return why;
  auto [m, err] = NewEventMonitor();
  if (err) return "no event monitor: " + err.Text();
  return "";
}

// A file that cannot be opened reads as an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A tracing directory of the test's own: the commands land in plain files, and registration
// fails for want of a format file, which removes the probe again.
TEST(ProbeTest, NamesAndCommands) {
  if (std::string why = Skip(); !why.empty()) GTEST_SKIP() << why;
  qrv_test::TempDir dir;
  const std::string kfile = dir.Write("kprobe_events", ""), ufile = dir.Write("uprobe_events", "");
  auto [m, err] = NewEventMonitor({WithTracingDir(dir.path())});
  ASSERT_FALSE(err) << err.Text();
  // Probe names are this prefix plus a number that counts from 1 per monitor.
  const std::string p = "vespid77/sensor_" + std::to_string(::getpid()) + "_";
  // Each call expects an error, because registration fails with no format file. Each command is a
  // "p:" or, with the second argument true, an "r:" line, followed by its "-:" removal. The
  // expected file contents have no separator between commands.
  EXPECT_TRUE(m->RegisterKprobe("do_sys_open", false, "  dfd=%di   name=+0(%si):string ", nullptr).second);
  EXPECT_TRUE(m->RegisterKprobe("do_sys_open", true, "$retval", nullptr).second);
  // An empty fetch text still leaves a space after the address.
  EXPECT_TRUE(m->RegisterKprobe("0xffffffff81000000", false, "", nullptr).second);
  EXPECT_EQ(ReadAll(kfile), "p:" + p + "1 do_sys_open dfd=%di name=+0(%si):string" + "-:" + p + "1" +
                                "r:" + p + "2 do_sys_open $retval" + "-:" + p + "2" +
                                "p:" + p + "3 0xffffffff81000000 " + "-:" + p + "3");
  // The same offset the monitor will compute, so the expected uprobe command reads path:offset.
  auto [offset, rerr] = resolveSymbol(UPROBE_TARGET_NOPIE, "probed");
  ASSERT_FALSE(rerr);
  EXPECT_TRUE(m->RegisterUprobe(UPROBE_TARGET_NOPIE, "probed", false, "x=%di:u32", nullptr).second);
  // A symbol already in "0x..." form is written as the offset unchanged.
  EXPECT_TRUE(m->RegisterUprobe("/bin/true", "0x1234", true, "", nullptr).second);
  EXPECT_EQ(ReadAll(ufile), "p:" + p + "4 " + UPROBE_TARGET_NOPIE + ":" + offset + " x=%di:u32" + "-:" + p + "4" +
                                "r:" + p + "5 /bin/true:0x1234 " + "-:" + p + "5");
  // Refused before anything is written; an unknown symbol creates no probe.
  const std::string kbefore = ReadAll(kfile), ubefore = ReadAll(ufile);
  // The refusals: a newline in the address, in the fetch text, or in the path, a NUL in the fetch
  // text, an empty symbol, and an unknown symbol.
  EXPECT_TRUE(m->RegisterKprobe("do_sys_open\n-:other", false, "", nullptr).second);
  EXPECT_TRUE(m->RegisterKprobe("do_sys_open", false, "a=%di\n-:other", nullptr).second);
  EXPECT_TRUE(m->RegisterUprobe("/bin/true\n", "0x1", false, "", nullptr).second);
  EXPECT_TRUE(m->RegisterUprobe("/bin/true", "0x1", false, std::string("a=%di\0", 6), nullptr).second);
  EXPECT_EQ(m->RegisterUprobe("/bin/true", "", false, "", nullptr).second.Text(), "Uprobe needs an address or a symbol");
  EXPECT_TRUE(m->RegisterUprobe(UPROBE_TARGET_PIE, "no_such_symbol", false, "", nullptr).second);
  EXPECT_EQ(ReadAll(kfile), kbefore);
  EXPECT_EQ(ReadAll(ufile), ubefore);
  // The next name follows on: refusals took none.
  EXPECT_TRUE(m->RegisterKprobe("x", false, "", nullptr).second);
  EXPECT_EQ(ReadAll(kfile), kbefore + "p:" + p + "6 x " + "-:" + p + "6");
}

// No kprobe_events (this kernel has no kernel probes, or no tracing directory): the
// registration fails with the reason and the process lives on.
TEST(ProbeTest, KprobeWithoutCommandFileFails) {
  if (std::string why = Skip(); !why.empty()) GTEST_SKIP() << why;
  qrv_test::TempDir dir;
  // The test's own directory is empty, so kprobe_events cannot be opened.
  auto [m, err] = NewEventMonitor({WithTracingDir(dir.path())});
  ASSERT_FALSE(err) << err.Text();
  auto [id, kerr] = m->RegisterKprobe("do_sys_open", false, "", nullptr);
  // A failed registration returns id 0 along with the reason, which includes the path and the open
  // mode.
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(kerr.Text(), "Couldn't open " + dir.path() + "/kprobe_events WO+A: No such file or directory");
}

// Samples dispatched so far.
struct Collected {
  // The Run callback fills this from another thread. waitFor blocks for up to 60 s until at least
  // n samples are there, and returns false on timeout.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<EventMonitorSample> items;
  bool waitFor(size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 60s, [&] { return items.size() >= n; });
  }
};

// Runs the target with the call count as its argument and waits for it to exit with status 0. The
// child exits 127 when execl fails. The ASSERT returns only from this helper.
void RunTarget(const char* path, int calls) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const std::string n = std::to_string(calls);
    ::execl(path, path, n.c_str(), nullptr);
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The current uprobe commands in the private tracefs.
std::string Probes() { return ReadAll(std::string(qrv::testing::kPrivateTracefsDir) + "/uprobe_events"); }

// One sample per call with the fetched argument; the probe goes with its event and with Close.
// The probes are on copies of the targets, which no other test runs.
TEST(ProbeTest, UprobeOnBuiltPrograms) {
  if (std::string why = Skip(); !why.empty()) GTEST_SKIP() << why;
  // Each target is copied and gets two probes: "probed" with x as u32, named _1, and main, named
  // _2.
  for (const char* program : {UPROBE_TARGET_NOPIE, UPROBE_TARGET_PIE}) {
    SCOPED_TRACE(program);
    const qrv::testing::ProgramCopy copy(program);
    ASSERT_EQ(copy.error(), "");
    const char* path = copy.path();
    auto [m, err] = NewEventMonitor();
    ASSERT_FALSE(err) << err.Text();
    auto [id, rerr] = m->RegisterUprobe(path, "probed", false, "x=%di:u32", nullptr);
    // A failing first registration skips the test rather than failing it.
    if (rerr) GTEST_SKIP() << "uprobes: " << rerr.Text();
    auto [second, serr] = m->RegisterUprobe(path, "main", false, "", nullptr);
    ASSERT_FALSE(serr) << serr.Text();
    const std::string name = "sensor_" + std::to_string(::getpid()) + "_1";
    EXPECT_NE(Probes().find(name), std::string::npos) << Probes();
    Collected c;
    // Run blocks in its own thread and dispatches samples; only those of the "probed" event are
    // kept.
    std::thread run([&] {
      (void)m->Run([&](uint64_t eventID, EventMonitorSample s) {
        if (eventID != id) return;
        std::lock_guard l(c.mu);
        c.items.push_back(std::move(s));
        c.cv.notify_all();
      });
    });
    while (!m->IsRunning()) std::this_thread::sleep_for(1ms);
    // Five calls are expected to fetch x values 100 to 104, in order.
    RunTarget(path, 5);
    ASSERT_TRUE(c.waitFor(5));
    // The target has ended: the stop delivers what the rings still hold, a stray sixth too.
    m->Stop(true);
    run.join();
    {
      std::lock_guard l(c.mu);
      // Exactly five samples: a stray sixth delivered by the stop fails here.
      ASSERT_EQ(c.items.size(), 5u);
      for (uint32_t i = 0; i < 5; ++i) {
        EXPECT_FALSE(c.items[i].Err) << c.items[i].Err.Text();
        EXPECT_EQ(std::get<uint32_t>(c.items[i].DecodedData.at("x")), 100 + i);
      }
    }
    // Unregistering removes only _1 from uprobe_events; _2 stays until Close removes every probe
    // of this process.
    EXPECT_FALSE(m->UnregisterEvent(id));
    EXPECT_EQ(Probes().find(name), std::string::npos) << Probes();
    EXPECT_NE(Probes().find("sensor_" + std::to_string(::getpid()) + "_2"), std::string::npos);
    (void)m->Close();  // always succeeds
    EXPECT_EQ(Probes().find("sensor_" + std::to_string(::getpid())), std::string::npos) << Probes();
  }
}

// Places a live kernel probe with a signed 32-bit fetch, checks its reported type, and after
// unregistering expects no probe of this process left in kprobe_events.
TEST(ProbeTest, KprobeOnThisKernel) {
  if (std::string why = Skip(); !why.empty()) GTEST_SKIP() << why;
  // Skips when kprobe_events is missing or not writable.
  if (::access((std::string(qrv::testing::kPrivateTracefsDir) + "/kprobe_events").c_str(), W_OK) != 0) {
    GTEST_SKIP() << "this kernel has no kernel probes (no kprobe_events)";
  }
  auto [m, err] = NewEventMonitor();
  ASSERT_FALSE(err) << err.Text();
  auto [id, kerr] = m->RegisterKprobe("do_sys_openat2", false, "dfd=%di:s32", nullptr);
  ASSERT_FALSE(kerr) << kerr.Text();
  EXPECT_EQ(m->RegisteredEventType(id), std::make_pair(EventTypeKprobe, true));
  EXPECT_FALSE(m->UnregisterEvent(id));
  EXPECT_EQ(ReadAll(std::string(qrv::testing::kPrivateTracefsDir) + "/kprobe_events")
                .find("sensor_" + std::to_string(::getpid())),
            std::string::npos);
}

}  // namespace
}  // namespace qrvtrace::sys::perf
