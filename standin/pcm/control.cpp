/*
 * Holds the process-wide test settings, a file root and an optional CPUID replacement, in one
 * lazily built Settings object behind its mutex; pcm_control writes them and the layer reads them
 * back through file_root and cpuid.
 */
#include "control.h"

#include <cpuid.h>

#include <mutex>
#include <utility>

namespace {

struct Settings {
  std::mutex mutex;
  std::string root;
  pcm_control::Cpuid cpuid;
};

Settings& settings() {
  static Settings s;
  return s;
}

}  // namespace

namespace pcm {

std::string file_root() {
  std::lock_guard<std::mutex> lock(settings().mutex);
  return settings().root;
}

pcm_control::CpuidRegisters cpuid(uint32_t leaf, uint32_t subleaf) {
  {
    std::lock_guard<std::mutex> lock(settings().mutex);
    // The replacement runs while the mutex is held, so it must not call set_root, set_cpuid,
    // reset, root or file_root, which take the same lock.
    if (settings().cpuid) return settings().cpuid(leaf, subleaf);
  }
  pcm_control::CpuidRegisters r;
  __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
  return r;
}

}  // namespace pcm

namespace pcm_control {

void set_root(const std::string& root) {
  std::lock_guard<std::mutex> lock(settings().mutex);
  settings().root = root;
}

std::string root() { return pcm::file_root(); }

void set_cpuid(Cpuid cpuid) {
  std::lock_guard<std::mutex> lock(settings().mutex);
  settings().cpuid = std::move(cpuid);
}

void reset() {
  set_root("");
  set_cpuid({});
}

}  // namespace pcm_control
