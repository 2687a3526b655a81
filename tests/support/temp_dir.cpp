/*
 * Makes a private directory from a mkdtemp template and removes the whole tree in the destructor,
 * after giving each directory back owner permissions so that removal can descend. write resolves a
 * path inside the directory and hands the writing to WriteFile.
 */
#include "support/temp_dir.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace testsupport {

namespace {
// Gives every directory back its permissions (tests take them away), then removes the tree.
void MakeRemovable(const std::filesystem::path& dir) {
  ::chmod(dir.c_str(), 0700);
  std::error_code ec;
  // The error_code overloads keep an unreadable directory from throwing: iteration just ends
  // there, and symlinks to directories are not followed.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.is_directory(ec) && !entry.is_symlink(ec)) MakeRemovable(entry.path());
  }
}
}  // namespace

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/knarvel-test-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  MakeRemovable(path_);
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& relative, const std::string& content) const {
  const std::filesystem::path full =
      std::filesystem::path(path_) / relative.substr(!relative.empty() && relative[0] == '/' ? 1 : 0);
  std::filesystem::create_directories(full.parent_path());
  WriteFile(full.string(), content);
  return full.string();
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

}  // namespace testsupport
