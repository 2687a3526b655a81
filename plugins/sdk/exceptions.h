#pragma once

// Exception classes of the engine. Their vtables and type information live in the engine
// process only, so an exception thrown by a plug-in is caught by its engine type in the host.
//
// Hierarchy (the engine's choice):
//   std::exception
//     Exception                    what(): the message
//       RuntimeException           + stack_trace()
//         RuntimeErrorException    an error that was already logged (the error idiom)
//         PluginException          a plug-in could not start or work
//         FileIOException          a file could not be read or written
//       PanicException             a failed assertion (already logged)
//
// Printing: `os << e` and fmt's "{}" both write what() alone, without the class name, so
// "access denied: {}" with an exception reads "access denied: <message>".
//
// stack_trace() format: the call stack captured when the exception was made, innermost
// frame first, one frame per line as "#<n> <symbolic frame>" with "\n" between lines and no
// final newline; empty when the stack could not be captured.

#include <exception>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "sdk/visibility.h"

class KNARVEL_ENGINE_API Exception : public std::exception {
 public:
  explicit Exception(std::string message);
  ~Exception() override;
  const char* what() const noexcept override;

 private:
  std::string message_;
};

class KNARVEL_ENGINE_API RuntimeException : public Exception {
 public:
  explicit RuntimeException(std::string message);
  ~RuntimeException() override;
  virtual std::string stack_trace() const;

 private:
  static constexpr int kMaxFrames = 32;
  void* frames_[kMaxFrames];
  int frame_count_ = 0;
};

class KNARVEL_ENGINE_API RuntimeErrorException : public RuntimeException {
 public:
  explicit RuntimeErrorException(std::string message);
  ~RuntimeErrorException() override;
};

class KNARVEL_ENGINE_API PluginException : public RuntimeException {
 public:
  explicit PluginException(std::string message);
  ~PluginException() override;
};

class KNARVEL_ENGINE_API FileIOException : public RuntimeException {
 public:
  explicit FileIOException(std::string message);
  ~FileIOException() override;
};

class KNARVEL_ENGINE_API PanicException : public Exception {
 public:
  explicit PanicException(std::string message);
  ~PanicException() override;
};

KNARVEL_ENGINE_API std::ostream& operator<<(std::ostream& os, const Exception& e);

// "{}" with any engine exception (or a class derived from one) formats its message.
template <typename T, typename Char>
struct fmt::formatter<T, Char, std::enable_if_t<std::is_base_of_v<Exception, T>>>
    : fmt::formatter<std::basic_string_view<Char>, Char> {
  template <typename FormatContext>
  auto format(const Exception& e, FormatContext& ctx) const -> decltype(ctx.out()) {
    return fmt::formatter<std::basic_string_view<Char>, Char>::format(std::basic_string_view<Char>(e.what()), ctx);
  }
};
