#pragma once

// Reading of a metric file, kept apart from the plug-in's parsing of its content. Only
// regular files are read, and only up to kMaxMetricFileSize bytes: a FIFO, a device or an
// endless file would otherwise hold the sampling thread.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

inline constexpr size_t kMaxMetricFileSize = 16u << 20;

struct FileStatus {
  bool regular = false;
  uint64_t size = 0;
  int64_t mtime_ns = 0;  // seconds * 1000000000 + nanoseconds
};

// stat(2) of path; on failure the errno value is returned in error and the result is empty.
std::optional<FileStatus> stat_file(const std::string& path, int& error);

enum class ReadOutcome { kRead, kCannotOpen, kNotRegular, kTooLarge };

// Reads a whole regular file of at most max_size bytes into content. Opened without
// blocking, and checked again on the open descriptor, so a path replaced by a FIFO between
// the stat and the open does not block either.
ReadOutcome read_regular_file(const std::string& path, std::string& content, size_t max_size = kMaxMetricFileSize);
