#pragma once
// Files of the controller's own: reading a small one (settings.yaml, nats.json) whole, so that
// no file a user or another program put in its place can hang the controller or fill its
// memory; replacing one whole; and an advisory lock that lets controllers take turns.
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace utils {

// Which kinds of file ReadSmallFile accepts besides a regular file.
enum class FileKinds {
  // Anything but a directory; a FIFO reads as empty, a device or /proc file up to the limit.
  AnyButDirectory,
  // Regular files only.
  RegularOnly,
};

// Reads the whole file at `path` into `out` (cleared first, and left empty on failure).
// The open never blocks (a FIFO without a writer) and never makes a terminal ours; a file
// longer than `limit` bytes is refused. Errors read "open <path>: ..." or "read <path>: ...".
Error ReadSmallFile(const std::string& path, std::string& out, size_t limit,
                    FileKinds kinds = FileKinds::AnyButDirectory);

// How WriteFileAtomically sets the mode of the file it writes.
enum class FileModeRule {
  // A new file gets `mode` less the umask; an existing one keeps its mode and owner.
  kNewFileOnly,
  // The file gets exactly `mode` whatever the umask or the old file's mode (a secret).
  kExactly,
};

// Replaces the file at `path` whole with `data`, so that a reader never sees part of it: the
// data goes to a new hidden temporary file in the same directory (created with no more than
// `mode`), is flushed to disk and renamed over `path`, and the rename is flushed too. On any
// failure the temporary file is removed and the old file, if any, is left as it was. Errors
// read "<op> <path>: ..." with op open, chmod, write, close or rename.
Error WriteFileAtomically(const std::string& path, std::string_view data, mode_t mode,
                          FileModeRule rule = FileModeRule::kNewFileOnly);

// An exclusive advisory lock (flock) on a file, created with mode 0664 (less the umask) when
// missing. It is held until Unlock, the object's end or the process's end, whichever comes
// first; only processes that take the same lock are held back.
class FileLock {
 public:
  FileLock() = default;
  ~FileLock() { Unlock(); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Takes the lock on `path`, waiting for as long as another holder keeps it; `before_wait`
  // (when set) is called once when that happens, before the wait. The error reads
  // "lock <path>: ..." (the file cannot be opened or locked); nothing is held then.
  Error Lock(const std::string& path, const std::function<void()>& before_wait = {});
  void Unlock();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace utils
