/*
 * Stats and reads metric files with POSIX calls. read_regular_file opens the file first and judges
 * the open descriptor, so its checks hold for the file actually read; it then reads in 16384-byte
 * chunks up to max_size.
 */
#include "file/file_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

std::optional<FileStatus> stat_file(const std::string& path, int& error) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    error = errno;
    return std::nullopt;
  }
  FileStatus status;
  status.regular = S_ISREG(st.st_mode);
  status.size = static_cast<uint64_t>(st.st_size);
  // For example, 5 s and 7 ns give 5000000007.
  status.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return status;
}

ReadOutcome read_regular_file(const std::string& path, std::string& content, size_t max_size) {
  // content is empty for every outcome but kRead.
  content.clear();
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; the type check below then turns
  // it away.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return ReadOutcome::kCannotOpen;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return ReadOutcome::kCannotOpen;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return ReadOutcome::kNotRegular;
  }
  if (static_cast<uint64_t>(st.st_size) > max_size) {
    ::close(fd);
    return ReadOutcome::kTooLarge;
  }
  content.reserve(static_cast<size_t>(st.st_size));
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a read error ends the content where it is, as a short file would
    if (content.size() + static_cast<size_t>(n) > max_size) {  // grew after the fstat
      ::close(fd);
      content.clear();
      return ReadOutcome::kTooLarge;
    }
    content.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return ReadOutcome::kRead;
}
