#include "controller/exit.h"

#include <unistd.h>

#include <cstdio>

#include "log/log.h"

namespace controller {

void EndProcess(int code) {
  logx::Flush();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}

}  // namespace controller
