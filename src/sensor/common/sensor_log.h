// Leveled line writer of the flow sensor: every message of both processes and all threads goes
// through pr_level to standard output, where the supervisor captures it.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

// Levels: 0 always, 1 err, 2 warn, 3 info, 4 debug.
enum : int {
  LOG_LVL_ALWAYS = 0,
  LOG_LVL_ERR = 1,
  LOG_LVL_WARN = 2,
  LOG_LVL_INFO = 3,
  LOG_LVL_DEBUG = 4,
};

// Output bits of log_output.
enum : int {
  LOG_OUTPUT_STDOUT = 1,
  LOG_OUTPUT_FILE = 2,
};

// Threshold; messages above it are dropped before formatting. Start value warn. Any thread may read
// it while the configuration changes it.
extern std::atomic<int> loglevel;
// Bit 0 standard output (start value), bit 1 the log-file hook.
extern int log_output;

// One log line: "%c %02d:%02d:%02d.%03d %ld %s" (letter, local time, thread id, message), at most 255
// characters. The writer adds no line end.
[[gnu::format(printf, 2, 3)]] void pr_level(int level, const char *format, ...);
// A verbose line with the letter V, written only at the debug level, formatted into `size` bytes.
[[gnu::format(printf, 2, 3)]] void pr_verbose(size_t size, const char *format, ...);
// Sets loglevel from the first letter of text ("e", "i", "d", anything else warn); "d" sets *debug to 1.
int set_loglevel(const char *text, int *debug);
// "b..." both outputs when the file hook opens, "f..." the hook alone, anything else standard output.
void set_log_output(const char *text);
// Prints bytes as "0x%x " with a line end after every 16th byte and one at the end.
void dump(const unsigned char *bytes, size_t count);

// Level letter of a line: E W I D, A for any other level.
char log_level_letter(int level);

// A line that packets can trigger, one per call site: the first per export interval is written, the
// rest are counted, so crafted traffic cannot flood the log.
struct log_limit {
  std::atomic<uint64_t> written_in{0};  // interval of the last line written, plus one
};
// True when the site may write its line now (its level enabled, none written this interval);
// otherwise the line is counted as suppressed when its level is enabled.
bool log_limit_pass(log_limit *limit, int level);
// Starts the next interval (each export pass); returns the lines suppressed since the last call.
uint64_t log_limit_next_interval(void);

#define pr_err(...) pr_level(LOG_LVL_ERR, __VA_ARGS__)
#define pr_warn(...) pr_level(LOG_LVL_WARN, __VA_ARGS__)
#define pr_info(...) pr_level(LOG_LVL_INFO, __VA_ARGS__)
#define pr_debug(...) pr_level(LOG_LVL_DEBUG, __VA_ARGS__)
