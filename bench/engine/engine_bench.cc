// Throughput of qrv-engine copying a program's output into its log, against cat copying the same
// bytes from a pipe into a file. Each iteration is a whole run of real processes, so the time is
// measured by hand around it.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

const long kMaxLogSize = 2048000;  // the supervisor's default

// Same pattern as the writer's.
unsigned char PatternByte(unsigned long long off)
{
    return (unsigned char)(((off % 251) * 2654435761ULL) >> 13);
}

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct TempDir {
    std::string path;
    TempDir()
    {
        char tmpl[] = "/tmp/qrv-engine-bench-XXXXXX";
        path = mkdtemp(tmpl) ? tmpl : "/tmp";
    }
    ~TempDir()
    {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// Forks `argv` in `dir` with the given descriptors as standard input and output.
pid_t Spawn(const std::vector<std::string> &argv, const std::string &dir, int in, int out,
            const std::vector<std::string> &env = {})
{
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) < 0)
            _exit(120);
        if (in >= 0)
            dup2(in, 0);
        if (out >= 0)
            dup2(out, 1);
        close_range(3, ~0U, 0);
        for (const auto &kv : env)
            putenv(const_cast<char *>(kv.c_str()));
        std::vector<char *> args;
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

double Seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

// What the log and its generations must hold after `total` pattern bytes; returns the number
// of bytes that differ from or are missing in what the supervisor kept.
long long CheckKept(const std::string &dir, const std::string &name, unsigned long long total)
{
    unsigned long long full = total / kMaxLogSize;
    unsigned long long current = total % kMaxLogSize;
    unsigned long long gens = full < 9 ? full : 9;
    std::string kept;
    for (unsigned long long k = gens; k >= 1; k--)
        kept += ReadFile(dir + "/log/" + name + ".log." + std::to_string(k));
    kept += ReadFile(dir + "/log/" + name + ".log");
    unsigned long long want = gens * kMaxLogSize + current;
    long long bad = (long long)want - (long long)kept.size();
    if (bad < 0)
        bad = -bad;
    unsigned long long start = total - want;
    for (size_t i = 0; i < kept.size() && i < want; i++)
        if ((unsigned char)kept[i] != PatternByte(start + i))
            bad++;
    return bad;
}

void BM_CatToFile(benchmark::State &state)
{
    const unsigned long long bytes = (unsigned long long)state.range(0);
    TempDir dir;
    for (auto _ : state) {
        int p[2];
        if (pipe(p) < 0) {
            state.SkipWithError("pipe");
            return;
        }
        int file = open((dir.path + "/cat.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        auto t0 = std::chrono::steady_clock::now();
        pid_t w = Spawn({ENGINE_BENCH_WRITER, std::to_string(bytes)}, dir.path, -1, p[1]);
        pid_t c = Spawn({"/bin/cat"}, dir.path, p[0], file);
        close(p[0]);
        close(p[1]);
        close(file);
        waitpid(w, nullptr, 0);
        waitpid(c, nullptr, 0);
        state.SetIterationTime(Seconds(t0, std::chrono::steady_clock::now()));
    }
    state.SetBytesProcessed((int64_t)(bytes * state.iterations()));
}

void BM_EngineToLog(benchmark::State &state)
{
    const unsigned long long bytes = (unsigned long long)state.range(0);
    TempDir dir;
    int devnull = open("/dev/null", O_WRONLY);
    long long bad = 0;
    for (auto _ : state) {
        std::error_code ec;
        fs::remove_all(dir.path + "/log", ec);
        auto t0 = std::chrono::steady_clock::now();
        // The writer exits 0 when done; RET_ON_ZERO_STATUS ends the supervisor once the pipe
        // is copied.
        pid_t e = Spawn({QRV_ENGINE_PATH, "-n", ENGINE_BENCH_WRITER, std::to_string(bytes)},
                        dir.path, -1, devnull, {"RET_ON_ZERO_STATUS=1"});
        waitpid(e, nullptr, 0);
        state.SetIterationTime(Seconds(t0, std::chrono::steady_clock::now()));
        bad += CheckKept(dir.path, "engine_bench_writer", bytes);
    }
    close(devnull);
    state.SetBytesProcessed((int64_t)(bytes * state.iterations()));
    state.counters["bad_log_bytes"] = (double)bad;
}

// A program writing 10 MB/s in 4 KiB pieces that does not retry a refused write: every byte
// the full pipe refuses is lost. Argument 1: the supervisor's own standard output is a pipe
// nobody reads, which must cost the copy there and nothing else.
void BM_EnginePaced10MBps(benchmark::State &state)
{
    const unsigned long long bytes = 10ULL << 20;
    TempDir dir;
    int devnull = open("/dev/null", O_WRONLY);
    int unread[2] = {-1, -1};
    if (state.range(0) == 1 && pipe(unread) < 0) {
        state.SkipWithError("pipe");
        return;
    }
    int out = state.range(0) == 1 ? unread[1] : devnull;
    long long lost = 0, bad = 0;
    for (auto _ : state) {
        std::error_code ec;
        fs::remove_all(dir.path + "/log", ec);
        auto t0 = std::chrono::steady_clock::now();
        pid_t e = Spawn({QRV_ENGINE_PATH, "-n", ENGINE_BENCH_WRITER, std::to_string(bytes), "10485760"},
                        dir.path, -1, out, {"RET_ON_ZERO_STATUS=1"});
        waitpid(e, nullptr, 0);
        state.SetIterationTime(Seconds(t0, std::chrono::steady_clock::now()));
        lost += atoll(ReadFile(dir.path + "/writer.lost").c_str());
        bad += CheckKept(dir.path, "engine_bench_writer", bytes);
    }
    close(devnull);
    if (unread[0] >= 0) {
        close(unread[0]);
        close(unread[1]);
    }
    state.SetBytesProcessed((int64_t)(bytes * state.iterations()));
    state.counters["lost_bytes"] = (double)lost;
    state.counters["bad_log_bytes"] = (double)bad;
}

long CpuTicks(pid_t pid)
{
    std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream in(stat.substr(close + 1));
    std::string f;
    long ticks = 0;
    for (int i = 0; in >> f; i++)
        if (i == 11 || i == 12)
            ticks += std::stol(f);
    return ticks;
}

// CPU the supervisor spends while its program is silent, in milliseconds per second.
void BM_EngineIdleCpu(benchmark::State &state)
{
    TempDir dir;
    int devnull = open("/dev/null", O_WRONLY);
    double cpu_ms_per_s = 0;
    for (auto _ : state) {
        pid_t e = Spawn({QRV_ENGINE_PATH, "-n", "/bin/sleep", "100"}, dir.path, -1, devnull);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        long before = CpuTicks(e);
        auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        long after = CpuTicks(e);
        double secs = Seconds(t0, std::chrono::steady_clock::now());
        state.SetIterationTime(secs);
        cpu_ms_per_s = (double)(after - before) * 1000.0 / (double)sysconf(_SC_CLK_TCK) / secs;
        kill(e, SIGTERM);
        waitpid(e, nullptr, 0);
    }
    close(devnull);
    state.counters["cpu_ms_per_s"] = cpu_ms_per_s;
}

BENCHMARK(BM_CatToFile)->Arg(200 << 20)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_EngineToLog)->Arg(200 << 20)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_EnginePaced10MBps)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_EngineIdleCpu)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
