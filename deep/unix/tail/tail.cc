#include "unix/tail/tail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string_view>

#include "runtime/log.h"
#include "runtime/strings.h"

namespace deep::tail {
namespace {

// Each block costs a hand-over between tasks; a read is also the longest line kept whole, so a
// line within one read is within the bound.
constexpr size_t kReadBytes = kMaxLineBytes;
// How much of the file's start is kept to recognise it after a truncation that it outgrew.
constexpr size_t kHeadBytes = 256;

class Follower {
 public:
  Follower(runtime::Context ctx, std::string path, std::shared_ptr<runtime::Chan<std::string>> lines)
      : ctx_(std::move(ctx)), path_(std::move(path)), lines_(std::move(lines)) {}
  ~Follower() { CloseFile(); }

  void Run() {
    while (!ctx_.Done()) {
      if (fd_ < 0 && !Open()) {
        ctx_.WaitFor(kPollInterval);
        continue;
      }
      // Copy-truncate rotation to a shorter file since the last poll: start over.
      if (Truncated()) {
        ::lseek(fd_, 0, SEEK_SET);
        StartOver();
      }
      if (!Drain()) break;
      if (fd_ < 0) {  // a read failed: the file is opened again at the next poll
        ctx_.WaitFor(kPollInterval);
        continue;
      }
      // At the end of the file: see whether it was replaced. Between a rename and the new file's
      // creation the writer still adds to the old one, so it is followed until a new file takes the
      // path, or until it is deleted.
      if (Replaced()) {
        // Rename rotation: the old file is read to its end; a cut last line counts.
        if (!Drain()) break;
        if (!pending_.empty()) {
          pending_ += '\n';
          if (!lines_->Send(std::move(pending_), ctx_.Token())) break;
          pending_.clear();
        }
        CloseFile();
        continue;
      }
      ctx_.WaitFor(kPollInterval);
    }
    lines_->Close();
  }

 private:
  // Opens the path when it is a regular file; anything else (a directory, a FIFO, a device) is
  // refused without blocking and tried again at the next poll. A missing file is normal; every
  // other problem is logged once until it changes.
  bool Open() {
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
      if (errno != ENOENT) Problem(runtime::Error::FromErrno(errno, "open").Text());
      return false;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      Problem("not a regular file");
      return false;
    }
    problem_.clear();
    fd_ = fd;
    ino_ = st.st_ino;
    dev_ = st.st_dev;
    StartOver();
    return true;
  }

  bool Replaced() const {
    struct stat now;
    if (::stat(path_.c_str(), &now) == 0) return now.st_ino != ino_ || now.st_dev != dev_;
    struct stat old;
    return ::fstat(fd_, &old) != 0 || old.st_nlink == 0;
  }

  void Problem(const std::string& what) {
    if (what == problem_) return;
    problem_ = what;
    runtime::log::Print(runtime::Sprintf("follow %s: %s; tried again every %lld ms", path_.c_str(), what.c_str(),
                                         static_cast<long long>(kPollInterval.count())));
  }

  void StartOver() {
    offset_ = 0;
    head_.clear();
    pending_.clear();
    skipping_ = false;
  }

  void CloseFile() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Shorter than what was read, or a start that is no longer the one read: truncated, then
  // perhaps written past the old end before this poll.
  bool Truncated() {
    struct stat st;
    if (::fstat(fd_, &st) == 0 && st.st_size < offset_) return true;
    if (head_.empty()) return false;
    std::string now(head_.size(), '\0');
    const ssize_t n = ::pread(fd_, now.data(), now.size(), 0);
    return n >= 0 && (static_cast<size_t>(n) != now.size() || now != head_);
  }

  // Reads to the current end of the file, sending whole lines. False when the context ended.
  bool Drain() {
    for (;;) {
      buf_.resize(kReadBytes);
      ssize_t n = ::read(fd_, buf_.data(), buf_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n < 0) {
          runtime::log::Print(runtime::Error::FromErrno(errno, "read " + path_).Text());
          CloseFile();
        }
        return !ctx_.Done();
      }
      if (Truncated()) {
        // What was just read may be the new file's: read it again from its first line.
        ::lseek(fd_, 0, SEEK_SET);
        StartOver();
        continue;
      }
      std::string_view data(buf_.data(), static_cast<size_t>(n));
      if (head_.size() < kHeadBytes && offset_ == static_cast<off_t>(head_.size())) {
        head_.append(data.substr(0, kHeadBytes - head_.size()));
      }
      offset_ += n;
      if (!Send(data)) return false;
    }
  }

  // Splits `data` into the held partial line and the complete lines, sent as one block; a line
  // longer than kMaxLineBytes is skipped whole. False when the context ended.
  bool Send(std::string_view data) {
    if (skipping_) {
      const size_t nl = data.find('\n');
      if (nl == std::string_view::npos) return true;
      data.remove_prefix(nl + 1);
      skipping_ = false;
    }
    const size_t first = data.find('\n');
    if (first == std::string_view::npos) {
      if (pending_.size() + data.size() > kMaxLineBytes) {
        SkipLine();
        skipping_ = true;
      } else {
        pending_.append(data);
      }
      return true;
    }
    std::string block;
    if (pending_.size() + first > kMaxLineBytes) {
      SkipLine();
    } else {
      block = std::move(pending_);
      block.append(data.substr(0, first + 1));
    }
    data.remove_prefix(first + 1);
    const size_t last = data.rfind('\n');
    const size_t whole = last == std::string_view::npos ? 0 : last + 1;
    block.append(data.substr(0, whole));
    pending_.assign(data.substr(whole));
    return block.empty() || lines_->Send(std::move(block), ctx_.Token());
  }

  void SkipLine() {
    pending_.clear();
    ++skippedLines_;
    runtime::log::Print(runtime::Sprintf("follow %s: a line longer than %zu bytes skipped (%llu so far)", path_.c_str(),
                                         kMaxLineBytes, static_cast<unsigned long long>(skippedLines_)));
  }

  runtime::Context ctx_;
  std::string path_;
  std::shared_ptr<runtime::Chan<std::string>> lines_;
  int fd_ = -1;
  ino_t ino_ = 0;
  dev_t dev_ = 0;
  off_t offset_ = 0;
  std::string head_;      // the file's first bytes as read
  std::string buf_;       // one read
  std::string pending_;   // the partial last line
  bool skipping_ = false;  // inside a line too long to keep
  uint64_t skippedLines_ = 0;
  std::string problem_;  // the last problem logged
};

std::string DirOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

runtime::Error TailFile(const runtime::Context& ctx, const std::string& path, Tail& out) {
  const std::string dir = DirOf(path);
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return runtime::Error::New("dir does not exist: " + dir);
  out.Lines = std::make_shared<runtime::Chan<std::string>>(0);
  out.task = runtime::Go("tail", [f = std::make_shared<Follower>(ctx, path, out.Lines)] { f->Run(); });
  return {};
}

}  // namespace deep::tail
