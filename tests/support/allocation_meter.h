#pragma once
// How much memory a piece of work holds at its peak, counted at the C++ allocator: a program
// that links this helper replaces the global operator new and delete with ones that count the
// bytes held by the whole process (the plug-in code, the HTTP library, the JSON library all
// allocate through them). For tests that bound the memory one sample may take; one meter at a
// time.
#include <cstddef>

namespace testsupport {

class AllocationMeter {
 public:
  // Starts counting: the peak so far is forgotten.
  AllocationMeter();
  // The most bytes held at once since the start, beyond those held at the start.
  size_t peak_bytes() const;

 private:
  size_t start_;
};

}  // namespace testsupport
