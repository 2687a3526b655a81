#pragma once
// Shared by the fuzz programs: splitting one input into a parameter line and a body, and a
// private directory for the decoders that read a file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace fuzzinput {

// The bytes as text.
inline std::string_view Text(const uint8_t* data, size_t size) { return {reinterpret_cast<const char*>(data), size}; }

// "<parameter>\n<body>": the first line selects what the decoder looks for (a JSON pointer,
// a gauge name), the rest is the outside text. No newline: all of it is the body.
struct Split {
  std::string parameter;
  std::string body;
};
inline Split SplitFirstLine(std::string_view text) {
  const size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return {"", std::string(text)};
  return {std::string(text.substr(0, nl)), std::string(text.substr(nl + 1))};
}

// A directory of its own under TMPDIR (or /tmp) for the whole run, removed at exit.
class ScratchDir {
 public:
  ScratchDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/knarvel-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

  // Replaces the file `name` in the directory with the bytes; returns its path.
  std::string Write(const std::string& name, std::string_view bytes) const {
    const std::string file = path_ + "/" + name;
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) std::abort();
    return file;
  }

 private:
  std::string path_;
};

}  // namespace fuzzinput
