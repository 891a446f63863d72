// Drives the real qrv-engine binary in a temporary working directory with real child processes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Env = std::vector<std::pair<std::string, std::string>>;

const char *const kEngineVars[] = {"MAX_LOG_SIZE",     "STDOUT_DELAY_SEC",
                                   "MAX_VM_LIMIT",     "NO_DELAY_ON_FORK",
                                   "RET_ON_ZERO_STATUS", "QRV_ENGINE_TEST_CHECK_WAIT",
                                   "QRV_ENGINE_TEST_SCRIPT_POLLS", "QRV_ENGINE_TEST_STOP_WAIT"};

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteFile(const std::string &path, const std::string &data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

// Upper bound for waits on something that must happen: generous, because on a loaded machine a
// program start can take seconds, and a passing run never waits this long.
constexpr int kPatienceMs = 60000;

bool WaitUntil(const std::function<bool()> &pred, int timeout_ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}

// Fields of /proc/PID/stat after the command name: [0] is the state, [1] the parent id.
std::vector<std::string> StatFields(pid_t pid)
{
    std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    std::vector<std::string> fields;
    size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return fields;
    std::istringstream in(stat.substr(close + 1));
    std::string f;
    while (in >> f)
        fields.push_back(f);
    return fields;
}

bool Alive(pid_t pid)
{
    auto f = StatFields(pid);
    return !f.empty() && f[0] != "Z" && f[0] != "X";
}

long CpuTicks(pid_t pid)
{
    auto f = StatFields(pid);
    return f.size() > 12 ? std::stol(f[11]) + std::stol(f[12]) : -1;
}

std::string Cmdline(pid_t pid)
{
    return ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
}

std::vector<pid_t> AllPids()
{
    std::vector<pid_t> pids;
    for (const auto &e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos)
            pids.push_back(std::stoi(name));
    }
    return pids;
}

// Live processes whose title starts with `prefix` and whose working directory is `dir`.
std::vector<pid_t> FindByTitle(const std::string &prefix, const std::string &dir)
{
    std::vector<pid_t> out;
    for (pid_t pid : AllPids()) {
        std::error_code ec;
        auto cwd = fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec);
        if (ec || cwd.string() != dir)
            continue;
        if (Cmdline(pid).rfind(prefix, 0) == 0 && Alive(pid))
            out.push_back(pid);
    }
    return out;
}

std::vector<double> ReadTimes(const std::string &path)
{
    std::vector<double> out;
    std::istringstream in(ReadFile(path));
    long long ns;
    while (in >> ns)
        out.push_back((double)ns / 1e9);
    return out;
}

std::string Lines(unsigned long from, unsigned long count)
{
    std::string s;
    char line[24];
    for (unsigned long i = from; i < from + count; i++) {
        snprintf(line, sizeof line, "%08lu\n", i);
        s += line;
    }
    return s;
}

bool CanUnshare(const char *args)
{
    std::string cmd = std::string("unshare ") + args + " true >/dev/null 2>&1";
    return system(cmd.c_str()) == 0;
}

size_t Count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// Permissions hold the engine back only when it does not run as root: as root it runs as nobody.
constexpr uid_t kNobody = 65534;

class EngineTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/qrv-engine-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = fs::canonical(tmpl).string();
    }

    void TearDown() override
    {
        if (out_pipe_ >= 0)
            close(out_pipe_);
        if (engine_ > 0) {
            kill(-engine_, SIGKILL);
            kill(engine_, SIGKILL);
            waitpid(engine_, nullptr, 0);
        }
        // Programs run in sessions of their own and outlive a killed supervisor: end every
        // process that still works in this test's directory.
        for (int round = 0; round < 50; round++) {
            bool any = false;
            for (pid_t pid : AllPids()) {
                std::error_code ec;
                auto cwd = fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec);
                if (!ec && cwd.string() == dir_ && Alive(pid)) {
                    kill(pid, SIGKILL);
                    any = true;
                }
            }
            if (!any)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::error_code ec;
        fs::permissions(P("log"), fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(dir_, ec);
    }

    std::string P(const std::string &name) const { return dir_ + "/" + name; }

    void Script(const std::string &name, const std::string &body)
    {
        WriteFile(P(name), "#!/bin/sh\n" + body);
        chmod(P(name).c_str(), 0755);
    }

    // The wrapper that runs the engine without root's power over permissions (none when the test
    // does not run as root); false when that cannot be had.
    bool Unprivileged(std::vector<std::string> *wrapper)
    {
        if (geteuid() != 0)
            return true;
        if (access("/usr/bin/setpriv", X_OK) != 0 || chmod(dir_.c_str(), 0755) != 0)
            return false;
        // The build tree may lie below a directory nobody may enter (one made by mktemp -d): the
        // engine and the writer run from copies in the test's directory.
        fs::create_directory(P("bin"));
        for (std::string *path : {&engine_path_, &writer_}) {
            std::string copy = P("bin/") + fs::path(*path).filename().string();
            std::error_code ec;
            fs::copy_file(*path, copy, ec);
            if (ec) {
                ADD_FAILURE() << "copy " << *path << ": " << ec.message();
                return false;
            }
            fs::permissions(copy, fs::perms(0755));
            *path = copy;
        }
        *wrapper = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        return true;
    }

    // Gives a file or directory the test made to the user the engine runs as.
    void Own(const std::string &name)
    {
        if (geteuid() == 0) {
            ASSERT_EQ(chown(P(name).c_str(), kNobody, kNobody), 0);
        }
    }

    // Standard output of the next engine: a pipe whose read end the test holds and never reads.
    void StdoutNobodyReads()
    {
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        out_pipe_ = p[0];
        stdout_fd_ = p[1];
    }

    // Starts the engine in the test directory with stdout and stderr in "out.txt".
    pid_t Start(const std::vector<std::string> &args, const Env &env = {},
                const std::vector<std::string> &wrapper = {}, rlim_t fsize = RLIM_INFINITY)
    {
        std::vector<std::string> words = wrapper;
        words.push_back(engine_path_);
        words.insert(words.end(), args.begin(), args.end());
        pid_t pid = fork();
        if (pid == 0) {
            if (chdir(dir_.c_str()) < 0)
                _exit(120);
            int fd = stdout_fd_ >= 0 ? stdout_fd_ : open("out.txt", O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (fd < 0)
                _exit(121);
            dup2(fd, 1);
            dup2(fd, 2);
            for (const char *v : kEngineVars)
                unsetenv(v);
            // The script's bash runs as a login shell (its name starts with '-'): keep it away
            // from the user's own profile.
            setenv("HOME", dir_.c_str(), 1);
            for (const auto &kv : env)
                setenv(kv.first.c_str(), kv.second.c_str(), 1);
            if (fsize != RLIM_INFINITY) {
                signal(SIGXFSZ, SIG_IGN);
                struct rlimit rl = {fsize, fsize};
                setrlimit(RLIMIT_FSIZE, &rl);
            }
            std::vector<char *> argv;
            for (auto &w : words)
                argv.push_back(const_cast<char *>(w.c_str()));
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(122);
        }
        engine_ = pid;
        if (stdout_fd_ >= 0) {
            close(stdout_fd_);
            stdout_fd_ = -1;
        }
        return pid;
    }

    // Exit status of the engine, or -1 when it is still running after `timeout_ms`.
    int WaitExit(int timeout_ms)
    {
        int status = -1;
        bool done = WaitUntil(
            [&] {
                pid_t r = waitpid(engine_, &status, WNOHANG);
                return r == engine_;
            },
            timeout_ms);
        if (!done)
            return -1;
        engine_ = -1;
        return status;
    }

    std::string Out() const { return ReadFile(P("out.txt")); }
    bool OutHas(const std::string &text) const { return Out().find(text) != std::string::npos; }
    bool Exists(const std::string &name) const { return fs::exists(fs::symlink_status(P(name))); }

    pid_t Checker()
    {
        pid_t found = 0;
        WaitUntil(
            [&] {
                auto v = FindByTitle("qrv-engine check_conf", dir_);
                found = v.size() == 1 ? v[0] : 0;
                return found != 0;
            },
            kPatienceMs);
        return found;
    }

    pid_t ReadPid(const std::string &name)
    {
        std::string s;
        WaitUntil(
            [&] {
                s = ReadFile(P(name));
                return !s.empty() && s.back() == '\n';
            },
            kPatienceMs);
        return s.empty() ? 0 : std::stoi(s);
    }

    std::string dir_;
    std::string engine_path_ = QRV_ENGINE_PATH;
    std::string writer_ = QRV_ENGINE_TEST_WRITER;
    pid_t engine_ = -1;
    int stdout_fd_ = -1;
    int out_pipe_ = -1;
};

// ---- restarts and exit reports

TEST_F(EngineTest, RestartsOneSecondAfterEachExitAndReportsTheStatus)
{
    // The gap is taken from the end of one run to the start of the next, so that a slow start of
    // the earlier run on a loaded machine does not shorten it.
    Script("prog.sh", "date +%s%N >> starts\necho run $$\ndate +%s%N >> ends\nexit 3\n");
    Start({"-n", "./prog.sh"});
    ASSERT_TRUE(WaitUntil([&] { return ReadTimes(P("starts")).size() >= 3; }, kPatienceMs));
    auto t = ReadTimes(P("starts"));
    auto e = ReadTimes(P("ends"));
    ASSERT_GE(e.size(), t.size() - 1);
    // Every gap holds the pause; a loaded machine may stretch some, so the shortest bounds it.
    double shortest = 1e9;
    for (size_t i = 1; i < t.size(); i++) {
        EXPECT_GT(t[i] - e[i - 1], 0.95) << "gap " << i;
        shortest = std::min(shortest, t[i] - e[i - 1]);
    }
    EXPECT_LT(shortest, 1.5);
    EXPECT_TRUE(OutHas("forking sensor ./prog.sh\n"));
    EXPECT_TRUE(OutHas("exit status of child: 3\n"));
}

TEST_F(EngineTest, NoDelayOnForkRestartsAtOnce)
{
    Script("prog.sh", "date +%s%N >> starts\ndate +%s%N >> ends\nexit 1\n");
    Start({"-n", "./prog.sh"}, {{"NO_DELAY_ON_FORK", ""}});
    ASSERT_TRUE(WaitUntil([&] { return ReadTimes(P("starts")).size() >= 5; }, kPatienceMs));
    auto t = ReadTimes(P("starts"));
    auto e = ReadTimes(P("ends"));
    ASSERT_GE(e.size(), t.size() - 1);
    double shortest = 1e9;
    for (size_t i = 1; i < t.size(); i++)
        shortest = std::min(shortest, t[i] - e[i - 1]);
    EXPECT_LT(shortest, 0.5) << "no pause of a second before a restart";
}

TEST_F(EngineTest, ReportsDeathBySignal)
{
    Script("prog.sh", "kill -9 $$\n");
    Start({"-n", "./prog.sh"});
    EXPECT_TRUE(WaitUntil([&] { return OutHas("child terminated by signal 9\n"); }, kPatienceMs)) << Out();
    EXPECT_FALSE(OutHas("exit status of child"));
}

TEST_F(EngineTest, ExitStatusZeroRestartsOrEndsWithRetOnZeroStatus)
{
    Script("prog.sh", "date +%s%N >> starts\necho last words\nexit 0\n");
    Start({"-n", "./prog.sh"});
    EXPECT_TRUE(WaitUntil([&] { return ReadTimes(P("starts")).size() >= 2; }, kPatienceMs));
    EXPECT_EQ(WaitExit(0), -1) << "without RET_ON_ZERO_STATUS the supervisor goes on";
    kill(engine_, SIGTERM);
    WaitExit(kPatienceMs);
    fs::remove(P("starts"));
    fs::remove_all(P("log"));

    // The program leaves much output in the pipe as it exits: all of it is in the log although
    // the supervisor exits right after the program.
    // A race when it goes wrong: a few rounds.
    Script("prog.sh", "date +%s%N >> starts\nexec " + writer_ + " 100000 900000\n");
    for (int round = 0; round < 4; round++) {
        Start({"-n", "./prog.sh"}, {{"RET_ON_ZERO_STATUS", "1"}});
        int status = WaitExit(kPatienceMs);
        ASSERT_NE(status, -1) << Out();
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(ReadTimes(P("starts")).size(), 1u);
        ASSERT_TRUE(ReadFile(P("log/prog.sh.log")) == Lines(0, 100000)) << "round " << round;
        fs::remove(P("starts"));
        fs::remove_all(P("log"));
    }
}

TEST_F(EngineTest, ProgramSeesItsPathAndArgumentsAndTheEnvironment)
{
    Script("prog.sh", "echo \"$0|$1|$2|$QRV_ENGINE_PROBE\" > seen\nsleep 100\n");
    Start({"-n", "./prog.sh", "-x", "two words"}, {{"QRV_ENGINE_PROBE", "yes"}});
    ASSERT_TRUE(WaitUntil([&] { return !ReadFile(P("seen")).empty(); }, kPatienceMs));
    EXPECT_EQ(ReadFile(P("seen")), "./prog.sh|-x|two words|yes\n");
}

TEST_F(EngineTest, FailedExecIsReportedInTheLogAndRetried)
{
    WriteFile(P("prog"), "not a program");
    chmod(P("prog").c_str(), 0644);
    Start({"-n", "./prog"});
    ASSERT_TRUE(WaitUntil([&] { return OutHas("exit status of child: 255\n"); }, kPatienceMs)) << Out();
    EXPECT_TRUE(WaitUntil([&] { return ReadFile(P("log/prog.log")).find("main(416): Permission denied\n") !=
                                       std::string::npos; },
                          kPatienceMs));
    EXPECT_TRUE(WaitUntil([&] {
        std::string out = Out();
        size_t first = out.find("forking sensor");
        return first != std::string::npos && out.find("forking sensor", first + 1) != std::string::npos;
    }, kPatienceMs));
}

TEST_F(EngineTest, MissingProgramIsNeverStarted)
{
    Start({"-n", "./absent"});
    ASSERT_TRUE(WaitUntil([&] { return OutHas("NO binary!\n"); }, kPatienceMs));
    long before = CpuTicks(engine_);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // Nothing to wait for must not turn into a busy loop.
    EXPECT_LT(CpuTicks(engine_) - before, 20);
    kill(engine_, SIGTERM);
    ASSERT_NE(WaitExit(kPatienceMs), -1) << Out();
    EXPECT_FALSE(OutHas("forking sensor"));
}

TEST_F(EngineTest, MissingProgramWordIsRefused)
{
    Start({"-n"});
    int status = WaitExit(kPatienceMs);
    ASSERT_NE(status, -1) << Out();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0);
}

// The path is kept in 256 bytes: a longer one cut there would name another program.
TEST_F(EngineTest, ProgramPathTooLongIsRefused)
{
    const std::string cut = "./" + std::string(253, 'a');
    Script(cut.substr(2), "touch wrong-program-ran\nsleep 100\n");
    Start({"-n", cut + "b"});
    int status = WaitExit(kPatienceMs);
    ASSERT_NE(status, -1) << Out();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255);
    EXPECT_TRUE(OutHas("program path longer than 255 characters\n")) << Out();
    EXPECT_FALSE(Exists("wrong-program-ran"));
}

TEST_F(EngineTest, DaemonKeepsTheWorkingDirectoryAndSilencesItsOutput)
{
    Script("prog.sh", "echo from-daemon\nsleep 100\n");
    Start({"-d", "-n", "./prog.sh"});
    int status = WaitExit(kPatienceMs);
    ASSERT_NE(status, -1) << Out();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(WaitUntil([&] { return ReadFile(P("log/prog.sh.log")) == "from-daemon\n"; }, kPatienceMs));
    EXPECT_EQ(FindByTitle(std::string("qrv-engine\0", 11), dir_).size(), 1u);
    EXPECT_EQ(Out(), "");
}

// ---- output capture and the log

TEST_F(EngineTest, CopiesStdoutAndStderrToOutputAndAppendsToTheLog)
{
    fs::create_directory(P("log"));
    WriteFile(P("log/prog.sh.log"), "old\n");
    Script("prog.sh", "echo to-out\nsleep 0.1\necho to-err >&2\nsleep 100\n");
    Start({"-n", "./prog.sh"});
    ASSERT_TRUE(WaitUntil([&] { return ReadFile(P("log/prog.sh.log")) == "old\nto-out\nto-err\n"; }, kPatienceMs))
        << ReadFile(P("log/prog.sh.log"));
    EXPECT_TRUE(OutHas("to-out\n"));
    EXPECT_TRUE(OutHas("to-err\n"));
    EXPECT_EQ(fs::status(P("log/prog.sh.log")).permissions() & fs::perms::all, fs::perms(0644));
}

TEST_F(EngineTest, CreatesLogDirectoryPrivate)
{
    Script("prog.sh", "echo x\nsleep 100\n");
    Start({"-n", "./prog.sh"});
    ASSERT_TRUE(WaitUntil([&] { return ReadFile(P("log/prog.sh.log")) == "x\n"; }, kPatienceMs));
    EXPECT_EQ(fs::status(P("log")).permissions() & fs::perms::all, fs::perms(0700));
    EXPECT_EQ(fs::status(P("log/prog.sh.log")).permissions() & fs::perms::all, fs::perms(0644));
}

TEST_F(EngineTest, ReadCrossingTheLimitGoesIntoTheNextGenerations)
{
    std::string data;
    for (int i = 0; i < 250; i++)
        data += (char)('a' + i % 26);
    WriteFile(P("data"), data);
    Script("prog.sh", "cat data\nsleep 100\n");
    Start({"-n", "./prog.sh"}, {{"MAX_LOG_SIZE", "100"}});
    ASSERT_TRUE(WaitUntil([&] { return ReadFile(P("log/prog.sh.log")).size() == 50; }, kPatienceMs));
    EXPECT_EQ(ReadFile(P("log/prog.sh.log.2")), data.substr(0, 100));
    EXPECT_EQ(ReadFile(P("log/prog.sh.log.1")), data.substr(100, 100));
    EXPECT_EQ(ReadFile(P("log/prog.sh.log")), data.substr(200));
    EXPECT_FALSE(Exists("log/prog.sh.log.3"));
    EXPECT_TRUE(OutHas(data));
    EXPECT_TRUE(OutHas("env_max_log_size=100\n"));
}

TEST_F(EngineTest, RotationShiftsEveryGenerationAndDropsTheNinth)
{
    fs::create_directory(P("log"));
    for (int k = 1; k <= 9; k++)
        WriteFile(P("log/prog.sh.log." + std::to_string(k)), "gen" + std::to_string(k));
    WriteFile(P("log/prog.sh.log"), "cur");
    WriteFile(P("data"), "abcdefg");
    Script("prog.sh", "cat data\nsleep 100\n");
    Start({"-n", "./prog.sh"}, {{"MAX_LOG_SIZE", "10"}});
    ASSERT_TRUE(WaitUntil([&] { return ReadFile(P("log/prog.sh.log.1")) == "curabcdefg"; }, kPatienceMs));
    for (int k = 2; k <= 9; k++)
        EXPECT_EQ(ReadFile(P("log/prog.sh.log." + std::to_string(k))), "gen" + std::to_string(k - 1));
    EXPECT_FALSE(Exists("log/prog.sh.log.10"));
    EXPECT_TRUE(Exists("log/prog.sh.log"));
    EXPECT_EQ(ReadFile(P("log/prog.sh.log")), "");
}

TEST_F(EngineTest, NothingIsLostAcrossManyRotations)
{
    // 16000 lines of 9 bytes in odd-sized pieces: seven full generations of 20000 bytes and 4000
    // bytes in the current log.
    Script("prog.sh", writer_ + " 16000 997\nsleep 100\n");
    Start({"-n", "./prog.sh"}, {{"MAX_LOG_SIZE", "20000"}});
    ASSERT_TRUE(WaitUntil([&] { return ReadFile(P("log/prog.sh.log")).size() == 4000; }, kPatienceMs))
        << ReadFile(P("log/prog.sh.log")).size();
    std::string all;
    for (int k = 7; k >= 1; k--) {
        std::string gen = ReadFile(P("log/prog.sh.log." + std::to_string(k)));
        EXPECT_EQ(gen.size(), 20000u) << "generation " << k;
        all += gen;
    }
    all += ReadFile(P("log/prog.sh.log"));
    EXPECT_FALSE(Exists("log/prog.sh.log.8"));
    EXPECT_TRUE(all == Lines(0, 16000)) << "log content differs from what the program wrote";
}

TEST_F(EngineTest, MaxLogSizeZeroKeepsEveryLogEmpty)
{
    // Each read rotates: "second" is written once "first" has been read, so that it takes a read
    // of its own.
    Script("prog.sh", "echo first\nwhile [ ! -e go ]; do sleep 0.05; done\necho second\nsleep 100\n");
    Start({"-n", "./prog.sh"}, {{"MAX_LOG_SIZE", "0"}});
    ASSERT_TRUE(WaitUntil([&] { return OutHas("first\n"); }, kPatienceMs));
    WriteFile(P("go"), "");
    ASSERT_TRUE(WaitUntil([&] { return OutHas("second\n"); }, kPatienceMs));
    EXPECT_TRUE(OutHas("first\n"));
    EXPECT_TRUE(Exists("log/prog.sh.log.2"));
    for (const char *name : {"log/prog.sh.log", "log/prog.sh.log.1", "log/prog.sh.log.2"})
        EXPECT_EQ(fs::file_size(P(name)), 0u) << name;
}

TEST_F(EngineTest, MaxLogSizeOutOfRangeGivesDefault)
{
    // Only a whole number in range counts: a number's prefix ("2M" read as 2) would rotate at
    // every read.
    struct Case {
        const char *value;
        const char *printed;  // nullptr: no "env_max_log_size" line, the text is no number
        bool refused;
    } cases[] = {
        {"-5", "env_max_log_size=-5\n", true},
        {"99999999", "env_max_log_size=99999999\n", true},
        {"2048000", "env_max_log_size=2048000\n", false},
        {"abc", nullptr, true},
        {"2M", nullptr, true},
        {"", nullptr, true},
        {" 100", nullptr, true},
        {"+100", nullptr, true},
        {"100 ", nullptr, true},
        {"99999999999999999999", nullptr, true},
    };
    Script("prog.sh", writer_ + " 1000 9000\nsleep 100\n");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        Start({"-n", "./prog.sh"}, {{"MAX_LOG_SIZE", c.value}});
        ASSERT_TRUE(WaitUntil([&] { return Out().find(Lines(999, 1)) != std::string::npos; }, kPatienceMs));
        if (c.printed)
            EXPECT_TRUE(OutHas(c.printed)) << Out();
        else
            EXPECT_FALSE(OutHas("env_max_log_size")) << Out();
        std::string refusal = "MAX_LOG_SIZE=" + std::string(c.value) +
                              " is not a number from 0 to 2048000. Use default 2048000\n";
        EXPECT_EQ(OutHas(refusal), c.refused) << Out();
        EXPECT_FALSE(Exists("log/prog.sh.log.1"));
        EXPECT_EQ(ReadFile(P("log/prog.sh.log")), Lines(0, 1000));
        kill(engine_, SIGTERM);
        ASSERT_NE(WaitExit(kPatienceMs), -1) << Out();
        fs::remove_all(P("log"));
        fs::remove(P("out.txt"));
    }
}

TEST_F(EngineTest, LogIsNotInheritedAndNotOpenedThroughALink)
{
    // The first run ends once its line is in the log: the log is open before the second start.
    Script("prog.sh", "echo hi\n[ -e started ] || { until grep -q hi log/prog.sh.log 2>/dev/null; do sleep 0.05; done; "
                      "touch started; exit 1; }\nls -l /proc/$$/fd > fds.txt\nsleep 100\n");
    Start({"-n", "./prog.sh"}, {{"NO_DELAY_ON_FORK", "1"}});
    ASSERT_TRUE(WaitUntil([&] { return ReadFile(P("fds.txt")).find("\n") != std::string::npos; }, kPatienceMs));
    ASSERT_TRUE(WaitUntil([&] { return ReadFile(P("log/prog.sh.log")) == "hi\nhi\n"; }, kPatienceMs));
    EXPECT_EQ(ReadFile(P("fds.txt")).find(".log"), std::string::npos) << ReadFile(P("fds.txt"));
}

// The cause goes away while the engine runs (a planted link removed, a directory made writable):
// the next output opens the log, and the bytes that missed it are counted.
TEST_F(EngineTest, LogThatCannotBeOpenedIsTriedAgainAtTheNextOutput)
{
    std::vector<std::string> wrapper;
    if (!Unprivileged(&wrapper))
        GTEST_SKIP() << "needs /usr/bin/setpriv to run the engine as nobody";
    int fifo_reader = -1;
    struct Case {
        const char *name;
        std::function<void()> spoil;
        std::function<void()> mend;
        const char *error;
    } cases[] = {
        {"link at the log's path",
         [&] {
             WriteFile(P("target"), "");
             fs::create_symlink(P("target"), P("log/prog.sh.log"));
         },
         [&] { fs::remove(P("log/prog.sh.log")); }, "Too many levels of symbolic links"},
        {"read-only directory", [&] { chmod(P("log").c_str(), 0555); },
         [&] { chmod(P("log").c_str(), 0755); }, "Permission denied"},
        // Opening a FIFO for writing would wait for a reader for ever; with a reader it would
        // take the output away from the log.
        {"FIFO at the log's path",
         [&] {
             ASSERT_EQ(mkfifo(P("log/prog.sh.log").c_str(), 0644), 0);
             Own("log/prog.sh.log");
         },
         [&] { fs::remove(P("log/prog.sh.log")); }, "No such device or address"},
        {"FIFO with a reader at the log's path",
         [&] {
             ASSERT_EQ(mkfifo(P("log/prog.sh.log").c_str(), 0644), 0);
             Own("log/prog.sh.log");
             fifo_reader = open(P("log/prog.sh.log").c_str(), O_RDONLY | O_NONBLOCK);
             ASSERT_GE(fifo_reader, 0);
         },
         [&] {
             fs::remove(P("log/prog.sh.log"));
             close(fifo_reader);
         },
         "not a regular file"},
    };
    Script("prog.sh", "echo first\nwhile [ ! -e go ]; do sleep 0.05; done\necho second\nsleep 100\n");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directory(P("log"));
        Own("log");
        c.spoil();
        Start({"-n", "./prog.sh"}, {}, wrapper);
        const std::string msg = std::string("can not open log file log/prog.sh.log: ") + c.error + "\n";
        ASSERT_TRUE(WaitUntil([&] { return OutHas("first\n") && OutHas(msg); }, kPatienceMs)) << Out();
        c.mend();
        WriteFile(P("go"), "");
        EXPECT_TRUE(WaitUntil([&] { return ReadFile(P("log/prog.sh.log")) == "second\n"; }, kPatienceMs))
            << Out();
        EXPECT_TRUE(WaitUntil([&] { return OutHas("6 bytes not written to log file log/prog.sh.log\n"); },
                              kPatienceMs))
            << Out();
        EXPECT_EQ(Count(Out(), msg), 1u) << "said once while it lasts";
        EXPECT_EQ(ReadFile(P("target")), "");
        kill(engine_, SIGTERM);
        ASSERT_NE(WaitExit(kPatienceMs), -1) << Out();
        for (const char *name : {"log", "go", "out.txt", "target"})
            fs::remove_all(P(name));
    }
}

// The supervisor ends while the log still cannot be opened: what it missed is said on the way out.
TEST_F(EngineTest, BytesTheLogMissedAreSaidWhenTheSupervisorEnds)
{
    fs::create_directory(P("log"));
    WriteFile(P("target"), "");
    fs::create_symlink(P("target"), P("log/prog.sh.log"));
    Script("prog.sh", "echo lost words\nexit 0\n");
    Start({"-n", "./prog.sh"}, {{"RET_ON_ZERO_STATUS", "1"}});
    int status = WaitExit(kPatienceMs);
    ASSERT_NE(status, -1) << Out();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(OutHas("11 bytes not written to log file log/prog.sh.log\n")) << Out();
}

// A log directory the engine may write in but not rename in: the log grows past its limit, the
// failure is said once, and the first rotation that can be done is done.
TEST_F(EngineTest, RotationThatCannotRenameKeepsAppendingUntilOneSucceeds)
{
    std::vector<std::string> wrapper;
    if (!Unprivileged(&wrapper))
        GTEST_SKIP() << "needs /usr/bin/setpriv to run the engine as nobody";
    fs::create_directory(P("log"));
    WriteFile(P("log/prog.sh.log"), "");
    WriteFile(P("log/prog.sh.log.1"), "gen1");
    for (const char *name : {"log", "log/prog.sh.log", "log/prog.sh.log.1"})
        Own(name);
    chmod(P("log").c_str(), 0555);
    Script("prog.sh", writer_ +
                          " 20000 997\nwhile [ ! -e go ]; do sleep 0.05; done\necho after\nsleep 100\n");
    Start({"-n", "./prog.sh"}, {{"MAX_LOG_SIZE", "1000"}}, wrapper);
    ASSERT_TRUE(WaitUntil([&] { return ReadFile(P("log/prog.sh.log")).size() >= Lines(0, 20000).size(); },
                          kPatienceMs))
        << ReadFile(P("log/prog.sh.log")).size() << "\n" << Out();
    EXPECT_TRUE(ReadFile(P("log/prog.sh.log")) == Lines(0, 20000));
    const std::string msg = "can not rotate log file log/prog.sh.log: Permission denied\n";
    EXPECT_EQ(Count(Out(), msg), 1u) << Out();
    EXPECT_EQ(ReadFile(P("log/prog.sh.log.1")), "gen1") << "failed tries move no generation";
    EXPECT_FALSE(Exists("log/prog.sh.log.2"));

    chmod(P("log").c_str(), 0755);
    WriteFile(P("go"), "");
    ASSERT_TRUE(WaitUntil([&] { return Exists("log/prog.sh.log.2"); }, kPatienceMs)) << Out();
    EXPECT_TRUE(ReadFile(P("log/prog.sh.log.1")) == Lines(0, 20000) + "after\n");
    EXPECT_EQ(ReadFile(P("log/prog.sh.log.2")), "gen1");
    EXPECT_EQ(ReadFile(P("log/prog.sh.log")), "");
    EXPECT_EQ(Count(Out(), msg), 1u);
}

TEST_F(EngineTest, WriteErrorIsReportedAndKeepsTheGenerations)
{
    // The file-size limit makes the log refuse bytes past 64 KiB, as a full disk would.
    const size_t limit = 65536;
    fs::create_directory(P("log"));
    for (int k = 1; k <= 9; k++)
        WriteFile(P("log/prog.sh.log." + std::to_string(k)), "gen" + std::to_string(k));
    WriteFile(P("log/prog.sh.log"), std::string(limit - 1000, '-'));
    Script("prog.sh", writer_ +
                          " 1000 500\nwhile [ ! -e go ]; do sleep 0.05; done\necho after\nsleep 100\n");
    Start({"-n", "./prog.sh"}, {}, {}, limit);
    // Each read goes to the log before it is copied to standard output.
    ASSERT_TRUE(WaitUntil([&] { return Out().find(Lines(999, 1)) != std::string::npos; }, kPatienceMs));
    std::string out = Out();
    const std::string msg = "can not write log file log/prog.sh.log: File too large\n";
    size_t at = out.find(msg);
    EXPECT_NE(at, std::string::npos) << out;
    EXPECT_EQ(out.find(msg, at + 1), std::string::npos) << "reported once per failing stretch";
    for (int k = 1; k <= 9; k++)
        EXPECT_EQ(ReadFile(P("log/prog.sh.log." + std::to_string(k))), "gen" + std::to_string(k));
    EXPECT_FALSE(Exists("log/prog.sh.log.10"));
    std::string log = ReadFile(P("log/prog.sh.log"));
    EXPECT_EQ(log.size(), limit);
    EXPECT_EQ(log.substr(limit - 1000), Lines(0, 1000).substr(0, 1000));

    // Room again, as when a full disk is cleaned: the log goes on, and what it missed is said.
    fs::resize_file(P("log/prog.sh.log"), 0);
    WriteFile(P("go"), "");
    ASSERT_TRUE(WaitUntil([&] { return ReadFile(P("log/prog.sh.log")) == "after\n"; }, kPatienceMs)) << Out();
    EXPECT_TRUE(OutHas("8000 bytes not written to log file log/prog.sh.log\n")) << Out();
}

// ---- settings

TEST_F(EngineTest, VmLimitIsTheProgramsAddressSpaceLimit)
{
    struct Case {
        const char *value;  // nullptr: unset
        const char *limit;
        bool message;
    } cases[] = {
        {nullptr, "1000000000", false},
        {"4000000000", "4000000000", false},
        {"-1", "1000000000", true},
        {"6000000000", "1000000000", true},
        {"1G", "1000000000", true},
        {"4000000000x", "1000000000", true},
        {"", "1000000000", true},
    };
    Script("prog.sh", "cat /proc/$$/limits > limits.txt\nsleep 100\n");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value ? c.value : "unset");
        Env env;
        if (c.value)
            env.push_back({"MAX_VM_LIMIT", c.value});
        Start({"-n", "./prog.sh"}, env);
        std::string want = std::string(c.limit) + " ";
        std::string line;
        {
            ASSERT_TRUE(WaitUntil(
                [&] {
                    std::istringstream in(ReadFile(P("limits.txt")));
                    while (std::getline(in, line))
                        if (line.rfind("Max address space", 0) == 0)
                            return true;
                    return false;
                },
                kPatienceMs));
            std::istringstream words(line.substr(strlen("Max address space")));
            std::string soft, hard;
            words >> soft >> hard;
            EXPECT_EQ(soft, c.limit);
            EXPECT_EQ(hard, c.limit);
        }
        EXPECT_EQ(OutHas("VM limit is not in valid range. Use default 1000000000\n"), c.message);
        kill(engine_, SIGTERM);
        ASSERT_NE(WaitExit(kPatienceMs), -1) << Out();
        fs::remove(P("limits.txt"));
        fs::remove(P("out.txt"));
    }
}

TEST_F(EngineTest, OutputWaitMustBeAWholeNumberInRange)
{
    struct Case {
        const char *value;
        bool refused;
    } cases[] = {{"0", false}, {"60", false}, {"61", true}, {"-1", true}, {"5s", true}, {"", true}};
    Script("prog.sh", "echo up\nsleep 100\n");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        Start({"-n", "./prog.sh"}, {{"STDOUT_DELAY_SEC", c.value}});
        // The settings are read before the first start.
        ASSERT_TRUE(WaitUntil([&] { return OutHas("up\n"); }, kPatienceMs));
        EXPECT_EQ(OutHas("STDOUT_DELAY_SEC=" + std::string(c.value) +
                         " is not a number from 0 to 60. Use default 60\n"),
                  c.refused)
            << Out();
        kill(engine_, SIGTERM);
        ASSERT_NE(WaitExit(kPatienceMs), -1) << Out();
        fs::remove(P("out.txt"));
    }
}

TEST_F(EngineTest, IdleSupervisorUsesNoCpu)
{
    for (const char *delay : {"0", "1"}) {
        SCOPED_TRACE(delay);
        Script("prog.sh", "echo up\nsleep 100\n");
        Start({"-n", "./prog.sh"}, {{"STDOUT_DELAY_SEC", delay}});
        ASSERT_TRUE(WaitUntil([&] { return OutHas("up\n"); }, kPatienceMs));
        long before = CpuTicks(engine_);
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        EXPECT_LT(CpuTicks(engine_) - before, 10);
        kill(engine_, SIGTERM);
        ASSERT_NE(WaitExit(kPatienceMs), -1) << Out();
        fs::remove(P("out.txt"));
    }
}

// ---- signals, titles and the checker

TEST_F(EngineTest, ProcessTitles)
{
    Script("prog.sh", "sleep 100\n");
    Start({"./prog.sh", "some", "arguments"}, {{"QRV_ENGINE_TEST_CHECK_WAIT", "100"}});
    pid_t checker = Checker();
    ASSERT_NE(checker, 0);
    std::string title = Cmdline(engine_);
    EXPECT_EQ(title.substr(0, 11), std::string("qrv-engine\0", 11));
    EXPECT_EQ(title.find_first_not_of('\0', 11), std::string::npos);
    std::string ctitle = Cmdline(checker);
    EXPECT_EQ(ctitle.substr(0, 22), std::string("qrv-engine check_conf\0", 22));
    EXPECT_EQ(ctitle.find_first_not_of('\0', 22), std::string::npos);
}

// A stop asks the program to end and gives it the time: what it does on SIGTERM reaches the log,
// it is not started again, and its group and the checker end with the supervisor. SIGHUP too: a
// supervisor gone on its default action would leave the program unsupervised.
TEST_F(EngineTest, SigtermSigintAndSighupLetTheProgramEndInOrderThenEndTheSupervisor)
{
    Script("prog.sh", "trap 'echo flushed; exit 0' TERM\necho $$ >> starts\nsleep 100 &\n"
                      "echo $! > bg.pid\nwait\n");
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        Start({"./prog.sh"}, {{"QRV_ENGINE_TEST_CHECK_WAIT", "100"}});
        pid_t prog = ReadPid("starts");
        pid_t bg = ReadPid("bg.pid");
        pid_t checker = Checker();
        ASSERT_NE(prog, 0);
        ASSERT_NE(bg, 0);
        ASSERT_NE(checker, 0);
        kill(engine_, sig);
        int status = WaitExit(kPatienceMs);
        ASSERT_NE(status, -1) << Out();
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        EXPECT_NE(ReadFile(P("log/prog.sh.log")).find("flushed\n"), std::string::npos) << Out();
        EXPECT_EQ(ReadFile(P("starts")), std::to_string(prog) + "\n") << "started again";
        EXPECT_TRUE(OutHas("Got signal\n"));
        EXPECT_TRUE(OutHas("stopping sensor " + std::to_string(prog) + "\n")) << Out();
        EXPECT_TRUE(OutHas("exit status of child: 0\n")) << Out();
        EXPECT_FALSE(OutHas("killing !")) << Out();
        EXPECT_TRUE(WaitUntil([&] { return !Alive(prog) && !Alive(bg) && !Alive(checker); }, kPatienceMs));
        for (const char *name : {"starts", "bg.pid", "out.txt", "log"})
            fs::remove_all(P(name));
    }
}

// A program that does not end on SIGTERM is killed when the stop's time is up; what a program
// that ends leaves of its group is killed at once.
TEST_F(EngineTest, WhatDoesNotEndOnSigtermIsKilled)
{
    struct Case {
        const char *name;
        const char *body;
        int stop_wait_sec;
        bool program_killed;
    } cases[] = {
        {"program ignores SIGTERM",
         "trap '' TERM\necho $$ > prog.pid\nsleep 100 &\necho $! > bg.pid\nwait\n", 2, true},
        {"its child ignores SIGTERM",
         "trap 'exit 0' TERM\necho $$ > prog.pid\n"
         "sh -c 'trap \"\" TERM; echo $$ > bg.pid; exec sleep 100' &\nwait\n",
         3600, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Script("prog.sh", c.body);
        Start({"-n", "./prog.sh"}, {{"QRV_ENGINE_TEST_STOP_WAIT", std::to_string(c.stop_wait_sec)}});
        pid_t prog = ReadPid("prog.pid");
        pid_t bg = ReadPid("bg.pid");
        ASSERT_NE(prog, 0);
        ASSERT_NE(bg, 0);
        auto sent = std::chrono::steady_clock::now();
        kill(engine_, SIGTERM);
        int status = WaitExit(kPatienceMs);
        auto waited = std::chrono::steady_clock::now() - sent;
        ASSERT_NE(status, -1) << Out();
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        if (c.program_killed) {
            EXPECT_GE(waited, std::chrono::seconds(c.stop_wait_sec));
        }
        EXPECT_TRUE(WaitUntil([&] { return !Alive(prog) && !Alive(bg); }, kPatienceMs));
        EXPECT_EQ(OutHas("killing sensor " + std::to_string(prog) + "!\nkilling !\n"), c.program_killed)
            << Out();
        EXPECT_EQ(OutHas("exit status of child: 0\n"), !c.program_killed) << Out();
        for (const char *name : {"prog.pid", "bg.pid", "out.txt"})
            fs::remove(P(name));
    }
}

// The checker ends at the stop's SIGTERM while the program still has its time; a second stop
// signal ends that time at once.
TEST_F(EngineTest, SecondStopSignalKillsWhatIsLeftAtOnce)
{
    Script("prog.sh", "trap 'echo got TERM' TERM\necho $$ > prog.pid\nwhile :; do sleep 1; done\n");
    Start({"./prog.sh"}, {{"QRV_ENGINE_TEST_CHECK_WAIT", "100"}, {"QRV_ENGINE_TEST_STOP_WAIT", "3600"}});
    pid_t prog = ReadPid("prog.pid");
    pid_t checker = Checker();
    ASSERT_NE(prog, 0);
    ASSERT_NE(checker, 0);
    kill(engine_, SIGTERM);
    ASSERT_TRUE(WaitUntil(
        [&] { return ReadFile(P("log/prog.sh.log")).find("got TERM\n") != std::string::npos && !Alive(checker); },
        kPatienceMs))
        << Out();
    EXPECT_TRUE(Alive(prog));
    ASSERT_EQ(WaitExit(0), -1) << "the supervisor waits for the program";
    kill(engine_, SIGINT);
    int status = WaitExit(kPatienceMs);
    ASSERT_NE(status, -1) << Out();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_TRUE(OutHas("killing sensor " + std::to_string(prog) + "!\nkilling !\n")) << Out();
    EXPECT_TRUE(WaitUntil([&] { return !Alive(prog); }, kPatienceMs));
}

// Nobody reads the supervisor's standard output: the log still gets every byte, and a signal
// still ends the supervisor.
TEST_F(EngineTest, StandardOutputNobodyReadsHoldsUpNeitherTheLogNorTheSignals)
{
    // 1.8 MB: far more than a pipe holds, less than one log generation.
    Script("prog.sh", writer_ + " 200000 4096\nsleep 100\n");
    for (int sig : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        StdoutNobodyReads();
        Start({"./prog.sh"}, {{"QRV_ENGINE_TEST_CHECK_WAIT", "100"}});
        EXPECT_TRUE(WaitUntil([&] { return fs::exists(P("log/prog.sh.log")) &&
                                           fs::file_size(P("log/prog.sh.log")) >= Lines(0, 200000).size(); },
                              kPatienceMs))
            << "the log stopped at " << fs::file_size(P("log/prog.sh.log"));
        EXPECT_TRUE(ReadFile(P("log/prog.sh.log")) == Lines(0, 200000));
        pid_t checker = Checker();
        ASSERT_NE(checker, 0);
        kill(engine_, sig);
        EXPECT_NE(WaitExit(kPatienceMs), -1) << "the supervisor did not end";
        EXPECT_TRUE(WaitUntil([&] { return !Alive(checker); }, kPatienceMs));
        close(out_pipe_);
        out_pipe_ = -1;
        fs::remove_all(P("log"));
    }
}

TEST_F(EngineTest, CheckerGoesWhenTheSupervisorIsKilled)
{
    Script("prog.sh", "echo $$ > prog.pid\nsleep 100\n");
    Start({"./prog.sh"}, {{"QRV_ENGINE_TEST_CHECK_WAIT", "100"}});
    pid_t prog = ReadPid("prog.pid");
    pid_t checker = Checker();
    ASSERT_NE(checker, 0);
    kill(engine_, SIGKILL);
    ASSERT_NE(WaitExit(kPatienceMs), -1) << Out();
    EXPECT_TRUE(WaitUntil([&] { return !Alive(checker); }, kPatienceMs));
    // The program has a session of its own and stays.
    EXPECT_TRUE(Alive(prog));
}

TEST_F(EngineTest, CheckerRunsTheScriptPeriodicallyAndOnSigusr1)
{
    WriteFile(P("check_conf_update.sh"), "echo \"$0\" >> script.runs\n");
    Script("prog.sh", "sleep 100\n");
    Start({"./prog.sh"}, {{"QRV_ENGINE_TEST_CHECK_WAIT", "100"}});
    pid_t checker = Checker();
    ASSERT_NE(checker, 0);
    kill(engine_, SIGUSR1);
    // The shell creates the file before it writes the line: wait for the whole line.
    ASSERT_TRUE(WaitUntil(
        [&] {
            std::string runs = ReadFile(P("script.runs"));
            return !runs.empty() && runs.back() == '\n';
        },
        kPatienceMs));
    // One line: no run before the signal.
    EXPECT_EQ(ReadFile(P("script.runs")), "check_conf_update.sh\n");
    EXPECT_TRUE(OutHas("Killing " + std::to_string(checker) + "\n"));
    kill(engine_, SIGTERM);
    ASSERT_NE(WaitExit(kPatienceMs), -1) << Out();

    fs::remove(P("script.runs"));
    Start({"./prog.sh"}, {{"QRV_ENGINE_TEST_CHECK_WAIT", "1"}});
    EXPECT_TRUE(WaitUntil([&] { return ReadFile(P("script.runs")).size() >= 2 * 21; }, kPatienceMs));
}

TEST_F(EngineTest, Sigusr1WithoutCheckerOnlyPrints)
{
    WriteFile(P("check_conf_update.sh"), "echo ran >> script.runs\n");
    Script("prog.sh", "echo up\nsleep 100\n");
    Start({"-n", "./prog.sh"});
    ASSERT_TRUE(WaitUntil([&] { return OutHas("up\n"); }, kPatienceMs));
    kill(engine_, SIGUSR1);
    ASSERT_TRUE(WaitUntil([&] { return OutHas("Got signal\n"); }, kPatienceMs));
    // Still there for SIGTERM, which it answers by the SIGKILL to its group.
    kill(engine_, SIGTERM);
    int status = WaitExit(kPatienceMs);
    ASSERT_NE(status, -1) << Out();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_EQ(Count(Out(), "Got signal\n"), 2u);
    EXPECT_FALSE(Exists("script.runs"));
    EXPECT_FALSE(OutHas("Killing"));
}

TEST_F(EngineTest, LongScriptIsKilledWithItsGroup)
{
    // The script first stops the checker, whose polls count its time: it is still there when the
    // test looks, however long the test takes to look.
    WriteFile(P("check_conf_update.sh"),
              "kill -STOP $PPID\necho $$ >> script.pids\nsleep 100 &\necho $! >> sleep.pids\nwait\n");
    Script("prog.sh", "sleep 100\n");
    Start({"./prog.sh"}, {{"QRV_ENGINE_TEST_CHECK_WAIT", "100"}, {"QRV_ENGINE_TEST_SCRIPT_POLLS", "5"}});
    pid_t checker = Checker();
    ASSERT_NE(checker, 0);
    kill(engine_, SIGUSR1);
    pid_t script = ReadPid("script.pids");
    pid_t sleeper = ReadPid("sleep.pids");
    ASSERT_NE(script, 0);
    ASSERT_NE(sleeper, 0);
    EXPECT_TRUE(Alive(script));
    kill(checker, SIGCONT);
    EXPECT_TRUE(WaitUntil([&] { return !Alive(script) && !Alive(sleeper); }, kPatienceMs));
}

TEST_F(EngineTest, CheckerRestartsWhenItDies)
{
    Script("prog.sh", "sleep 100\n");
    Start({"./prog.sh"}, {{"QRV_ENGINE_TEST_CHECK_WAIT", "100"}});
    pid_t first = Checker();
    ASSERT_NE(first, 0);
    kill(first, SIGKILL);
    pid_t second = 0;
    EXPECT_TRUE(WaitUntil([&] {
        auto v = FindByTitle("qrv-engine check_conf", dir_);
        second = v.size() == 1 ? v[0] : 0;
        return second != 0 && second != first;
    }, kPatienceMs));
}

// The supervisor as the init of a pid namespace, as in a container.
TEST_F(EngineTest, RunsAsPidOneInAPidNamespace)
{
    if (!CanUnshare("-p -f --mount-proc"))
        GTEST_SKIP() << "unshare -p -f --mount-proc is not permitted here";
    Script("prog.sh", "echo $$ > prog.pid\nsleep 100\n");
    WriteFile(P("check_conf_update.sh"), "echo ran >> script.runs\n");
    Start({"./prog.sh"}, {{"QRV_ENGINE_TEST_CHECK_WAIT", "2"}}, {"unshare", "-p", "-f", "--mount-proc"});
    ASSERT_NE(ReadPid("prog.pid"), 0);
    pid_t engine = 0;
    ASSERT_TRUE(WaitUntil([&] {
        auto v = FindByTitle(std::string("qrv-engine\0", 11), dir_);
        engine = v.size() == 1 ? v[0] : 0;
        return engine != 0;
    }, kPatienceMs));
    pid_t checker = Checker();
    ASSERT_NE(checker, 0);
    // A checker that took pid 1 for a dead supervisor would exit at its first one-second check and
    // be forked again and again, never running the script.
    ASSERT_TRUE(WaitUntil([&] { return !ReadFile(P("script.runs")).empty(); }, kPatienceMs));
    auto checkers = FindByTitle("qrv-engine check_conf", dir_);
    ASSERT_EQ(checkers.size(), 1u);
    EXPECT_EQ(checkers[0], checker);

    kill(engine, SIGTERM);
    int status = WaitExit(kPatienceMs);
    EXPECT_NE(status, -1) << "SIGTERM must end the supervisor also as pid 1";
    EXPECT_TRUE(WaitUntil([&] { return FindByTitle("", dir_).empty(); }, kPatienceMs));
}

}  // namespace
