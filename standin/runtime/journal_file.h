#pragma once

// A journal of the stand-in engine: an append-only file of whole lines with a cap on its size.
//
// When a line would take the file past its limit, the file is renamed to "<path>.1" (the one
// before is dropped) and a new one is begun, so at most two files' worth stays on disk. When
// that rename fails, the file is emptied and begun anew instead, which keeps the cap.
//
// It never follows a symbolic link at <path> and writes only into a regular file. A line is
// written whole or not at all: one that does not fit (a full disk, a file size limit) is cut
// back out of the file. Losses are said through the log: the first failure of a run of
// failures with its error, and, with the number lost, the first line written after them that
// is at least as long as the shortest line lost (shorter lines that still fit end no run).
// The file is opened at the first line, and again after a rotation, a failed open, or when
// <path> no longer names it: at once when it was removed, within a tenth of a second when it
// was moved away (as a rotation by rename does). A file moved away is never rotated or
// emptied, and gets no more lines once that is noticed.

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace runtime_standin {

class JournalFile {
 public:
  // log(level, text) tells a failure ("W") and the recovery from one ("I").
  using LogFn = std::function<void(const std::string& level, const std::string& text)>;

  JournalFile(std::string path, uint64_t limit, LogFn log);
  ~JournalFile();
  JournalFile(const JournalFile&) = delete;
  JournalFile& operator=(const JournalFile&) = delete;

  void set_limit(uint64_t limit);

  // Appends line (without its newline) and a newline; false when it was lost. Any thread.
  bool append(const std::string& line);

  // Waits for a line being written (whole, or cut back out), closes the file and takes no more
  // lines: for the end of the process, which must not come between a part of a line and its cut.
  void finish();

  const std::string& path() const { return path_; }

 private:
  using Said = std::vector<std::pair<std::string, std::string>>;  // (level, text), logged unlocked
  bool open_file(uint64_t* size, std::string* error);
  void close_file();
  // Whether a line of `bytes` takes a file of `size` past the limit (it is then rotated first).
  bool full(uint64_t size, uint64_t bytes) const { return size > 0 && size + bytes > limit_; }
  // Whether the path still names the open file (st: its fstat). One removed or moved away (a
  // rotation by rename) would take the lines where nobody looks for them, and a cap applied to
  // it would cut a file that is no longer ours. A removal shows in st at every line; the path
  // is looked at once every kPathCheckInterval (a system call more for every value would add
  // a good part to what sampling costs), and always before the file would be rotated or
  // emptied for a line of `bytes`.
  bool at_path(const struct stat& st, uint64_t bytes);
  // Makes room for a line of `bytes`: false (with error) when no line may be written.
  bool make_room(uint64_t bytes, Said& said, std::string* error);
  bool write_line(const std::string& line, std::string* error);

  const std::string path_;
  const LogFn log_;
  std::mutex mutex_;
  uint64_t limit_;
  int fd_ = -1;
  uint64_t size_ = 0;           // of the open file, taken before each line
  uint64_t lost_ = 0;           // lines lost in the current run of failures
  uint64_t shortest_lost_ = 0;  // bytes of the shortest of them, newline included
  bool failing_ = false;
  bool rotation_failing_ = false;
  bool finished_ = false;
  static constexpr std::chrono::milliseconds kPathCheckInterval{100};
  std::chrono::steady_clock::time_point path_checked_;
};

}  // namespace runtime_standin
