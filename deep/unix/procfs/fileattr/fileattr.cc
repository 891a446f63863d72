/*
 * Builds a shared FileAttr record for the file a link leads to: size, ctime, mtime, mode and, on
 * request, a SHA-256 of the content. It can reuse an entry of a Cache. Get opens the path, reads
 * the status from the descriptor and reads the link text. It then opens the path a second time to
 * confirm it still leads to the same device and inode before recording anything. The Cache maps
 * (device, inode, link text) to records: find drops an entry whose ctime differs, and Flush,
 * reached through PollFlush, empties the whole map. Hash reads the open descriptor to its end.
 */
#include "unix/procfs/fileattr/fileattr.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "sensorstats/stats.h"
#include "unix/lowlevel/file/file.h"

namespace deep::fileattr {

const runtime::Error& ErrLinkChanged() {
  // Built once on first use and returned by reference, so every call yields the same object.
  static const runtime::Error e = runtime::Error::New("symlink target changed during evaluation");
  return e;
}

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    // Closes the descriptor on every return path of the code that opened it; -1 means there is
    // nothing to close.
    if (fd >= 0) ::close(fd);
  }
};

void Count(sensorstats::Counter& c) { c.fetch_add(1, std::memory_order_relaxed); }

runtime::Error ReadLink(const std::string& path, std::string& out) {
  thread_local std::vector<char> buf(4096);  // kept between calls
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return runtime::Error::FromErrno(errno, "readlink " + path);
    // readlink truncates without reporting it, so a result that fills the buffer may be cut short;
    // only a shorter result is known to be whole.
    if (static_cast<size_t>(n) < buf.size()) {
      out.assign(buf.data(), static_cast<size_t>(n));
      return runtime::Error();
    }
    // Sizes go 4096, 16384, 65536; a text that still fills 65536 bytes is refused rather than
    // grown further.
    if (buf.size() >= (1u << 16)) return runtime::Error::New("readlink " + path + ": link text too long");
    buf.resize(buf.size() * 4);
  }
}

// Whether `path` now leads to another file than `st`.
runtime::Error IsChanged(const std::string& path, const file::Stat& st, bool& changed) {
  // A second, independent open: if the link was retargeted after the caller's open, this one
  // reaches the new file.
  Fd again{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (again.fd < 0) return runtime::Error::FromErrno(errno, "open " + path);
  file::Stat now;
  if (runtime::Error err = file::Fstat(again.fd, now)) return err;
  changed = now.Dev != st.Dev || now.Inode != st.Inode;
  return runtime::Error();
}

}  // namespace

runtime::Error Hash(int fd, std::string& digest) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return runtime::Error::New("sha256: cannot start a digest");
  }
  std::vector<unsigned char> buf(1 << 16);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    // A read interrupted by a signal is retried rather than failing the digest.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return runtime::Error::FromErrno(errno, "read");
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // For SHA-256 len comes back as 32, so the digest holds raw bytes, not hex.
  EVP_DigestFinal_ex(ctx.get(), out, &len);
  digest.assign(reinterpret_cast<const char*>(out), len);
  return runtime::Error();
}

Cache::Cache(std::chrono::nanoseconds flushInterval) : flushTicker_(flushInterval) {}

void Cache::PollFlush() {
  if (flushTicker_.Poll()) Flush();
}

void Cache::Flush() { keyToEntry_.clear(); }

Record Cache::find(const Key& key, uint64_t ctime, bool wantHash) {
  auto it = keyToEntry_.find(key);
  if (it == keyToEntry_.end()) return nullptr;
  const Record& cached = it->second;
  // A null entry, one without a ctime, or one whose ctime differs from the current status is
  // stale, and it is removed so it is not checked again.
  if (!cached || !cached->has_ctime() || cached->ctime() != ctime) {
    keyToEntry_.erase(it);
    return nullptr;
  }
  // An entry without a digest is left in place; Get's later insert_or_assign replaces it with the
  // hashed record.
  if (wantHash && !cached->has_hash()) return nullptr;
  Count(sensorstats::Current.Platform.ProcFileAttrCacheHit);
  return cached;
}

Result Get(Cache* cache, const std::string& path, bool wantHash) {
  auto& stats = sensorstats::Current.Platform;
  Count(stats.ProcFileAttrGet);
  Result r;
  if (cache != nullptr) {
    // Most calls of a warm snapshot hit: a status query through the link and the link text
    // find the entry without opening the file. A file that cannot be reached this way cannot
    // be opened either.
    file::Stat st;
    // Each assignment inside the condition keeps the error in r.err; a path that is no link fails
    // at ReadLink here, before any open.
    if ((r.err = file::StatPath(path, st)) || (r.err = ReadLink(path, r.link))) return r;
    if ((r.attr = cache->find({st.Dev, st.Inode, r.link}, st.Ctime, wantHash))) return r;
    // A miss reads the file as if this had not been: the link text again after the open.
    r.link.clear();
  }
  // Without a cache the link text is read only once, here after the open, and r.link starts empty.
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) {
    r.err = runtime::Error::FromErrno(errno, "open " + path);
    return r;
  }
  file::Stat st;
  if ((r.err = file::Fstat(f.fd, st))) return r;
  if ((r.err = ReadLink(path, r.link))) return r;

  Cache::Key key{st.Dev, st.Inode, r.link};
  // Looked up again with the status of the opened descriptor, which can differ from the one taken
  // through the path.
  if (cache != nullptr && (r.attr = cache->find(key, st.Ctime, wantHash))) return r;
  bool changed = false;
  // Compares with a fresh open, so a retarget between the open and ReadLink shows up as a
  // different device or inode.
  if ((r.err = IsChanged(path, st, changed))) return r;
  if (changed) {
    Count(stats.ProcFileAttrLinkChanged);
    r.err = ErrLinkChanged();
    return r;
  }
  auto attr = std::make_shared<SensorProto::FileAttr>();
  attr->set_size(st.Size);
  attr->set_ctime(st.Ctime);
  attr->set_mtime(st.Mtime);
  attr->set_mode(st.Mode);
  if (wantHash) {
    Count(stats.ProcFileAttrHashCompute);
    std::string digest;
    // Hash reads from offset zero of the freshly opened descriptor, the same file whose status was
    // just recorded.
    if ((r.err = Hash(f.fd, digest))) {
      r.attr = std::move(attr);  // without a digest, and not stored
      return r;
    }
    attr->set_hash(std::move(digest));
  }
  r.attr = std::move(attr);
  // Replaces any entry under the same key, including one stored without a digest.
  if (cache != nullptr) cache->keyToEntry_.insert_or_assign(std::move(key), r.attr);
  return r;
}

}  // namespace deep::fileattr
