/*
 * Helpers for the settings tests that write a file into a temporary directory and read back a
 * path's mode bits.
 */
#pragma once
#include <sys/stat.h>

#include <string>

#include "support/temp_dir.h"

using testsupport::ReadFile;
using testsupport::TempDir;

// Writes `content` to dir/name and gives the path.
inline std::string WriteIn(const TempDir& dir, const std::string& name, const std::string& content) {
  std::string path = dir.file(name);
  testsupport::WriteFile(path, content);
  return path;
}

// Returns 0 when stat fails, and otherwise only the low twelve bits (07777).
inline mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}
