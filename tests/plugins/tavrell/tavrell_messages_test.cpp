// The Tavrell messages: their text forms, and how received bytes decode (within limits).
#include <functional>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sdk/exceptions.h"
#include "support/malloc_meter.h"
#include "support/msgpack_forms.h"
#include "tavrell/tavrell_messages.h"
#include "tavrell_test_support.h"

namespace tavrelltest {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Packer = msgpack::packer<msgpack::sbuffer>;

template <typename M>
std::string printed(const M& message) {
  std::ostringstream os;
  os << message;
  return os.str();
}

TEST(TavrellMessages, EveryClassPrintsItsHeaderAndFields) {
  tavrellMetricMessage metric;
  metric.name = "duration";
  metric.value = "12.5";
  tavrellKnobsConfigMessage knobs;
  knobs.knobs = "a=1";
  const std::pair<std::string, std::string> cases[] = {
      {printed(tavrellStartMessage()), "{{201 TavrellStart} 0  }"},
      {printed(tavrellEndMessage()), "{{202 TavrellEnd} 0 }"},
      {printed(tavrellConfigMessage()), "{{203 TavrellConfig} }"},
      {printed(tavrellSignalMessage()), "{{204 TavrellSignal} 0 }"},
      {printed(tavrellSyncDoneMessage()), "{{205 TavrellDone}}"},
      {printed(tavrellPulseMessage()), "{{206 TavrellPulse} 0  }"},
      {printed(tavrellStartAckMessage()), "{{207 TavrellStartAck}}"},
      {printed(knobs), "{{208 TavrellKnobsConfig} a=1}"},
      {printed(metric), "{{209 TavrellMetric} duration 12.5}"},
      {printed(tavrellMetricMessage()), "{{209 TavrellMetric}  }"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

// Bytes made by the MessagePack library from a few packer calls.
spk::Bytes packed(const std::function<void(Packer&)>& write) {
  msgpack::sbuffer buffer;
  Packer packer(buffer);
  write(packer);
  return spk::Bytes(buffer.data(), buffer.data() + buffer.size());
}

void key(Packer& p, const std::string& text) { pack_text(p, text); }
void bin(Packer& p, const std::string& data) {
  p.pack_bin(static_cast<uint32_t>(data.size()));
  p.pack_bin_body(data.data(), static_cast<uint32_t>(data.size()));
}

TEST(TavrellMessages, MetricMessagesDecode) {
  struct Case {
    const char* name;
    spk::Bytes bytes;
    std::string msg_name, metric_name, value;
  };
  const Case cases[] = {
      {"usual order", bytes_of(metric_message("duration", "12.5")), "TavrellMetric", "duration", "12.5"},
      {"keys in reverse order", packed([](Packer& p) {
         p.pack_map(4);
         key(p, "value"), key(p, "3"), key(p, "name"), key(p, "duration"), key(p, "msgName"), key(p, "X");
         key(p, "msgType"), p.pack_int32(209);
       }),
       "X", "duration", "3"},
      {"bin values", packed([](Packer& p) {
         p.pack_map(3);
         key(p, "msgType"), p.pack_int32(209), key(p, "name"), bin(p, "duration"), key(p, "value"), bin(p, "75");
       }),
       "TavrellMetric", "duration", "75"},
      {"the first of a repeated key counts, further keys are ignored", packed([](Packer& p) {
         p.pack_map(6);
         key(p, "msgType"), p.pack_int32(209), key(p, "name"), key(p, "duration"), key(p, "name"), p.pack_int32(1);
         key(p, "value"), key(p, " 7 "), key(p, "extra"), p.pack_array(0), key(p, "msgType"), key(p, "x");
       }),
       "TavrellMetric", "duration", " 7 "},
      {"no value", packed([](Packer& p) {
         p.pack_map(2);
         key(p, "msgType"), p.pack_int16(209), key(p, "name"), key(p, "duration");
       }),
       "TavrellMetric", "duration", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TavrellReceived got = decode_tavrell_message(c.bytes);
    EXPECT_TRUE(got.has_type);
    EXPECT_EQ(got.header.msgType, 209);
    ASSERT_TRUE(got.metric.has_value());
    EXPECT_EQ(got.metric->msgName, c.msg_name);
    EXPECT_EQ(got.metric->name, c.metric_name);
    EXPECT_EQ(got.metric->value, c.value);
  }
}

// Every form a value may take, as the first element of an array that the message ends with,
// followed by just as many bytes as the array still claims: a reader that took any form for
// longer or shorter than it is would see more claimed than remains.
TEST(TavrellMessages, EveryValueFormIsReadWhenTheBytesJustSuffice) {
  for (const testsupport::MsgpackForm& form : testsupport::EveryMsgpackForm()) {
    SCOPED_TRACE(form.name);
    spk::Bytes bytes = packed([](Packer& p) {
      p.pack_map(4);
      key(p, "msgType"), p.pack_int32(209), key(p, "name"), key(p, "duration"), key(p, "value"), key(p, "1");
      key(p, "v"), p.pack_array(9);
    });
    bytes.insert(bytes.end(), form.bytes.begin(), form.bytes.end());
    bytes.insert(bytes.end(), 8, 0xc0);
    TavrellReceived got;
    EXPECT_NO_THROW(got = decode_tavrell_message(bytes));
    ASSERT_TRUE(got.metric.has_value());
    EXPECT_EQ(got.metric->value, "1");
  }
}

TEST(TavrellMessages, OtherMessagesDecodeTheirHeaderOnly) {
  // Bytes after the first object are ignored; the fields of other types are not read.
  spk::Bytes start = packed([](Packer& p) {
    p.pack_map(3);
    key(p, "msgType"), p.pack_int32(201), key(p, "msgName"), key(p, "TavrellStart"), key(p, "name"), p.pack_int32(5);
    p.pack_int32(99);
  });
  TavrellReceived got = decode_tavrell_message(start);
  EXPECT_TRUE(got.has_type);
  EXPECT_EQ(got.header.msgType, 201);
  EXPECT_EQ(got.header.msgName, "TavrellStart");
  EXPECT_FALSE(got.metric.has_value());

  got = decode_tavrell_message(packed([](Packer& p) {
    p.pack_map(1);
    key(p, "name"), key(p, "duration");
  }));
  EXPECT_FALSE(got.has_type) << "no msgType: not a metric message";
  EXPECT_FALSE(got.metric.has_value());
  EXPECT_EQ(got.header.msgName, "");
}

TEST(TavrellMessages, UndecodableBytesAreRefusedWithAReason) {
  struct Case {
    const char* name;
    spk::Bytes bytes;
    const char* reason;
  };
  const Case cases[] = {
      {"no bytes", {}, "no MessagePack object"},
      {"cut short", spk::Bytes{0x82, 0xa7, 'm'}, "no MessagePack object"},
      {"an array", packed([](Packer& p) { p.pack_array(0); }), "not a map"},
      {"a key that is not a string", packed([](Packer& p) { p.pack_map(1), p.pack_int32(1), p.pack_int32(1); }),
       "a key is not a string"},
      {"a bin key", packed([](Packer& p) { p.pack_map(1), bin(p, "msgType"), p.pack_int32(209); }),
       "a key is not a string"},
      {"type beyond 32 bits", packed([](Packer& p) { p.pack_map(1), key(p, "msgType"), p.pack_uint64(1ull << 31); }),
       "\"msgType\" is not an integer in the signed 32-bit range"},
      {"type below 32 bits",
       packed([](Packer& p) { p.pack_map(1), key(p, "msgType"), p.pack_int64(-(1ll << 31) - 1); }),
       "\"msgType\" is not an integer"},
      {"type as a float", packed([](Packer& p) { p.pack_map(1), key(p, "msgType"), p.pack_double(209.5); }),
       "\"msgType\" is not an integer"},
      {"type as text", packed([](Packer& p) { p.pack_map(1), key(p, "msgType"), key(p, "209"); }),
       "\"msgType\" is not an integer"},
      {"name of the header not text", packed([](Packer& p) { p.pack_map(1), key(p, "msgName"), p.pack_int32(1); }),
       "\"msgName\" is neither a string nor a bin value"},
      {"metric name not text",
       packed([](Packer& p) { p.pack_map(2), key(p, "msgType"), p.pack_int32(209), key(p, "name"), p.pack_nil(); }),
       "\"name\" is neither a string nor a bin value"},
      {"value not text", packed([](Packer& p) {
         p.pack_map(2), key(p, "msgType"), p.pack_int32(209), key(p, "value"), p.pack_double(1.5);
       }),
       "\"value\" is neither a string nor a bin value"},
      {"nested too deeply", packed([](Packer& p) {
         for (int i = 0; i < 100; ++i) p.pack_array(1);
         p.pack_nil();
       }),
       "no MessagePack object"},
      {"a map that claims too many entries", spk::Bytes{0xdf, 0x7f, 0xff, 0xff, 0xff}, "no MessagePack object"},
      {"more than 1 MiB", spk::Bytes((1u << 20) + 1, 0xc0), "more than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      decode_tavrell_message(c.bytes);
      ADD_FAILURE() << "decoded";
    } catch (const RuntimeException& e) {
      EXPECT_THAT(e.what(), StartsWith("TavrellPlugin: cannot decode message: "));
      EXPECT_THAT(e.what(), HasSubstr(c.reason));
    }
  }
}

// A map or array header is checked against the bytes after it before anything is reserved for
// its entries (an array element takes at least a byte, a map entry two), together with what the
// headers around it still claim. Before, each nested header reserved room for all it claimed:
// 16 nested maps of 4,096 entries, 49 bytes, took 4 MiB.
TEST(TavrellMessages, HeadersClaimingMoreThanTheBytesHoldAreRefusedBeforeAnyReservation) {
  auto nested_maps = [](uint8_t high, uint8_t low, int levels) {
    spk::Bytes bytes;
    for (int i = 0; i < levels; ++i) bytes.insert(bytes.end(), {0xde, high, low});
    bytes.push_back(0xc0);
    return bytes;
  };
  // {"k": ...} whose value begins with `header`, a map or array header that claims what follows it;
  // `nils` nil items follow.
  auto in_map = [](spk::Bytes header, size_t nils) {
    spk::Bytes bytes{0x81, 0xa1, 'k'};
    bytes.reserve(bytes.size() + header.size() + nils);  // g++ 12 sees a false overflow in the growing insert
    bytes.insert(bytes.end(), header.begin(), header.end());
    bytes.insert(bytes.end(), nils, 0xc0);
    return bytes;
  };
  struct Case {
    const char* name;
    spk::Bytes bytes;
    bool refused;
  };
  const Case cases[] = {
      {"40 nested maps of 65,535 entries each (121 bytes)", nested_maps(0xff, 0xff, 40), true},
      {"16 nested maps of 4,096 entries each", nested_maps(0x10, 0x00, 16), true},
      {"a map of 2 entries with 3 bytes after it", spk::Bytes{0x82, 0xa0, 0x01, 0xa0}, true},
      {"a map of 2 entries with 4 bytes after it", spk::Bytes{0x82, 0xa0, 0x01, 0xa0, 0x02}, false},
      {"a 16-bit array header of 5 elements with 4 bytes after it", in_map({0xdc, 0x00, 0x05}, 4), true},
      {"a 16-bit array header of 5 elements with 5 bytes after it", in_map({0xdc, 0x00, 0x05}, 5), false},
      {"a 32-bit array header of 5 elements with 4 bytes after it", in_map({0xdd, 0x00, 0x00, 0x00, 0x05}, 4), true},
      {"a 16-bit map header of 2 entries with 3 bytes after it", in_map({0xde, 0x00, 0x02}, 3), true},
      // The inner array fits the bytes after it alone, but not with the outer's other 9 elements.
      {"nested arrays of 10 elements with 18 bytes after them", in_map({0x9a, 0x9a}, 18), true},
      {"nested arrays of 10 elements with 19 bytes after them", in_map({0x9a, 0x9a}, 19), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::MallocMeter meter;
    std::string refusal;
    try {
      decode_tavrell_message(c.bytes);
    } catch (const RuntimeException& e) {
      refusal = e.what();
    }
    const size_t allocated = meter.bytes();
    const size_t allocations = meter.calls();
    if (!c.refused) {
      EXPECT_EQ(refusal, "");
      continue;
    }
    EXPECT_EQ(refusal,
              "TavrellPlugin: cannot decode message: no MessagePack object (more entries claimed than bytes remain)");
    // The refusal's own text and exception, nothing for the claims.
    if (testsupport::MallocMeter::available()) {
      EXPECT_LE(allocated, 1024u) << "in " << allocations << " allocations";
    }
  }
}

}  // namespace
}  // namespace tavrelltest
