/*
 * Sets the headers of the Tavrell message types, prints them, and decodes received MessagePack
 * bytes into a TavrellReceived. Decoding first bounds the input by size and by
 * wire::MsgpackClaimsFit. It then unpacks one object into a per-thread zone under kLimits and
 * scans the map for msgType, msgName, name and value. The header is filled from what is present;
 * only a msgType equal to tavrellMetricMessage::kType also builds the metric. Every failure throws
 * RuntimeException through fail().
 */
#include "tavrell/tavrell_messages.h"

#include <limits>
#include <string_view>

#include <msgpack.hpp>

#include "msgpack_claims.h"
#include "sdk/engine.h"

namespace {

// A metric message is a few dozen bytes; these bounds only stop hostile or broken input.
constexpr size_t kMaxMessageBytes = size_t{1} << 20;
// An array or map of more than 4096 entries, or nesting deeper than 16 levels, makes unpack throw,
// which decode turns into a failure.
const msgpack::unpack_limit kLimits(/*array=*/4096, /*map=*/4096, /*str=*/kMaxMessageBytes,
                                    /*bin=*/kMaxMessageBytes, /*ext=*/kMaxMessageBytes, /*depth=*/16);

// Being noreturn lets text_of and type_of end on a call to fail without a return statement.
[[noreturn]] void fail(const std::string& why) {
  throw RuntimeException("TavrellPlugin: cannot decode message: " + why);
}

// A string or bin value as text.
std::string text_of(const msgpack::object& value, std::string_view key) {
  // A bin value is accepted as well as a string; both are copied as raw bytes with no check of
  // their encoding.
  if (value.type == msgpack::type::STR) return std::string(value.via.str.ptr, value.via.str.size);
  if (value.type == msgpack::type::BIN) return std::string(value.via.bin.ptr, value.via.bin.size);
  fail("\"" + std::string(key) + "\" is neither a string nor a bin value");
}

int32_t type_of(const msgpack::object& value) {
  // Positive integers arrive as u64 and negative ones as i64, each checked against int32_t:
  // 2147483648 fails while -2147483648 passes.
  if (value.type == msgpack::type::POSITIVE_INTEGER &&
      value.via.u64 <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
    return static_cast<int32_t>(value.via.u64);
  }
  if (value.type == msgpack::type::NEGATIVE_INTEGER && value.via.i64 >= std::numeric_limits<int32_t>::min()) {
    return static_cast<int32_t>(value.via.i64);
  }
  fail("\"msgType\" is not an integer in the signed 32-bit range");
}

// "{" + header + " field" ... + "}".
template <typename... Fields>
std::ostream& print(std::ostream& os, const spk::Message& header, const Fields&... values) {
  // The header prints through its own operator<<, and each field follows after one space, for
  // example {header name value} for a metric.
  os << "{" << header;
  ((os << " " << values), ...);
  return os << "}";
}

void set_header(spk::Message& m, int32_t type, const char* name) {
  m.msgType = type;
  m.msgName = name;
}

}  // namespace

// Each constructor fixes the header's type code and name; the metric uses the constant kType,
// which decode compares against.
tavrellStartMessage::tavrellStartMessage() { set_header(*this, 201, "TavrellStart"); }
tavrellEndMessage::tavrellEndMessage() { set_header(*this, 202, "TavrellEnd"); }
tavrellConfigMessage::tavrellConfigMessage() { set_header(*this, 203, "TavrellConfig"); }
tavrellSignalMessage::tavrellSignalMessage() { set_header(*this, 204, "TavrellSignal"); }
tavrellSyncDoneMessage::tavrellSyncDoneMessage() { set_header(*this, 205, "TavrellDone"); }
tavrellPulseMessage::tavrellPulseMessage() { set_header(*this, 206, "TavrellPulse"); }
tavrellStartAckMessage::tavrellStartAckMessage() { set_header(*this, 207, "TavrellStartAck"); }
tavrellKnobsConfigMessage::tavrellKnobsConfigMessage() { set_header(*this, 208, "TavrellKnobsConfig"); }
tavrellMetricMessage::tavrellMetricMessage() { set_header(*this, kType, "TavrellMetric"); }

std::ostream& operator<<(std::ostream& os, const tavrellStartMessage& m) {
  return print(os, m, m.id, m.name, m.detail);
}
std::ostream& operator<<(std::ostream& os, const tavrellEndMessage& m) { return print(os, m, m.id, m.detail); }
std::ostream& operator<<(std::ostream& os, const tavrellConfigMessage& m) { return print(os, m, m.config); }
std::ostream& operator<<(std::ostream& os, const tavrellSignalMessage& m) { return print(os, m, m.signal, m.detail); }
std::ostream& operator<<(std::ostream& os, const tavrellSyncDoneMessage& m) { return print(os, m); }
std::ostream& operator<<(std::ostream& os, const tavrellPulseMessage& m) {
  return print(os, m, m.id, m.name, m.detail);
}
std::ostream& operator<<(std::ostream& os, const tavrellStartAckMessage& m) { return print(os, m); }
std::ostream& operator<<(std::ostream& os, const tavrellKnobsConfigMessage& m) { return print(os, m, m.knobs); }
std::ostream& operator<<(std::ostream& os, const tavrellMetricMessage& m) { return print(os, m, m.name, m.value); }

TavrellReceived decode_tavrell_message(const std::vector<uint8_t>& bytes) {
  // The size check runs before any parsing, so oversized input is rejected without being read.
  if (bytes.size() > kMaxMessageBytes) fail("more than " + std::to_string(kMaxMessageBytes) + " bytes");
  if (!wire::MsgpackClaimsFit(bytes.data(), bytes.size()))
    fail("no MessagePack object (more entries claimed than bytes remain)");
  // One zone per thread, emptied for each message: a metric message needs a few bytes of it,
  // and a new zone per message would cost an allocation of a whole chunk.
  thread_local msgpack::zone zone;
  // clear() frees what the previous message used on this thread, which is why every string is
  // copied out into the result before returning.
  zone.clear();
  msgpack::object map;
  try {
    size_t offset = 0;
    // offset is local and not checked afterwards, so any bytes after the first object are ignored.
    map = msgpack::unpack(zone, reinterpret_cast<const char*>(bytes.data()), bytes.size(), offset, nullptr, nullptr,
                          kLimits);
  } catch (const std::exception& e) {
    // Parse errors and limit violations from msgpack-c are rethrown as the same RuntimeException
    // as every other failure.
    fail(std::string("no MessagePack object (") + e.what() + ")");
  }
  if (map.type != msgpack::type::MAP) fail("not a map");

  // The keys this reader knows, each at its first occurrence.
  const msgpack::object* type = nullptr;
  const msgpack::object* name = nullptr;
  const msgpack::object* metric_name = nullptr;
  const msgpack::object* metric_value = nullptr;
  for (uint32_t i = 0; i < map.via.map.size; ++i) {
    const msgpack::object_kv& entry = map.via.map.ptr[i];
    // A key that is not a string fails the whole message, even where this reader would have
    // skipped that key.
    if (entry.key.type != msgpack::type::STR) fail("a key is not a string");
    const std::string_view key(entry.key.via.str.ptr, entry.key.via.str.size);
    const msgpack::object** slot = key == "msgType"   ? &type
                                   : key == "msgName" ? &name
                                   : key == "name"    ? &metric_name
                                   : key == "value"   ? &metric_value
                                                      : nullptr;
    // Only the first occurrence of a known key counts; later duplicates and unknown keys are
    // skipped.
    if (slot != nullptr && *slot == nullptr) *slot = &entry.val;
  }

  TavrellReceived received;
  // A missing msgType leaves has_type false instead of failing.
  if (type != nullptr) {
    received.has_type = true;
    received.header.msgType = type_of(*type);
  }
  if (name != nullptr) received.header.msgName = text_of(*name, "msgName");
  // Only a message typed as a metric reads name and value; for other types those keys are located
  // but never checked.
  if (received.has_type && received.header.msgType == tavrellMetricMessage::kType) {
    tavrellMetricMessage metric;
    // The metric keeps its constructor's msgName unless the message carried its own.
    if (name != nullptr) metric.msgName = received.header.msgName;
    if (metric_name != nullptr) metric.name = text_of(*metric_name, "name");
    if (metric_value != nullptr) metric.value = text_of(*metric_value, "value");
    received.metric = std::move(metric);
  }
  return received;
}
