#pragma once
// Files of tests: a private temporary directory, and whole-file reads and writes.
#include <string>

namespace testsupport {

// A fresh directory under TMPDIR (or /tmp), removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path()/name
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Writes content to path()/relative (a leading "/" is dropped), making the directories on
  // the way; gives the file's path.
  std::string write(const std::string& relative, const std::string& content) const;

 private:
  std::string path_;
};

// Reads a whole file ("" when it cannot be read) and writes one (mode 0644 before the umask).
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);

}  // namespace testsupport
