#include "support/malloc_meter.h"

#include <mutex>

// The sanitizer runtimes' hook registry; weak, so that a program without a sanitizer links and
// finds it missing. (Its header does not come with every compiler.)
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*)) __attribute__((weak));

namespace testsupport {
namespace {

// The meters of this thread, innermost first (each links to the one it started inside).
thread_local MallocMeter* t_innermost = nullptr;

void OnFree(const volatile void*) {}

}  // namespace

void MallocMeter::OnMalloc(const volatile void*, size_t size) {
  for (MallocMeter* m = t_innermost; m != nullptr; m = m->outer_) {
    m->bytes_ += size;
    ++m->calls_;
  }
}

bool MallocMeter::available() {
  static std::once_flag once;
  static bool installed = false;
  std::call_once(once, [] {
    installed = __sanitizer_install_malloc_and_free_hooks != nullptr &&
                __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree) != 0;
  });
  return installed;
}

MallocMeter::MallocMeter() : outer_(t_innermost) {
  available();  // the hooks are in place before the first count
  t_innermost = this;
}

MallocMeter::~MallocMeter() { t_innermost = outer_; }

}  // namespace testsupport
