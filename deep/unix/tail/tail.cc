#include "unix/tail/tail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "runtime/log.h"

namespace deep::tail {
namespace {

// Large reads: each block costs a hand-over between tasks.
constexpr size_t kReadBytes = 1 << 20;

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
      if (!Drain()) break;
      if (fd_ < 0) continue;
      // At the end of the file: see whether it was truncated or replaced.
      struct stat cur, now;
      if (::fstat(fd_, &cur) == 0 && cur.st_size < offset_) {
        // Truncated in place (copy-truncate): start over from the beginning.
        ::lseek(fd_, 0, SEEK_SET);
        offset_ = 0;
        pending_.clear();
        continue;
      }
      if (::stat(path_.c_str(), &now) != 0 || now.st_ino != ino_ || now.st_dev != dev_) {
        // Replaced (rename rotation): the old file is read to its end; a cut last line counts.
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
  bool Open() {
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      ::close(fd);
      return false;
    }
    fd_ = fd;
    ino_ = st.st_ino;
    dev_ = st.st_dev;
    offset_ = 0;
    pending_.clear();
    return true;
  }

  void CloseFile() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Reads to the current end of the file, sending whole lines. False when the context ended.
  bool Drain() {
    for (;;) {
      size_t have = pending_.size();
      pending_.resize(have + kReadBytes);
      ssize_t n = ::read(fd_, pending_.data() + have, kReadBytes);
      if (n < 0 && errno == EINTR) {
        pending_.resize(have);
        continue;
      }
      if (n <= 0) {
        pending_.resize(have);
        if (n < 0) {
          runtime::log::Print(runtime::Error::FromErrno(errno, "read " + path_).Text());
          CloseFile();  // opened again at the next poll
        }
        return !ctx_.Done();
      }
      pending_.resize(have + static_cast<size_t>(n));
      offset_ += n;
      size_t end = pending_.rfind('\n');
      if (end == std::string::npos) continue;  // no line complete yet
      std::string rest = pending_.substr(end + 1);
      pending_.resize(end + 1);
      bool sent = lines_->Send(std::move(pending_), ctx_.Token());
      pending_ = std::move(rest);
      if (!sent) return false;
    }
  }

  runtime::Context ctx_;
  std::string path_;
  std::shared_ptr<runtime::Chan<std::string>> lines_;
  int fd_ = -1;
  ino_t ino_ = 0;
  dev_t dev_ = 0;
  off_t offset_ = 0;
  std::string pending_;
};

std::string DirOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

runtime::Error TailFile(const runtime::Context& ctx, const std::string& path, Tail& out) {
  struct stat st;
  if (::stat(DirOf(path).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return runtime::Error::New("dir does not exist");
  }
  out.Lines = std::make_shared<runtime::Chan<std::string>>(0);
  out.task = runtime::Go("tail", [f = std::make_shared<Follower>(ctx, path, out.Lines)] { f->Run(); });
  return {};
}

}  // namespace deep::tail
