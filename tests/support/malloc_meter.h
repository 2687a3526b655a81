#pragma once
// What a piece of work allocates, counted at malloc itself, so that libraries that call malloc
// directly (MessagePack's zones) count too: every allocation the current thread makes while a
// meter lives, in bytes and in calls, whether freed later or not (the figures of valgrind's
// heap summary). The counts come from the sanitizer runtime's allocation hooks; a program
// built without a sanitizer has none, and available() says so. Meters may nest: each counts
// what its thread allocates during its own life.
#include <cstddef>

namespace testsupport {

class MallocMeter {
 public:
  MallocMeter();
  ~MallocMeter();
  MallocMeter(const MallocMeter&) = delete;
  MallocMeter& operator=(const MallocMeter&) = delete;

  // Whether allocations are counted in this program (false without a sanitizer runtime).
  static bool available();
  size_t bytes() const { return bytes_; }
  size_t calls() const { return calls_; }

 private:
  static void OnMalloc(const volatile void* pointer, size_t size);
  MallocMeter* outer_;
  size_t bytes_ = 0;
  size_t calls_ = 0;
};

}  // namespace testsupport
