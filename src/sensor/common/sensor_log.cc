#include "sensor/common/sensor_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "sensor/common/sensor_os.h"

std::atomic<int> loglevel{LOG_LVL_WARN};
int log_output = LOG_OUTPUT_STDOUT;

namespace {

constexpr size_t kLineSize = 256;

std::atomic<uint64_t> s_log_interval{0};
std::atomic<uint64_t> s_log_suppressed{0};

// Prefix and message into `line` (size bytes); returns the length written, cut to size - 1.
int format_line(char *line, size_t size, char letter, const char *message) {
  struct timeval tv;
  struct tm tm_local;
  int n;
  if (gettimeofday_impl(&tv, nullptr) != 0 || localtime_r(&tv.tv_sec, &tm_local) == nullptr) {
    n = snprintf(line, size, "%s", message);
  } else {
    n = snprintf(line, size, "%c %02d:%02d:%02d.%03d %ld %s", letter, tm_local.tm_hour, tm_local.tm_min,
                 tm_local.tm_sec, static_cast<int>(tv.tv_usec / 1000), gettid_impl(), message);
  }
  if (n < 0) return 0;
  if (static_cast<size_t>(n) >= size) n = static_cast<int>(size - 1);
  return n;
}

// The message with what could break the line escaped: a line end or another control character
// but a tab inside it (a collector address, a configuration key, a peer's text) is written as \xNN, so
// that no caller's data can end a line early or forge one. The message's own final line end is
// left out: the writer puts it back. Returns the length written into out (size bytes).
size_t escape_message(char *out, size_t size, const char *message) {
  size_t used = 0;
  for (const char *p = message; *p != '\0'; p++) {
    auto c = static_cast<unsigned char>(*p);
    if (c == '\n' && p[1] == '\0') break;
    if ((c >= 0x20 && c != 0x7f) || c == '\t') {
      if (used + 1 >= size) break;
      out[used++] = static_cast<char>(c);
    } else {
      if (used + 4 >= size) break;
      snprintf(out + used, size - used, "\\x%02x", c);
      used += 4;
    }
  }
  out[used] = '\0';
  return used;
}

void write_line(const char *line, int length) {
  if (log_output & LOG_OUTPUT_STDOUT) fwrite(line, 1, static_cast<size_t>(length), stdout);
  if (log_output & LOG_OUTPUT_FILE) print_log_file_impl(line, length);
}

}  // namespace

char log_level_letter(int level) {
  switch (level) {
    case LOG_LVL_ERR: return 'E';
    case LOG_LVL_WARN: return 'W';
    case LOG_LVL_INFO: return 'I';
    case LOG_LVL_DEBUG: return 'D';
    default: return 'A';
  }
}

void pr_level(int level, const char *format, ...) {
  if ((level != LOG_LVL_ALWAYS && level > loglevel) || log_output == 0) return;
  char message[kLineSize];
  va_list ap;
  va_start(ap, format);
  vsnprintf(message, sizeof message, format, ap);
  va_end(ap);
  char line[kLineSize];
  // A line too long for the size is cut between whole characters or escapes, and still ends with
  // its line end: the next line is never glued to it.
  size_t length = static_cast<size_t>(format_line(line, sizeof line, log_level_letter(level), ""));
  length += escape_message(line + length, sizeof line - 1 - length, message);
  line[length++] = '\n';
  line[length] = '\0';
  write_line(line, static_cast<int>(length));
}

void pr_verbose(size_t size, const char *format, ...) {
  if (loglevel != LOG_LVL_DEBUG || size == 0) return;
  char *message = static_cast<char *>(malloc(size));
  char *line = static_cast<char *>(malloc(size));
  if (message != nullptr && line != nullptr) {
    va_list ap;
    va_start(ap, format);
    vsnprintf(message, size, format, ap);
    va_end(ap);
    int length = format_line(line, size, 'V', message);
    write_line(line, length);
  }
  free(message);
  free(line);
}

int set_loglevel(const char *text, int *debug) {
  int level = LOG_LVL_WARN;
  if (text != nullptr) {
    switch (text[0]) {
      case 'e': level = LOG_LVL_ERR; break;
      case 'i': level = LOG_LVL_INFO; break;
      case 'd':
        level = LOG_LVL_DEBUG;
        if (debug != nullptr) *debug = 1;
        break;
      default: break;
    }
  }
  loglevel = level;
  return level;
}

void set_log_output(const char *text) {
  if (text != nullptr && text[0] == 'b') {
    log_output = open_log_file_impl() == 0 ? (LOG_OUTPUT_STDOUT | LOG_OUTPUT_FILE) : LOG_OUTPUT_STDOUT;
  } else if (text != nullptr && text[0] == 'f') {
    log_output = open_log_file_impl() == 0 ? LOG_OUTPUT_FILE : 0;
  } else {
    log_output = LOG_OUTPUT_STDOUT;
  }
}

void dump(const unsigned char *bytes, size_t count) {
  for (size_t i = 0; i < count; i++) {
    printf("0x%x ", bytes[i]);
    if ((i + 1) % 16 == 0) printf("\n");
  }
  printf("\n");
}

bool log_limit_pass(log_limit *limit, int level) {
  if ((level != LOG_LVL_ALWAYS && level > loglevel) || log_output == 0) return false;
  uint64_t now = s_log_interval.load(std::memory_order_relaxed) + 1;
  uint64_t last = limit->written_in.load(std::memory_order_relaxed);
  if (last != now && limit->written_in.compare_exchange_strong(last, now, std::memory_order_relaxed)) return true;
  s_log_suppressed.fetch_add(1, std::memory_order_relaxed);
  return false;
}

uint64_t log_limit_next_interval(void) {
  s_log_interval.fetch_add(1, std::memory_order_relaxed);
  return s_log_suppressed.exchange(0, std::memory_order_relaxed);
}
