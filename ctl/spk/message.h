#pragma once
// The spk wire format: MessagePack maps that open with "msgType" and "msgName".
//
// The encoder writes exactly the forms the peers expect: text only as fixstr/str16/str32
// (never str8 or bin), signed integers in the smallest signed form (a positive value above
// 127 is int16/int32/int64, never unsigned). Decoding accepts every MessagePack form.
#include <msgpack/object_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace spk {

// Appends MessagePack to a byte string in the forms above.
class Encoder {
 public:
  void Int(std::int64_t v);
  void Uint(std::uint64_t v);
  void Str(std::string_view s);
  void Bool(bool v);
  void Nil();
  void Float(float v);
  void Double(double v);
  void MapHeader(std::uint32_t entries);
  void ArrayHeader(std::uint32_t entries);

  const std::string& bytes() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void Byte(std::uint8_t b) { out_.push_back(static_cast<char>(b)); }
  void Be16(std::uint16_t v);
  void Be32(std::uint32_t v);
  void Be64(std::uint64_t v);
  // A length or count: in the fix form (`fix` | n) below `fix_limit`, else after the 16-bit or
  // the 32-bit form's byte.
  void Head(std::size_t n, std::uint8_t fix, std::size_t fix_limit, std::uint8_t op16, std::uint8_t op32);
  std::string out_;
};

// A message record of the spk layer.
class Message {
 public:
  virtual ~Message() = default;
  // Writes the whole record as one map: the header's fields first, then the body's, every
  // field also when it holds its zero value.
  virtual void Pack(Encoder& out) const = 0;
  // Reads the fields it knows from a decoded map (other keys are ignored). A value of the
  // wrong kind is an error.
  virtual utils::Error Unpack(const msgpack::object& map) = 0;
};

// "msgType" and "msgName". A message with a body derives from it, writes
// kHeaderFields + its own count as the map size, PackHeaderFields first, then its fields.
struct MessageHeader : Message {
  std::int64_t MsgType = 0;
  std::string MsgName;

  MessageHeader() = default;
  MessageHeader(std::int64_t type, std::string name) : MsgType(type), MsgName(std::move(name)) {}

  void Pack(Encoder& out) const override;
  utils::Error Unpack(const msgpack::object& map) override;

 protected:
  static constexpr std::uint32_t kHeaderFields = 2;
  void PackHeaderFields(Encoder& out) const;
  // Reads the value when `key` names a header field; other keys are left to the caller.
  utils::Error UnpackHeaderField(std::string_view key, const msgpack::object& value);
};

// Sent periodically on "SystemLive" by a running program.
struct LiveMessage : MessageHeader {
  static constexpr std::int64_t kType = 2;
  LiveMessage() : MessageHeader(kType, "Live Notification") {}
};

// Asks the NATS server side to stop its server; sent on "SystemExit".
struct ExitMessage : MessageHeader {
  static constexpr std::int64_t kType = 1;
  ExitMessage() : MessageHeader(kType, "Exit Message") {}
};

// A decoded map whose record type is not known: text keys to values. The values point into
// memory that `zone` owns.
struct UntypedMessage {
  std::shared_ptr<void> zone;
  std::map<std::string, const msgpack::object*> fields;
};

struct PackResult {
  std::string bytes;
  utils::Error err;
};
PackResult PackMessage(const Message& value);

// Decoding is bounded (sizes, nesting, and entries claimed by map and array headers against the
// bytes that remain) so that bytes from the network cannot exhaust memory.
utils::Error UnpackMessage(std::string_view bytes, Message& target);
utils::Error UnpackMessage(std::string_view bytes, UntypedMessage& target);

}  // namespace spk
