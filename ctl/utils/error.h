#pragma once
// The controller's error value: every operation returns one, success when empty.
// Texts are passed up unchanged or wrapped into a sentence by the caller.
#include <cstdarg>
#include <cstddef>
#include <string>
#include <utility>

namespace utils {

class Error {
 public:
  Error() = default;  // success
  explicit Error(std::string text) : failed_(true), text_(std::move(text)) {}

  // printf-style constructor, so message formats read as they are documented ("%s ...").
  static Error Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

  explicit operator bool() const { return failed_; }  // true when this is a failure
  bool ok() const { return !failed_; }
  const std::string& text() const { return text_; }

 private:
  bool failed_ = false;
  std::string text_;
};

// The system's text for an errno value, starting in lower case as the controller's messages
// read ("open x: no such file or directory").
std::string ErrnoText(int err);

// A double-quoted text with Go-style escapes (\", \\, \n, \t, \xNN for other control bytes
// and bytes that are not UTF-8); valid UTF-8 stays as it is.
std::string Quote(const std::string& v);
// The same escapes without the quotes (the quote and the backslash stay as they are): text
// from outside made safe to show on a terminal.
std::string EscapeControls(const std::string& v);
// The most of a text from outside that a message shows.
inline constexpr size_t kMaxShownBytes = 1024;
// EscapeControls of at most the first `max` bytes (not ending inside a UTF-8 sequence), with
// " ... (cut, N bytes in all)" when the text is longer.
std::string Excerpt(const std::string& v, size_t max = kMaxShownBytes);

// printf into a std::string.
std::string Sprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string VSprintf(const char* fmt, va_list ap);

}  // namespace utils
