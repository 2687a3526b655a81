#pragma once
// The bound that both MessagePack decoders (the controller's spk layer, and the engine layer's
// in probe-tavrell) put on the entries map and array headers claim, before the parser sees the
// bytes. The parser reserves room for every claimed entry as soon as it reads a header, so a
// few bytes of nested headers would reserve megabytes.
#include <cstddef>
#include <cstdint>

namespace wire {

namespace msgpack_claims_detail {

// How the forms 0xc4 to 0xdf go on after their type byte: a big-endian number of `width` bytes,
// which is a body length, an element count or an entry count, and `fixed` further bytes.
enum class Counted : std::uint8_t { kBody, kElements, kEntries };
struct Form {
  std::uint8_t width;
  Counted counted;
  std::uint8_t fixed;
};
inline constexpr Form kForms[] = {
    {1, Counted::kBody, 0},     {2, Counted::kBody, 0},     {4, Counted::kBody, 0},  // bin8, bin16, bin32
    {1, Counted::kBody, 1},     {2, Counted::kBody, 1},     {4, Counted::kBody, 1},  // ext8, ext16, ext32
    {0, Counted::kBody, 4},     {0, Counted::kBody, 8},                              // float32, float64
    {0, Counted::kBody, 1},     {0, Counted::kBody, 2},     {0, Counted::kBody, 4},  // uint8, uint16, uint32
    {0, Counted::kBody, 8},     {0, Counted::kBody, 1},     {0, Counted::kBody, 2},  // uint64, int8, int16
    {0, Counted::kBody, 4},     {0, Counted::kBody, 8},                              // int32, int64
    {0, Counted::kBody, 2},     {0, Counted::kBody, 3},     {0, Counted::kBody, 5},  // fixext 1, 2, 4
    {0, Counted::kBody, 9},     {0, Counted::kBody, 17},                             // fixext 8, 16
    {1, Counted::kBody, 0},     {2, Counted::kBody, 0},     {4, Counted::kBody, 0},  // str8, str16, str32
    {2, Counted::kElements, 0}, {4, Counted::kElements, 0},                          // array16, array32
    {2, Counted::kEntries, 0},  {4, Counted::kEntries, 0},                           // map16, map32
};

}  // namespace msgpack_claims_detail

// False when a map or array header of the first object in data[0, size) claims more entries
// than the bytes after it can hold. An array element takes at least one byte and a map entry
// two, and what enclosing headers still claim counts too: all claims together never exceed the
// bytes. The walk keeps only the number of items still owed (no stack), stops at the end of the
// first object and leaves every other fault (cut short, the unused type byte 0xc1) to the
// parser, so that other input is refused exactly as the parser refuses it.
inline bool MsgpackClaimsFit(const std::uint8_t* data, std::size_t size) {
  using msgpack_claims_detail::Counted;
  std::size_t pos = 0;
  std::uint64_t owed = 1;  // the object itself
  while (owed > 0 && pos < size) {
    const std::uint8_t type = data[pos++];
    --owed;
    std::uint64_t claimed = 0;  // items the header claims (two per map entry)
    std::uint64_t body = 0;     // bytes after the type byte and the count
    if (type <= 0x7f || type >= 0xe0 || type == 0xc0 || type == 0xc2 || type == 0xc3) {
      // a fixint, nil or a boolean: the type byte is all
    } else if (type <= 0x8f) {
      claimed = 2u * (type & 0x0fu);
    } else if (type <= 0x9f) {
      claimed = type & 0x0fu;
    } else if (type <= 0xbf) {
      body = type & 0x1fu;
    } else if (type == 0xc1) {
      return true;
    } else {
      const msgpack_claims_detail::Form& form = msgpack_claims_detail::kForms[type - 0xc4];
      if (size - pos < form.width) return true;
      std::uint64_t count = 0;
      for (std::uint8_t i = 0; i < form.width; ++i) count = (count << 8) | data[pos++];
      body = form.fixed;
      if (form.counted == Counted::kBody) body += count;
      if (form.counted == Counted::kElements) claimed = count;
      if (form.counted == Counted::kEntries) claimed = 2 * count;
    }
    if (body > size - pos) return true;
    pos += body;
    owed += claimed;
    if (owed > size - pos) return false;
  }
  return true;
}

}  // namespace wire
