#pragma once
// Captures the process log (debug lines included; key=value form, or the terminal form when
// asked) for the life of the object.
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "log/log.h"

namespace testsupport {

class LogCapture {
 public:
  explicit LogCapture(bool terminal = false) : file_(open_memstream(&buf_, &len_)) {
    logx::LogSetupTo(file_, true, terminal);
  }
  ~LogCapture() {
    logx::LogSetupTo(stderr, false, false);
    fclose(file_);
    free(buf_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything logged so far.
  std::string text() {
    logx::Flush();
    fflush(file_);
    return std::string(buf_, len_);
  }

 private:
  char* buf_ = nullptr;
  size_t len_ = 0;
  FILE* file_;
};

}  // namespace testsupport
