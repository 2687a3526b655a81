#pragma once
// Files of the controller's own: reading a small one (settings.yaml, nats.json) whole, so that
// no file a user or another program put in its place can hang the controller or fill its
// memory.
#include <cstddef>
#include <string>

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

}  // namespace utils
