#include "journal_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace runtime_standin {

JournalFile::JournalFile(std::string path, uint64_t limit, LogFn log)
    : path_(std::move(path)), log_(std::move(log)), limit_(limit) {}

JournalFile::~JournalFile() { close_file(); }

void JournalFile::set_limit(uint64_t limit) {
  std::lock_guard<std::mutex> lock(mutex_);
  limit_ = limit;
}

bool JournalFile::open_file(uint64_t* size, std::string* error) {
  // O_NOFOLLOW: a link planted at the path must not send the lines into another file;
  // O_NONBLOCK: a FIFO there must not hold the engine in open().
  const int fd =
      ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK, 0644);
  const int open_error = errno;
  struct stat st {};
  if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    fd_ = fd;
    path_checked_ = std::chrono::steady_clock::now();  // just opened by its path
    *size = static_cast<uint64_t>(st.st_size);
    return true;
  }
  if (fd >= 0) ::close(fd);
  if (::lstat(path_.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    *error = "it is a symbolic link, which is not followed";
  else if (fd >= 0 || (::lstat(path_.c_str(), &st) == 0 && !S_ISREG(st.st_mode)))
    *error = "it is not a regular file";
  else
    *error = std::strerror(open_error);
  return false;
}

void JournalFile::close_file() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool JournalFile::at_path(const struct stat& st, uint64_t bytes) {
  if (st.st_nlink == 0) return false;
  const auto now = std::chrono::steady_clock::now();
  if (!full(static_cast<uint64_t>(st.st_size), bytes) && now - path_checked_ < kPathCheckInterval) return true;
  path_checked_ = now;
  struct stat named {};
  return ::lstat(path_.c_str(), &named) == 0 && named.st_dev == st.st_dev && named.st_ino == st.st_ino;
}

bool JournalFile::make_room(uint64_t bytes, Said& said, std::string* error) {
  struct stat st {};
  // A file no longer at the path is left as it is and a new one is begun there.
  if (fd_ >= 0 && (::fstat(fd_, &st) != 0 || !at_path(st, bytes))) close_file();
  if (fd_ >= 0) {
    size_ = static_cast<uint64_t>(st.st_size);
  } else if (!open_file(&size_, error)) {
    return false;
  }
  if (!full(size_, bytes)) return true;
  const std::string rotated = path_ + ".1";
  if (::rename(path_.c_str(), rotated.c_str()) == 0) {
    rotation_failing_ = false;
    close_file();
    return open_file(&size_, error);
  }
  // The cap holds all the same: the journal is begun anew in place, as a rotation would have
  // dropped the older lines.
  const int rename_error = errno;
  if (!rotation_failing_) {
    rotation_failing_ = true;
    said.emplace_back("W", "stand-in engine: cannot rotate " + path_ + " (rename to " + rotated + ": " +
                               std::strerror(rename_error) + "); it is emptied and begun anew instead");
  }
  if (::ftruncate(fd_, 0) != 0) {
    *error = std::string("it is full and cannot be emptied: ") + std::strerror(errno);
    return false;
  }
  size_ = 0;
  return true;
}

bool JournalFile::write_line(const std::string& line, std::string* error) {
  std::string buffer;
  buffer.reserve(line.size() + 1);
  buffer.append(line).push_back('\n');
  size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t n = ::write(fd_, buffer.data() + done, buffer.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    *error = std::strerror(n < 0 ? errno : ENOSPC);
    // Part of a line would spoil the journal for every reader: it goes back out.
    if (done > 0 && ::ftruncate(fd_, static_cast<off_t>(size_)) != 0)
      *error += std::string("; a cut line stays: ") + std::strerror(errno);
    return false;
  }
  return true;
}

void JournalFile::finish() {
  std::lock_guard<std::mutex> lock(mutex_);
  finished_ = true;
  close_file();
}

bool JournalFile::append(const std::string& line) {
  Said said;
  bool ok;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (finished_) return false;
    std::string error;
    const uint64_t bytes = line.size() + 1;
    ok = make_room(bytes, said, &error) && write_line(line, &error);
    if (!ok) {
      ++lost_;
      if (!failing_) {
        failing_ = true;
        shortest_lost_ = bytes;
        said.emplace_back("W", "stand-in engine: cannot write " + path_ + ": " + error +
                                   "; its lines are lost until it can be written again");
      }
      shortest_lost_ = std::min(shortest_lost_, bytes);
    } else if (failing_ && bytes >= shortest_lost_) {
      // A shorter line that fits where longer ones do not (an almost full disk) ends no run:
      // the journal is written again once a line as long as one that was lost fits.
      said.emplace_back("I", "stand-in engine: " + path_ + " is written again; " + std::to_string(lost_) +
                                 (lost_ == 1 ? " line was" : " lines were") + " lost");
      failing_ = false;
      lost_ = 0;
    }
  }
  for (const auto& [level, text] : said) log_(level, text);
  return ok;
}

}  // namespace runtime_standin
