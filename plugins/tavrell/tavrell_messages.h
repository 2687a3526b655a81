#pragma once

// The Tavrell messages between the engine side and an instrumented application: spk messages of
// the types 201 to 209. Each opens with the spk header (its constructor sets type and name) and
// prints as "{" + the header + " " and each field in order + "}". Only the metric message (209)
// is ever decoded here; the others are defined with their numbers, names and field kinds (the
// meaning of their fields is not given anywhere in this system).

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "sdk/spk_message.h"

struct tavrellStartMessage : spk::Message {
  tavrellStartMessage();
  int32_t id = 0;
  std::string name;
  std::string detail;
};

struct tavrellEndMessage : spk::Message {
  tavrellEndMessage();
  int32_t id = 0;
  std::string detail;
};

struct tavrellConfigMessage : spk::Message {
  tavrellConfigMessage();
  std::string config;
};

struct tavrellSignalMessage : spk::Message {
  tavrellSignalMessage();
  int32_t signal = 0;
  std::string detail;
};

struct tavrellSyncDoneMessage : spk::Message {
  tavrellSyncDoneMessage();
};

struct tavrellPulseMessage : spk::Message {
  tavrellPulseMessage();
  int32_t id = 0;
  std::string name;
  std::string detail;
};

struct tavrellStartAckMessage : spk::Message {
  tavrellStartAckMessage();
};

struct tavrellKnobsConfigMessage : spk::Message {
  tavrellKnobsConfigMessage();
  std::string knobs;
};

// A measured value: name is the metric type ("duration"), value the value as text.
struct tavrellMetricMessage : spk::Message {
  static constexpr int32_t kType = 209;
  tavrellMetricMessage();
  std::string name;
  std::string value;
};

std::ostream& operator<<(std::ostream& os, const tavrellStartMessage& m);
std::ostream& operator<<(std::ostream& os, const tavrellEndMessage& m);
std::ostream& operator<<(std::ostream& os, const tavrellConfigMessage& m);
std::ostream& operator<<(std::ostream& os, const tavrellSignalMessage& m);
std::ostream& operator<<(std::ostream& os, const tavrellSyncDoneMessage& m);
std::ostream& operator<<(std::ostream& os, const tavrellPulseMessage& m);
std::ostream& operator<<(std::ostream& os, const tavrellStartAckMessage& m);
std::ostream& operator<<(std::ostream& os, const tavrellKnobsConfigMessage& m);
std::ostream& operator<<(std::ostream& os, const tavrellMetricMessage& m);

// One received spk message as the Tavrell collector reads it.
struct TavrellReceived {
  bool has_type = false;                       // "msgType" was present
  spk::Message header;                         // type 0 and an empty name where the keys are absent
  std::optional<tavrellMetricMessage> metric;  // read for type 209 only
};

// Decodes the first MessagePack object of bytes (what follows it is ignored), within size
// limits (a map or array header may claim no more entries than the bytes after it can hold):
// a map with text keys, of which the first occurrence counts; "msgType" an integer in the
// signed 32-bit range; "msgName" (and for type 209 "name" and "value") a string or a bin.
// Anything else throws RuntimeException with a text that says what is wrong.
TavrellReceived decode_tavrell_message(const std::vector<uint8_t>& bytes);
