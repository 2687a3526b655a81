#include "utils/file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

namespace utils {

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

Error ReadError(const std::string& path, const std::string& why) { return Error("read " + path + ": " + why); }

Error PathError(const char* op, const std::string& path, int err) {
  return Error::Format("%s %s: %s", op, path.c_str(), ErrnoText(err).c_str());
}

bool WriteAll(int fd, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

Error ReadSmallFile(const std::string& path, std::string& out, size_t limit, FileKinds kinds) {
  out.clear();
  // O_NONBLOCK: a FIFO reads as empty instead of waiting for a writer forever.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return Error("open " + path + ": " + ErrnoText(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return ReadError(path, ErrnoText(errno));
  if (S_ISDIR(st.st_mode)) return ReadError(path, ErrnoText(EISDIR));
  if (kinds == FileKinds::RegularOnly && !S_ISREG(st.st_mode)) return ReadError(path, "not a regular file");
  const std::string too_large = "file is larger than " + std::to_string(limit) + " bytes";
  if (S_ISREG(st.st_mode) && st.st_size > 0) {
    if (static_cast<unsigned long long>(st.st_size) > limit) return ReadError(path, too_large);
    out.reserve(static_cast<size_t>(st.st_size));
  }
  // The size seen above is only a hint: the file may grow while it is read, and /proc files
  // and devices report none.
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      out.clear();
      return ReadError(path, ErrnoText(e));
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > limit) {
      out.clear();
      return ReadError(path, too_large);
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return Error();
}

Error FileLock::Lock(const std::string& path, const std::function<void()>& before_wait) {
  Unlock();
  auto fail = [&](int err) { return Error("lock " + path + ": " + ErrnoText(err)); };
  // O_NONBLOCK only keeps a FIFO in its place from blocking the open; a lock needs no more
  // than a descriptor, so a file we may not write is locked through a read-only one.
  const int flags = O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | flags, 0664);
  if (fd < 0 && (errno == EACCES || errno == EROFS)) fd = ::open(path.c_str(), O_RDONLY | flags);
  if (fd < 0) return fail(errno);
  int rc = ::flock(fd, LOCK_EX | LOCK_NB);
  if (rc != 0 && errno == EWOULDBLOCK) {
    if (before_wait) before_wait();
    while ((rc = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
  }
  if (rc != 0) {
    const int err = errno;
    ::close(fd);
    return fail(err);
  }
  fd_ = fd;
  return Error();
}

void FileLock::Unlock() {
  if (fd_ < 0) return;
  ::close(fd_);  // closing the only descriptor of the open file releases its lock
  fd_ = -1;
}

Error WriteFileAtomically(const std::string& path, std::string_view data, mode_t mode, FileModeRule rule) {
  struct stat old {};
  const bool keep_old = rule == FileModeRule::kNewFileOnly && ::stat(path.c_str(), &old) == 0;

  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // A secret is never readable by others, not even for the moment before its chmod.
  const mode_t create_mode = rule == FileModeRule::kExactly ? (mode & 0700) : mode;
  static std::atomic<unsigned> counter{0};
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    tmp = (dir == "/" ? "" : dir) + "/." + base + ".tmp-" + std::to_string(::getpid()) + "-" +
          std::to_string(counter++) + "-" + std::to_string(static_cast<unsigned long long>(now) % 1000000u);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, create_mode);
    if (fd < 0 && errno != EEXIST) return PathError("open", path, errno);
  }
  if (fd < 0) return PathError("open", path, EEXIST);

  auto fail = [&](const char* op, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return PathError(op, path, err);
  };
  if (keep_old) {
    if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) {
      (void)::fchown(fd, old.st_uid, old.st_gid);  // best effort: only root may give files away
    }
    if (::fchmod(fd, old.st_mode & 07777) != 0) return fail("chmod", errno);
  } else if (rule == FileModeRule::kExactly && ::fchmod(fd, mode) != 0) {
    return fail("chmod", errno);
  }
  if (!WriteAll(fd, data)) return fail("write", errno);
  if (::fsync(fd) != 0) return fail("write", errno);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return PathError("close", path, err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return PathError("rename", path, err);
  }
  // Make the rename itself durable; a failure here leaves a complete file either way.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace utils
