#include "utils/file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

}  // namespace utils
