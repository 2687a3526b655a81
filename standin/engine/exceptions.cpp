/*
 * Defines the SDK exception hierarchy. Exception only holds its message. RuntimeException and the
 * three classes built on it record the call stack when they are constructed, and turn it into text
 * only when stack_trace() is called. PanicException derives from Exception directly, so it carries
 * no frames.
 */
#include <execinfo.h>

#include <cstdlib>
#include <string>

#include "sdk/exceptions.h"

Exception::Exception(std::string message) : message_(std::move(message)) {}
Exception::~Exception() = default;
const char* Exception::what() const noexcept { return message_.c_str(); }

RuntimeException::RuntimeException(std::string message) : Exception(std::move(message)) {
  // The frames are captured here in the constructor, so the trace shows where the exception was
  // created. A negative count is stored as zero, which makes stack_trace() return an empty string.
  frame_count_ = ::backtrace(frames_, kMaxFrames);
  if (frame_count_ < 0) frame_count_ = 0;
}
RuntimeException::~RuntimeException() = default;

std::string RuntimeException::stack_trace() const {
  std::string out;
  if (frame_count_ == 0) return out;
  // backtrace_symbols returns one malloc'd block, so the single free below releases it. If that
  // call fails, each frame prints as "#0 ?", "#1 ?" and so on.
  char** symbols = ::backtrace_symbols(frames_, frame_count_);
  for (int i = 0; i < frame_count_; ++i) {
    if (i > 0) out += '\n';
    out += '#';
    out += std::to_string(i);
    out += ' ';
    out += symbols != nullptr ? symbols[i] : "?";
  }
  std::free(symbols);
  return out;
}

RuntimeErrorException::RuntimeErrorException(std::string message) : RuntimeException(std::move(message)) {}
RuntimeErrorException::~RuntimeErrorException() = default;
PluginException::PluginException(std::string message) : RuntimeException(std::move(message)) {}
PluginException::~PluginException() = default;
FileIOException::FileIOException(std::string message) : RuntimeException(std::move(message)) {}
FileIOException::~FileIOException() = default;
PanicException::PanicException(std::string message) : Exception(std::move(message)) {}
PanicException::~PanicException() = default;

std::ostream& operator<<(std::ostream& os, const Exception& e) { return os << e.what(); }
