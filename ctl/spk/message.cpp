/*
 * Writes and reads spk MessagePack messages. Encoder appends bytes one at a time through Byte:
 * Be16, Be32 and Be64 split wider values into big-endian bytes, and Head picks the length form
 * shared by texts, maps and arrays. Reading goes through Decode, which checks the size and the
 * claimed entries before unpacking. Then either a typed Message reads its known keys from the root
 * map, or UntypedMessage keeps pointers into the decoded tree together with the handle that owns
 * it.
 */
#include "spk/message.h"

#include <msgpack.hpp>

#include <cstring>
#include <limits>

#include "msgpack_claims.h"

namespace spk {

// Most significant byte first: 0x1234 gives 0x12 then 0x34. Be32 and Be64 split by halves the same
// way.
void Encoder::Be16(std::uint16_t v) {
  Byte(static_cast<std::uint8_t>(v >> 8));
  Byte(static_cast<std::uint8_t>(v));
}
void Encoder::Be32(std::uint32_t v) {
  Be16(static_cast<std::uint16_t>(v >> 16));
  Be16(static_cast<std::uint16_t>(v));
}
void Encoder::Be64(std::uint64_t v) {
  Be32(static_cast<std::uint32_t>(v >> 32));
  Be32(static_cast<std::uint32_t>(v));
}

// Picks the smallest signed form, and a value from 0 to 127 is one byte. Example: -5 falls in the
// second branch and gives 0xe0 | 27 = 0xfb. 200 passes the first three ranges and becomes 0xd1
// 0x00 0xc8.
void Encoder::Int(std::int64_t v) {
  if (v >= 0 && v <= 127) {
    Byte(static_cast<std::uint8_t>(v));
  } else if (v >= -32 && v < 0) {
    Byte(static_cast<std::uint8_t>(0xe0 | (v + 32)));
  } else if (v >= -128 && v < -32) {
    Byte(0xd0);
    Byte(static_cast<std::uint8_t>(static_cast<std::int8_t>(v)));
  } else if (v >= -32768 && v <= 32767) {
    Byte(0xd1);
    Be16(static_cast<std::uint16_t>(static_cast<std::int16_t>(v)));
  } else if (v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max()) {
    Byte(0xd2);
    Be32(static_cast<std::uint32_t>(static_cast<std::int32_t>(v)));
  } else {
    Byte(0xd3);
    Be64(static_cast<std::uint64_t>(v));
  }
}

// Unlike Int, values above 127 take the unsigned forms: 200 gives 0xcc 0xc8.
void Encoder::Uint(std::uint64_t v) {
  if (v <= 127) {
    Byte(static_cast<std::uint8_t>(v));
  } else if (v <= 0xff) {
    Byte(0xcc);
    Byte(static_cast<std::uint8_t>(v));
  } else if (v <= 0xffff) {
    Byte(0xcd);
    Be16(static_cast<std::uint16_t>(v));
  } else if (v <= 0xffffffffu) {
    Byte(0xce);
    Be32(static_cast<std::uint32_t>(v));
  } else {
    Byte(0xcf);
    Be64(v);
  }
}

// Example from Str: a 5-byte text is below 32 and gives the single byte 0xa5. A 40-byte text gives
// 0xda followed by 0x00 0x28.
void Encoder::Head(std::size_t n, std::uint8_t fix, std::size_t fix_limit, std::uint8_t op16, std::uint8_t op32) {
  if (n < fix_limit) {
    Byte(static_cast<std::uint8_t>(fix | n));
  } else if (n <= 0xffff) {
    Byte(op16);
    Be16(static_cast<std::uint16_t>(n));
  } else {
    Byte(op32);
    Be32(static_cast<std::uint32_t>(n));
  }
}

void Encoder::Str(std::string_view s) {
  Head(s.size(), 0xa0, 32, 0xda, 0xdb);  // str8 (0xd9) is never used
  out_.append(s.data(), s.size());
}

void Encoder::Bool(bool v) { Byte(v ? 0xc3 : 0xc2); }
void Encoder::Nil() { Byte(0xc0); }

void Encoder::Float(float v) {
  std::uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  Byte(0xca);
  Be32(bits);
}

void Encoder::Double(double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  Byte(0xcb);
  Be64(bits);
}

void Encoder::MapHeader(std::uint32_t entries) { Head(entries, 0x80, 16, 0xde, 0xdf); }
void Encoder::ArrayHeader(std::uint32_t entries) { Head(entries, 0x90, 16, 0xdc, 0xdd); }

namespace {

// Text may arrive as str or bin; both are read as text.
bool TextOf(const msgpack::object& o, std::string_view* out) {
  if (o.type == msgpack::type::STR) {
    *out = std::string_view(o.via.str.ptr, o.via.str.size);
    return true;
  }
  if (o.type == msgpack::type::BIN) {
    *out = std::string_view(o.via.bin.ptr, o.via.bin.size);
    return true;
  }
  return false;
}

utils::Error WrongKind(std::string_view key, const char* want) {
  return utils::Error::Format("spk: cannot decode %.*s: not %s", static_cast<int>(key.size()), key.data(), want);
}

// Sizes far above any spk message; they only stop hostile input.
constexpr std::size_t kMaxBytes = 16u << 20;
// Arrays or maps above 65536 entries and nesting beyond 32 levels make unpack throw, and Decode's
// catch turns that into an error.
const msgpack::unpack_limit kLimits(/*array=*/65536, /*map=*/65536, /*str=*/kMaxBytes,
                                    /*bin=*/kMaxBytes, /*ext=*/kMaxBytes, /*depth=*/32);

// The checks run cheapest first: the total size, then every header's claimed entries against the
// bytes left, and only then the unpack. Only a single map that uses every byte passes.
utils::Error Decode(std::string_view bytes, msgpack::object_handle* oh) {
  if (bytes.size() > kMaxBytes) return utils::Error("spk: message too large");
  if (!wire::MsgpackClaimsFit(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()))
    return utils::Error("spk: cannot decode message: more entries claimed than bytes remain");
  try {
    std::size_t off = 0;
    *oh = msgpack::unpack(bytes.data(), bytes.size(), off, nullptr, nullptr, kLimits);
    // Trailing bytes are refused, so two concatenated messages fail instead of the second being
    // dropped silently.
    if (off != bytes.size()) return utils::Error("spk: extra bytes after message");
  } catch (const std::exception& e) {
    return utils::Error::Format("spk: cannot decode message: %s", e.what());
  }
  if (oh->get().type != msgpack::type::MAP) return utils::Error("spk: message is not a map");
  return {};
}

}  // namespace

void MessageHeader::PackHeaderFields(Encoder& out) const {
  out.Str("msgType");
  out.Int(MsgType);
  out.Str("msgName");
  out.Str(MsgName);
}

void MessageHeader::Pack(Encoder& out) const {
  out.MapHeader(kHeaderFields);
  PackHeaderFields(out);
}

// A nil value leaves the field as it was. A msgType above the int64 maximum, such as 2^63, is
// refused instead of wrapping. Unknown keys return success so a derived record can test its own
// keys afterwards.
utils::Error MessageHeader::UnpackHeaderField(std::string_view key, const msgpack::object& value) {
  if (key == "msgType") {
    if (value.type == msgpack::type::NIL) return {};
    if (value.type == msgpack::type::POSITIVE_INTEGER) {
      if (value.via.u64 > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return WrongKind(key, "a 64-bit signed integer");
      }
      MsgType = static_cast<std::int64_t>(value.via.u64);
      return {};
    }
    if (value.type == msgpack::type::NEGATIVE_INTEGER) {
      MsgType = value.via.i64;
      return {};
    }
    return WrongKind(key, "an integer");
  }
  if (key == "msgName") {
    if (value.type == msgpack::type::NIL) return {};
    std::string_view text;
    if (!TextOf(value, &text)) return WrongKind(key, "a text");
    MsgName.assign(text);
    return {};
  }
  return {};
}

utils::Error MessageHeader::Unpack(const msgpack::object& map) {
  if (map.type != msgpack::type::MAP) return utils::Error("spk: message is not a map");
  for (std::uint32_t i = 0; i < map.via.map.size; ++i) {
    const msgpack::object_kv& kv = map.via.map.ptr[i];
    std::string_view key;
    // Non-text keys are skipped. A repeated key is read again, so its last value wins.
    if (!TextOf(kv.key, &key)) continue;
    if (utils::Error err = UnpackHeaderField(key, kv.val)) return err;
  }
  return {};
}

PackResult PackMessage(const Message& value) {
  Encoder enc;
  value.Pack(enc);
  return {enc.take(), {}};
}

utils::Error UnpackMessage(std::string_view bytes, Message& target) {
  msgpack::object_handle oh;
  if (utils::Error err = Decode(bytes, &oh)) return err;
  return target.Unpack(oh.get());
}

utils::Error UnpackMessage(std::string_view bytes, UntypedMessage& target) {
  auto oh = std::make_shared<msgpack::object_handle>();
  if (utils::Error err = Decode(bytes, oh.get())) return err;
  // Cleared only once the bytes have decoded, so a decode error keeps the earlier contents.
  target.fields.clear();
  const msgpack::object& map = oh->get();
  for (std::uint32_t i = 0; i < map.via.map.size; ++i) {
    const msgpack::object_kv& kv = map.via.map.ptr[i];
    std::string_view key;
    // Unlike MessageHeader::Unpack, a non-text key fails the whole message here.
    if (!TextOf(kv.key, &key)) return utils::Error("spk: message key is not a text");
    target.fields[std::string(key)] = &kv.val;
  }
  // Handing over the handle last keeps the memory behind every stored pointer alive as long as
  // zone, or a copy of it, lives.
  target.zone = std::move(oh);
  return {};
}

}  // namespace spk
