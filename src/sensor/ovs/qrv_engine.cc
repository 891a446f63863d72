// qrv-engine: keeps one program running, restarts it after each exit, copies its standard output
// and error into a size-limited, rotated log and runs "check_conf_update.sh" from a checker process.
//
//   qrv-engine [-d] [-n] program [arguments...]
//
// Environment: MAX_LOG_SIZE, STDOUT_DELAY_SEC, MAX_VM_LIMIT, NO_DELAY_ON_FORK, RET_ON_ZERO_STATUS.
//
// Test hooks (set only by the tests, never in production; unset means the real behaviour):
//   QRV_ENGINE_TEST_CHECK_WAIT    seconds of every checker wait instead of the random 599..1798
//   QRV_ENGINE_TEST_SCRIPT_POLLS  polls of a running script before it is killed instead of 120
//   QRV_ENGINE_TEST_STOP_WAIT     seconds a stop waits for the program and the checker instead of 40

#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#define DEFAULT_MAX_LOG_SIZE 2048000L
#define DEFAULT_STDOUT_DELAY_SEC 60L
#define DEFAULT_VM_LIMIT 1000000000LL
#define MAX_VM_LIMIT_ACCEPTED 5000000000LL
#define LOG_DIR "log"
#define LOG_GENERATIONS 9
#define PROG_PATH_LEN 256
#define READ_CHUNK 65536  // one read per 64 KiB keeps the copy near the speed of cat
#define CHECK_WAIT_MIN_SEC 599
#define CHECK_WAIT_SPREAD_SEC 1200
#define SCRIPT_POLLS 120
#define CONF_SCRIPT "check_conf_update.sh"
#define DRAIN_WAIT_MS 1000
#define PIPE_CAPACITY (1 << 20)
// Longer than the orderly stops of the programs it runs: the sensor's (10 s for its tasks, then
// 20 s for its sandboxed child) and the enforcer's 30 s.
#define STOP_WAIT_SEC 40

// Written by the main thread and the fork paths, read by the signal handler (on the main thread).
static volatile sig_atomic_t s_parent_pid;
static volatile sig_atomic_t s_sensor_pid;
static volatile sig_atomic_t s_conf_update_pid;
static volatile sig_atomic_t s_got_signal;
// The first stop signal taken (SIGTERM, SIGINT or SIGHUP), and whether another followed it.
static volatile sig_atomic_t s_stop_sig;
static volatile sig_atomic_t s_stop_again;
static int s_pipe_child[2] = {-1, -1};
static int s_read_thread_inited;
static char *s_args_start;
static char *s_args_end;

// Copies of the command line; kept here so the argument vector stays valid after the title is
// written over the original area.
static char **s_argv_copy;
static char s_prog_path[PROG_PATH_LEN];
static long long s_vm_limit = DEFAULT_VM_LIMIT;
static long s_max_log_size = DEFAULT_MAX_LOG_SIZE;
static long s_stdout_delay_sec = DEFAULT_STDOUT_DELAY_SEC;
static int s_no_delay_on_fork;
static int s_ret_on_zero_status;
static int s_check_wait_sec = -1;
static int s_script_polls = SCRIPT_POLLS;
static int s_stop_wait_sec = STOP_WAIT_SEC;

// Our standard output, for messages and the copy of the program's output (see open_out).
static int s_out_fd = 1;

// Set by the reader when it sees the end of the pipe, which only happens once main has closed its
// write end on the way out.
static std::atomic<int> s_reader_done;

struct log_state {
    int fd;
    long size;
    long max;
    int open_failed;    // each failure is said once until the log works again
    int write_failed;
    int rotate_failed;  // append past the limit until a rotation succeeds
    long long lost;     // bytes that did not reach the log since the last report
    char name[PROG_PATH_LEN];
    char path[PROG_PATH_LEN + 16];
};

// write(2) until everything is written; returns the bytes written, which is short only on error
// (on our standard output also when its reader is behind).
static size_t write_all(int fd, const char *buf, size_t len)
{
    size_t done = 0;
    while (done < len) {
        ssize_t n = write(fd, buf + done, len - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (n == 0)
            break;
        done += (size_t)n;
    }
    return done;
}

// Messages go straight to descriptor 1: no stdio buffer that a fork could copy or a thread hold.
static void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void say(const char *fmt, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    if ((size_t)n >= sizeof buf)
        n = sizeof buf - 1;
    int saved = errno;
    write_all(s_out_fd, buf, (size_t)n);
    errno = saved;
}

// Async-signal-safe output of a fixed text, an optional decimal number and a suffix.
static void say_safe(const char *text, long num, int with_num, const char *suffix)
{
    char buf[96];
    size_t len = 0;
    for (const char *p = text; *p && len < 40; p++)
        buf[len++] = *p;
    if (with_num) {
        char digits[24];
        int nd = 0;
        unsigned long v = num < 0 ? 0UL - (unsigned long)num : (unsigned long)num;
        do {
            digits[nd++] = (char)('0' + v % 10);
            v /= 10;
        } while (v && nd < (int)sizeof digits);
        if (num < 0)
            buf[len++] = '-';
        while (nd > 0)
            buf[len++] = digits[--nd];
    }
    for (const char *p = suffix; *p && len < sizeof buf; p++)
        buf[len++] = *p;
    int saved = errno;
    write_all(s_out_fd, buf, len);
    errno = saved;
}

// The mask the supervisor started with. Its main thread keeps the signals it handles blocked and
// opens them only while it waits (wait_open): a signal taken between a check and the wait after it
// would be handled only once that wait ended, and a stop would wait for the program's end.
static sigset_t s_open_mask;

// Waits with the handled signals open until one is taken or `ms` have passed (-1: no limit).
static void wait_open(int ms)
{
    struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
    ppoll(NULL, 0, ms < 0 ? NULL : &ts, &s_open_mask);
}

static struct timespec sec_from_now(int sec)
{
    struct timespec end;
    clock_gettime(CLOCK_MONOTONIC, &end);
    end.tv_sec += sec;
    return end;
}

// Rounded up: a wait for what is left never ends before `end`.
static long long ms_until(const struct timespec *end)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long ns = (long long)(end->tv_sec - now.tv_sec) * 1000000000LL + (end->tv_nsec - now.tv_nsec);
    return ns > 0 ? (ns + 999999) / 1000000 : 0;
}

// Whole seconds, also when signals are taken during the pause; a stop ends it early.
static void pause_sec(int sec)
{
    struct timespec end = sec_from_now(sec);
    for (;;) {
        long long left_ms = ms_until(&end);
        if (left_ms <= 0 || s_stop_sig)
            return;
        wait_open((int)left_ms);
    }
}

static const char *last_component(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// The whole text as a decimal number with an optional '-'; 0, or -1 for anything else.
static int whole_number(const char *text, long long *out)
{
    const char *p = text;
    int neg = *p == '-';
    if (neg)
        p++;
    if (*p < '0' || *p > '9')
        return -1;
    long long v = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        int d = *p - '0';
        if (v > (LLONG_MAX - d) / 10)
            return -1;
        v = v * 10 + d;
    }
    if (*p)
        return -1;
    *out = neg ? -v : v;
    return 0;
}

// An environment setting from 0 to max: 1 when unset, 0 with the value, -1 when refused.
static int env_setting(const char *name, long long max, long long *out)
{
    const char *v = getenv(name);
    if (!v)
        return 1;
    long long n;
    if (whole_number(v, &n) < 0 || n < 0 || n > max)
        return -1;
    *out = n;
    return 0;
}

static void set_prog_title(const char *title)
{
    if (!s_args_start || s_args_end <= s_args_start)
        return;
    size_t room = (size_t)(s_args_end - s_args_start);
    memset(s_args_start, 0, room);
    size_t len = strlen(title);
    if (len > room)
        len = room;
    memcpy(s_args_start, title, len);
}

static void kill_all_children(void)
{
    say_safe("killing sensor ", s_sensor_pid, 1, "!\n");
    pid_t pid = s_sensor_pid;
    if (pid != 0) {
        say_safe("killing !\n", 0, 0, "");
        // A program just forked may not have made its own group yet; waiting for it unkilled
        // would hang the stop.
        if (kill(-pid, SIGKILL) < 0)
            kill(pid, SIGKILL);
        waitpid(pid, NULL, 0);
    }
    pid_t checker = s_conf_update_pid;
    if (checker != 0) {
        kill(checker, SIGKILL);
        waitpid(checker, NULL, 0);
    }
}

// Only async-signal-safe calls: fixed texts through write(2), kill. A stop is only noted here; the
// main thread runs it (stop_and_exit).
static void sig_handler(int sig, siginfo_t *info, void *ctx)
{
    (void)info;
    (void)ctx;
    int saved = errno;
    say_safe("Got signal\n", 0, 0, "");
    if (getpid() == (pid_t)s_parent_pid) {
        if (sig == SIGINT || sig == SIGTERM || sig == SIGHUP) {
            if (s_stop_sig)
                s_stop_again = 1;
            else
                s_stop_sig = sig;
        }
        if (sig == SIGUSR1 && s_conf_update_pid != 0) {
            say_safe("Killing ", s_conf_update_pid, 1, "\n");
            kill(s_conf_update_pid, SIGUSR1);
        }
    } else {
        s_got_signal = 1;
    }
    errno = saved;
}

static void default_signals(void)
{
    signal(SIGUSR1, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    signal(SIGCHLD, SIG_DFL);
}

// A child's end only has to end the wait in wait_open.
static void on_child_end(int sig)
{
    (void)sig;
}

static int create_log(struct log_state *lg)
{
    struct stat st;
    if (stat(LOG_DIR, &st) < 0)
        mkdir(LOG_DIR, 0700);
    snprintf(lg->path, sizeof lg->path, "%s/%s.log", LOG_DIR, lg->name);
    // Not inherited by the program, and never written through a planted link. Only a regular
    // file: opening a FIFO would wait for a reader, and a device would swallow the output.
    int fd = open(lg->path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    const char *error = fd < 0 ? strerror(errno) : NULL;
    if (fd >= 0 && (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode))) {
        error = "not a regular file";
        close(fd);
        fd = -1;
    }
    if (fd < 0) {
        if (!lg->open_failed)
            say("can not open log file %s: %s\n", lg->path, error);
        lg->open_failed = 1;
        return -1;
    }
    lg->open_failed = 0;
    return fd;
}

// Opens the current log at its end; a failure is tried again at the next output.
static int open_log(struct log_state *lg)
{
    lg->size = 0;
    lg->fd = create_log(lg);
    if (lg->fd < 0)
        return -1;
    off_t end = lseek(lg->fd, 0, SEEK_END);
    lg->size = end > 0 ? (long)end : 0;
    return 0;
}

static void generation_path(char *out, size_t size, const struct log_state *lg, int k)
{
    snprintf(out, size, "%s.%d", lg->path, k);
}

// Makes the current log generation 1 and opens a new one. Only the generations below the first
// missing one move up, so retrying after a failed rename removes nothing. Returns -1 with errno
// when the current log is still the open one.
static int rotate_log(struct log_state *lg)
{
    char from[PROG_PATH_LEN + 32];
    char to[PROG_PATH_LEN + 32];
    int gap = 1;
    for (; gap <= LOG_GENERATIONS; gap++) {
        generation_path(from, sizeof from, lg, gap);
        if (access(from, F_OK) < 0)
            break;
    }
    if (gap > LOG_GENERATIONS) {
        gap = LOG_GENERATIONS;
        generation_path(from, sizeof from, lg, gap);
        if (unlink(from) < 0)
            return -1;
    }
    for (int k = gap - 1; k >= 1; k--) {
        generation_path(from, sizeof from, lg, k);
        generation_path(to, sizeof to, lg, k + 1);
        if (rename(from, to) < 0)
            return -1;
    }
    generation_path(to, sizeof to, lg, 1);
    if (rename(lg->path, to) < 0)
        return -1;
    close(lg->fd);
    // A new log that is already full (someone put it back) must not rotate again at once.
    if (open_log(lg) == 0 && lg->max > 0 && lg->size >= lg->max) {
        errno = EEXIST;
        return -1;
    }
    return 0;
}

static void report_lost(struct log_state *lg)
{
    if (lg->lost > 0)
        say("%lld bytes not written to log file %s\n", lg->lost, lg->path);
    lg->lost = 0;
}

// Appends one read to the log. The part beyond the size limit goes into the next generation; while
// the log cannot be rotated it grows past the limit. A failed write is said once and rotates
// nothing; the bytes that miss the log are counted and said when it works again.
static void copy_to_log(struct log_state *lg, const char *buf, size_t len)
{
    size_t off = 0;
    for (;;) {
        if (lg->fd < 0 && open_log(lg) < 0)
            break;
        size_t room = lg->size < lg->max ? (size_t)(lg->max - lg->size) : 0;
        if (lg->rotate_failed)
            room = len - off;
        size_t take = len - off < room ? len - off : room;
        if (take > 0) {
            size_t n = write_all(lg->fd, buf + off, take);
            lg->size += (long)n;
            off += n;
            if (n < take) {
                if (!lg->write_failed)
                    say("can not write log file %s: %s\n", lg->path, strerror(errno));
                lg->write_failed = 1;
                break;
            }
            lg->write_failed = 0;
            report_lost(lg);
        }
        if (lg->size >= lg->max) {
            if (rotate_log(lg) == 0) {
                lg->rotate_failed = 0;
            } else {
                if (!lg->rotate_failed)
                    say("can not rotate log file %s: %s\n", lg->path, strerror(errno));
                lg->rotate_failed = 1;
            }
        }
        if (off == len || lg->max == 0)
            return;
    }
    if (lg->max > 0)
        lg->lost += (long long)(len - off);
}

static void *read_stdout_from_child(void *arg)
{
    const char *path = (const char *)arg;
    struct log_state lg;
    memset(&lg, 0, sizeof lg);
    snprintf(lg.name, sizeof lg.name, "%s", last_component(path));

    lg.max = s_max_log_size;
    // The timeout only restarts the wait; 0 must not turn into a busy loop.
    int timeout_ms = s_stdout_delay_sec > 0 ? (int)(s_stdout_delay_sec * 1000) : -1;
    open_log(&lg);

    static char buf[READ_CHUNK];
    int fd = s_pipe_child[0];
    for (;;) {
        struct pollfd pfd = {fd, POLLIN, 0};
        int r = poll(&pfd, 1, timeout_ms);
        if (r < 0) {
            if (errno != EINTR)
                say("select error: %s\n", strerror(errno));
            continue;
        }
        if (r == 0)
            continue;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n == 0) {
            report_lost(&lg);
            s_reader_done = 1;
            return NULL;
        }
        if (n < 0)
            continue;
        copy_to_log(&lg, buf, (size_t)n);
        write_all(s_out_fd, buf, (size_t)n);
    }
}

static int check_conf_update(void)
{
    pid_t supervisor = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        say("can not fork\n");
        s_conf_update_pid = 0;
        return 0;
    }
    if (pid > 0) {
        s_conf_update_pid = pid;
        return 0;
    }

    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
    signal(SIGCHLD, SIG_DFL);
    sigprocmask(SIG_SETMASK, &s_open_mask, NULL);
    if (s_pipe_child[0] >= 0)
        close(s_pipe_child[0]);
    if (s_pipe_child[1] >= 0)
        close(s_pipe_child[1]);
    set_prog_title("qrv-engine check_conf");
    srand((unsigned)time(NULL));

    for (;;) {
        int wait_sec = s_check_wait_sec >= 0 ? s_check_wait_sec
                                             : rand() % CHECK_WAIT_SPREAD_SEC + CHECK_WAIT_MIN_SEC;
        for (int i = 0; i < wait_sec && !s_got_signal; i++) {
            // Our parent changes only when the supervisor is gone; comparing with the recorded id
            // also works when the supervisor is itself pid 1 in a container.
            if (getppid() != supervisor)
                _exit(0);
            sleep(1);
        }
        if (getppid() != supervisor)
            _exit(0);
        s_got_signal = 0;

        pid_t script = fork();
        if (script < 0) {
            say("can not fork\n");
            continue;
        }
        if (script == 0) {
            setsid();
            default_signals();
            char dash_c[] = "-c";
            char name[] = CONF_SCRIPT;
            char *argv[] = {dash_c, name, NULL};
            execv("/bin/bash", argv);
            say("can't execv conf script ?!\n");
            _exit(0);
        }
        int ended = 0;
        for (int poll_no = 0; poll_no < s_script_polls; poll_no++) {
            pid_t r = waitpid(script, NULL, WNOHANG);
            if (r == script || (r < 0 && errno == ECHILD)) {
                ended = 1;
                break;
            }
            pause_sec(1);
        }
        if (!ended) {
            kill(-script, SIGKILL);
            while (waitpid(script, NULL, 0) < 0 && errno == EINTR) {
            }
        }
    }
}

// Replaces the process title area by private copies of the arguments.
static void save_args(int argc, char **argv)
{
    s_argv_copy = (char **)calloc((size_t)argc + 1, sizeof(char *));
    if (!s_argv_copy)
        return;
    s_args_start = argv[0];
    s_args_end = argv[0] + strlen(argv[0]);
    for (int i = 1; i < argc; i++) {
        // Only the contiguous part of the area is ours to overwrite.
        if (argv[i] != s_args_end + 1)
            break;
        s_args_end = argv[i] + strlen(argv[i]);
    }
    for (int i = 0; i < argc; i++) {
        s_argv_copy[i] = strdup(argv[i]);
        if (!s_argv_copy[i]) {
            s_args_start = s_args_end = NULL;
            return;
        }
        argv[i] = s_argv_copy[i];
    }
}

static void close_inherited_fds(void)
{
    struct rlimit rl;
    unsigned int limit = 1024;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0)
        limit = rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > ~0U ? ~0U : (unsigned int)rl.rlim_cur;
    if (limit <= 3)
        return;
    if (close_range(3, limit - 1, 0) == 0)
        return;
    for (unsigned int fd = 3; fd < limit; fd++)
        close((int)fd);
}

// A pipe or terminal whose reader has stopped must not hold up the log or a signal handler: the
// copy to standard output goes through a non-blocking description of its own. A regular file
// keeps its description (and offset); a socket, which cannot be opened again, is made non-blocking.
static void open_out(void)
{
    struct stat st;
    if (fstat(1, &st) < 0 || S_ISREG(st.st_mode))
        return;
    int fd = open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
        s_out_fd = fd;
        return;
    }
    int flags = fcntl(1, F_GETFL);
    if (flags >= 0)
        fcntl(1, F_SETFL, flags | O_NONBLOCK);
}

// The setting's accepted values run from 0 to its default.
static void say_refused(const char *name, long def)
{
    say("%s=%s is not a number from 0 to %ld. Use default %ld\n", name, getenv(name), def, def);
}

static void read_settings(void)
{
    long long n;
    const char *v = getenv("MAX_LOG_SIZE");
    if (v && whole_number(v, &n) == 0)
        say("env_max_log_size=%lld\n", n);
    int r = env_setting("MAX_LOG_SIZE", DEFAULT_MAX_LOG_SIZE, &n);
    if (r == 0)
        s_max_log_size = (long)n;
    else if (r < 0)
        say_refused("MAX_LOG_SIZE", DEFAULT_MAX_LOG_SIZE);
    r = env_setting("STDOUT_DELAY_SEC", DEFAULT_STDOUT_DELAY_SEC, &n);
    if (r == 0)
        s_stdout_delay_sec = (long)n;
    else if (r < 0)
        say_refused("STDOUT_DELAY_SEC", DEFAULT_STDOUT_DELAY_SEC);
    r = env_setting("MAX_VM_LIMIT", MAX_VM_LIMIT_ACCEPTED, &n);
    if (r == 0)
        s_vm_limit = n;
    else if (r < 0)
        say("VM limit is not in valid range. Use default %ld\n", (long)DEFAULT_VM_LIMIT);
    s_no_delay_on_fork = getenv("NO_DELAY_ON_FORK") != NULL;
    s_ret_on_zero_status = getenv("RET_ON_ZERO_STATUS") != NULL;

    if (env_setting("QRV_ENGINE_TEST_CHECK_WAIT", INT_MAX, &n) == 0)
        s_check_wait_sec = (int)n;
    if (env_setting("QRV_ENGINE_TEST_SCRIPT_POLLS", INT_MAX, &n) == 0 && n > 0)
        s_script_polls = (int)n;
    if (env_setting("QRV_ENGINE_TEST_STOP_WAIT", INT_MAX / 2, &n) == 0)
        s_stop_wait_sec = (int)n;
}

// The forked program: never returns.
static void run_program(char **prog_argv)
{
    setsid();
    default_signals();
    sigprocmask(SIG_SETMASK, &s_open_mask, NULL);
    struct rlimit rl;
    rl.rlim_cur = rl.rlim_max = (rlim_t)s_vm_limit;
    if (setrlimit(RLIMIT_AS, &rl) < 0)
        say("%s(%d): %s\n", "main", 403, strerror(errno));
    if (s_pipe_child[0] >= 0 && s_pipe_child[1] >= 0) {
        int flags = fcntl(s_pipe_child[1], F_GETFL);
        if (flags >= 0)
            fcntl(s_pipe_child[1], F_SETFL, flags | O_NONBLOCK);
        close(s_pipe_child[0]);
        dup2(s_pipe_child[1], 1);
        dup2(s_pipe_child[1], 2);
        s_out_fd = 1;
    }
    execv(s_prog_path, prog_argv);
    say("%s(%d): %s\n", "main", 416, strerror(errno));
    _exit(255);
}

// Lets the reader copy what is still in the pipe before the supervisor exits.
static void drain_output(void)
{
    if (!s_read_thread_inited || s_pipe_child[1] < 0)
        return;
    close(s_pipe_child[1]);
    s_pipe_child[1] = -1;
    for (int waited = 0; !s_reader_done && waited < DRAIN_WAIT_MS; waited += 10)
        usleep(10000);
}

static void report_end(int status)
{
    if (WIFEXITED(status))
        say("exit status of child: %d\n", WEXITSTATUS(status));
    else if (WIFSIGNALED(status) && !WCOREDUMP(status))
        say("child terminated by signal %d\n", WTERMSIG(status));
}

// The stop: the program's group and the checker get SIGTERM and the time the programs' own
// orderly stops take (a second stop signal cuts it short); what is left then is killed, and what
// the program leaves of its group when it ends is killed at once. Nothing is started again.
__attribute__((noreturn)) static void stop_and_exit(void)
{
    say("stopping sensor %d\n", (int)s_sensor_pid);
    if (s_sensor_pid != 0 && kill(-s_sensor_pid, SIGTERM) < 0)
        kill(s_sensor_pid, SIGTERM);
    if (s_conf_update_pid != 0)
        kill(s_conf_update_pid, SIGTERM);
    struct timespec end = sec_from_now(s_stop_wait_sec);
    while (!s_stop_again && (s_sensor_pid != 0 || s_conf_update_pid != 0)) {
        siginfo_t info;
        info.si_pid = 0;
        if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0) {
            pid_t pid = info.si_pid;
            // Not yet reaped, the program still holds its group's id: the kill reaches that group
            // and no other.
            if (pid == s_sensor_pid)
                kill(-pid, SIGKILL);
            int status = 0;
            waitpid(pid, &status, 0);
            if (pid == s_sensor_pid) {
                s_sensor_pid = 0;
                report_end(status);
            } else if (pid == s_conf_update_pid) {
                s_conf_update_pid = 0;
            }
            continue;
        }
        long long left_ms = ms_until(&end);
        if (left_ms <= 0)
            break;
        wait_open((int)left_ms);
    }
    if (s_sensor_pid != 0 || s_conf_update_pid != 0)
        kill_all_children();
    drain_output();
    kill(0, SIGKILL);
    // Still here: the supervisor is the init of a pid namespace, which ignores a SIGKILL sent from
    // inside it.
    _exit(128 + s_stop_sig);
}

int main(int argc, char **argv)
{
    close_inherited_fds();

    int daemonize = 0;
    int no_checker = 0;
    int opt;
    while ((opt = getopt(argc, argv, "+dn")) != -1) {
        if (opt == 'd')
            daemonize = 1;
        else if (opt == 'n')
            no_checker = 1;
    }
    if (optind >= argc) {
        fprintf(stderr, "usage: %s [-d] [-n] program [arguments...]\n", argv[0]);
        return 255;
    }
    // A cut path would start some other program.
    if (strlen(argv[optind]) >= sizeof s_prog_path) {
        fprintf(stderr, "program path longer than %d characters\n", PROG_PATH_LEN - 1);
        return 255;
    }
    if (daemonize && daemon(1, 0) < 0) {
        perror("Could not daemonize sensor");
        exit(255);
    }
    setsid();
    s_parent_pid = getpid();
    open_out();
    read_settings();

    snprintf(s_prog_path, sizeof s_prog_path, "%s", argv[optind]);
    int have_binary = access(s_prog_path, F_OK) == 0;
    if (!have_binary)
        say("NO binary!\n");

    int prog_index = optind;
    save_args(argc, argv);
    char **prog_argv = &argv[prog_index];
    set_prog_title(last_component(argv[0]));

    // Blocked before anything is forked or started: threads and children start with this mask
    // (the children open it again), so the handler runs on the main thread alone.
    sigset_t handled;
    sigemptyset(&handled);
    for (int sig : {SIGUSR1, SIGTERM, SIGINT, SIGHUP, SIGCHLD})
        sigaddset(&handled, sig);
    pthread_sigmask(SIG_BLOCK, &handled, &s_open_mask);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = sig_handler;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    struct sigaction child_end;
    memset(&child_end, 0, sizeof child_end);
    child_end.sa_handler = on_child_end;
    sigemptyset(&child_end.sa_mask);
    if (sigaction(SIGUSR1, &sa, NULL) < 0 || sigaction(SIGTERM, &sa, NULL) < 0 ||
        sigaction(SIGINT, &sa, NULL) < 0 || sigaction(SIGHUP, &sa, NULL) < 0 ||
        sigaction(SIGCHLD, &child_end, NULL) < 0)
        say("could not install sig handlers\n");
    // A closed standard output must not end the supervisor; its write errors are ignored.
    signal(SIGPIPE, SIG_IGN);

    if (!no_checker)
        check_conf_update();

    for (;;) {
        if (s_stop_sig)
            stop_and_exit();
        if (s_pipe_child[0] < 0) {
            if (pipe2(s_pipe_child, O_CLOEXEC) < 0) {
                say("unable to open pipes: %s\n", strerror(errno));
                s_pipe_child[0] = s_pipe_child[1] = -1;
            } else {
                // The program's end is non-blocking: room for a burst (or a moment when the
                // reader is not scheduled) keeps its writes from being refused. Best effort.
                fcntl(s_pipe_child[0], F_SETPIPE_SZ, PIPE_CAPACITY);
            }
        }
        if (have_binary) {
            say("forking sensor %s\n", s_prog_path);
            // No stop is taken before the pid is recorded: it would leave the program running.
            pid_t pid = fork();
            if (pid < 0) {
                say("%s(%d): %s\n", "main", 380, strerror(errno));
                if (!s_no_delay_on_fork)
                    pause_sec(1);
                continue;
            }
            if (pid == 0)
                run_program(prog_argv);
            s_sensor_pid = pid;
        }
        if (!s_read_thread_inited && s_pipe_child[0] >= 0) {
            pthread_t tid;
            pthread_attr_t attr;
            pthread_attr_init(&attr);
            pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
            if (pthread_create(&tid, &attr, read_stdout_from_child, s_prog_path) == 0)
                s_read_thread_inited = 1;
            pthread_attr_destroy(&attr);
        }

        int status = 0;
        for (;;) {
            if (s_stop_sig)
                stop_and_exit();
            pid_t pid = waitpid(-1, &status, WNOHANG);
            if (pid == 0) {
                wait_open(-1);
                continue;
            }
            if (pid < 0) {
                // Nothing to wait for (no program and no checker): wait without spinning.
                pause_sec(1);
                continue;
            }
            if (pid == s_conf_update_pid) {
                s_conf_update_pid = 0;
                check_conf_update();
                continue;
            }
            if (s_sensor_pid != 0 && pid == s_sensor_pid)
                break;
        }
        s_sensor_pid = 0;
        report_end(status);
        if (s_ret_on_zero_status && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
            kill_all_children();
            drain_output();
            return 0;
        }
        if (!s_no_delay_on_fork)
            pause_sec(1);
    }
}
