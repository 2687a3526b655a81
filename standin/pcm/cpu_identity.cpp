/*
 * Builds a CpuIdentity from CPUID leaves: leaf 0 gives the vendor text and the highest standard
 * leaf, leaf 1 the family and model, leaf 0xA the performance-monitoring version and counter
 * count, and the extended leaves the brand text. Every query goes through cpuid() from control.h,
 * so a test replacement answers instead of the instruction. uarch_codename maps a family-6 model
 * to a name by linear search of its table.
 */
#include "cpu_identity.h"

#include <cstring>

#include "control.h"

namespace pcm {

namespace {

// Appends the register's four bytes in memory order, so on x86 the lowest byte comes first, which
// is how CPUID packs its text.
void append_bytes(std::string& text, uint32_t value) {
  char bytes[4];
  std::memcpy(bytes, &value, sizeof bytes);
  text.append(bytes, sizeof bytes);
}

// Keeps what comes before the first NUL and strips leading and trailing spaces: "  Xeon  \0\0"
// gives "Xeon", and an all-blank text gives "".
std::string trim(const std::string& text) {
  size_t end = text.find('\0');
  std::string cut = text.substr(0, end);
  size_t begin = cut.find_first_not_of(' ');
  if (begin == std::string::npos) return "";
  return cut.substr(begin, cut.find_last_not_of(' ') - begin + 1);
}

}  // namespace

CpuIdentity read_cpu_identity() {
  CpuIdentity id;
  auto leaf0 = cpuid(0, 0);
  // The vendor text is ordered EBX, EDX, ECX, not in register order.
  append_bytes(id.vendor, leaf0.ebx);
  append_bytes(id.vendor, leaf0.edx);
  append_bytes(id.vendor, leaf0.ecx);
  const uint32_t max_leaf = leaf0.eax;
  // A leaf above max_leaf is never asked, so its fields keep their default of 0.
  if (max_leaf >= 1) {
    uint32_t eax = cpuid(1, 0).eax;
    // Worked example: EAX 0x000906EA gives base family 6, base model 0xE and extended model 9, so
    // family 6 and model 0x9E; the extended family is added only when the base family is 0xF.
    uint32_t family = (eax >> 8) & 0xF, model = (eax >> 4) & 0xF;
    if (family == 0xF) family += (eax >> 20) & 0xFF;
    if (family == 0x6 || family >= 0xF) model |= ((eax >> 16) & 0xF) << 4;
    id.family = family;
    id.model = model;
  }
  if (max_leaf >= 0xA) {
    uint32_t eax = cpuid(0xA, 0).eax;
    id.perfmon_version = eax & 0xFF;
    id.general_counters = (eax >> 8) & 0xFF;
  }
  // Leaf 0x80000000 reports the highest extended leaf; the three brand leaves give 16 bytes each,
  // 48 in all.
  if (cpuid(0x80000000, 0).eax >= 0x80000004) {
    std::string brand;
    for (uint32_t leaf = 0x80000002; leaf <= 0x80000004; ++leaf) {
      auto r = cpuid(leaf, 0);
      for (uint32_t word : {r.eax, r.ebx, r.ecx, r.edx}) append_bytes(brand, word);
    }
    id.brand = trim(brand);
  }
  return id;
}

std::string uarch_codename(uint32_t family, uint32_t model) {
  if (family != 6) return "unknown";
  struct Name {
    uint32_t model;
    const char* name;
  };
  static const Name kNames[] = {
      {0x1A, "Nehalem-EP"},     {0x1E, "Nehalem"},         {0x2E, "Nehalem-EX"},      {0x25, "Westmere"},
      {0x2C, "Westmere-EP"},    {0x2F, "Westmere-EX"},     {0x2A, "Sandy Bridge"},    {0x2D, "Sandy Bridge-EP"},
      {0x3A, "Ivy Bridge"},     {0x3E, "Ivy Bridge-EP"},   {0x3C, "Haswell"},         {0x45, "Haswell"},
      {0x46, "Haswell"},        {0x3F, "Haswell-EP"},      {0x3D, "Broadwell"},       {0x47, "Broadwell"},
      {0x4F, "Broadwell-EP"},   {0x56, "Broadwell-DE"},    {0x4E, "Skylake"},         {0x5E, "Skylake"},
      {0x55, "Skylake-SP"},     {0x8E, "Kaby Lake"},       {0x9E, "Kaby Lake"},       {0x66, "Cannon Lake"},
      {0x7D, "Ice Lake"},       {0x7E, "Ice Lake"},        {0x6A, "Ice Lake-SP"},     {0x6C, "Ice Lake-D"},
      {0x8C, "Tiger Lake"},     {0x8D, "Tiger Lake"},      {0x97, "Alder Lake"},      {0x9A, "Alder Lake"},
      {0xB7, "Raptor Lake"},    {0xBA, "Raptor Lake"},     {0x8F, "Sapphire Rapids"}, {0xCF, "Emerald Rapids"},
      {0xAD, "Granite Rapids"}, {0x57, "Knights Landing"}, {0x85, "Knights Mill"},
  };
  for (const auto& entry : kNames)
    if (entry.model == model) return entry.name;
  return "unknown";
}

}  // namespace pcm
