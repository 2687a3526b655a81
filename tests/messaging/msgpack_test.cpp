// The spk MessagePack encoder's exact forms, and decoding of every form a peer may write.
#include <gtest/gtest.h>
#include <msgpack.hpp>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include "spk/message.h"
#include "support/malloc_meter.h"
#include "support/msgpack_forms.h"

namespace {

// Builds a string from byte values written as ints, each cast to char, so cases can list bytes
// from 0x80 to 0xff without escapes.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// Lowercase hex with a space after each byte, e.g. bytes 0x01 0xab become "01 ab ", so a failed
// comparison prints readable byte lists.
std::string Hex(const std::string& s) {
  static const char* const d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
    out += ' ';
  }
  return out;
}

struct IntCase {
  std::int64_t value;
  std::string bytes;
};

// Int keeps to signed forms: fixint covers -32..127, and anything else takes the smallest of int8,
// int16, int32 or int64 that holds the value. For example, 128 exceeds int8's 127 and becomes
// int16 d1 00 80, while -33 fits int8 and becomes d0 df; uint8 (cc) is never written.
TEST(SpkEncoder, SignedIntegersUseTheSmallestSignedForm) {
  const std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const IntCase cases[] = {
      {0, Bytes({0x00})},
      {127, Bytes({0x7f})},
      {128, Bytes({0xd1, 0x00, 0x80})},
      {209, Bytes({0xd1, 0x00, 0xd1})},
      {255, Bytes({0xd1, 0x00, 0xff})},
      {256, Bytes({0xd1, 0x01, 0x00})},
      {-1, Bytes({0xff})},
      {-32, Bytes({0xe0})},
      {-33, Bytes({0xd0, 0xdf})},
      {-128, Bytes({0xd0, 0x80})},
      {-129, Bytes({0xd1, 0xff, 0x7f})},
      {32767, Bytes({0xd1, 0x7f, 0xff})},
      {32768, Bytes({0xd2, 0x00, 0x00, 0x80, 0x00})},
      {-32768, Bytes({0xd1, 0x80, 0x00})},
      {-32769, Bytes({0xd2, 0xff, 0xff, 0x7f, 0xff})},
      {2147483647, Bytes({0xd2, 0x7f, 0xff, 0xff, 0xff})},
      {2147483648, Bytes({0xd3, 0, 0, 0, 0, 0x80, 0, 0, 0})},
      {-2147483648LL, Bytes({0xd2, 0x80, 0x00, 0x00, 0x00})},
      {-2147483649LL, Bytes({0xd3, 0xff, 0xff, 0xff, 0xff, 0x7f, 0xff, 0xff, 0xff})},
      {kMax, Bytes({0xd3, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})},
      {kMin, Bytes({0xd3, 0x80, 0, 0, 0, 0, 0, 0, 0})},
  };
  for (const IntCase& c : cases) {
    spk::Encoder e;
    e.Int(c.value);
    // Comparing hex strings makes a failure show the bytes; the value itself is streamed to
    // identify the case.
    EXPECT_EQ(Hex(e.bytes()), Hex(c.bytes)) << c.value;
    // Any MessagePack reader gets the same value back.
    msgpack::object_handle oh = msgpack::unpack(e.bytes().data(), e.bytes().size());
    EXPECT_EQ(oh.get().as<std::int64_t>(), c.value);
  }
}

// Str writes fixstr up to 31 bytes, then str16 (da) up to 65535, then str32 (db). For example, 32
// bytes give da 00 20, never the str8 form d9 20.
TEST(SpkEncoder, TextNeverUsesStr8OrBin) {
  const std::pair<std::size_t, std::string> cases[] = {
      {0, Bytes({0xa0})},
      {31, Bytes({0xbf})},
      {32, Bytes({0xda, 0x00, 0x20})},
      {255, Bytes({0xda, 0x00, 0xff})},
      {256, Bytes({0xda, 0x01, 0x00})},
      {65535, Bytes({0xda, 0xff, 0xff})},
      {65536, Bytes({0xdb, 0x00, 0x01, 0x00, 0x00})},
  };
  for (const auto& [len, head] : cases) {
    const std::string text(len, 'x');
    spk::Encoder e;
    e.Str(text);
    // Checking the size first keeps the substr comparisons below from reporting a misleading
    // difference.
    ASSERT_EQ(e.bytes().size(), head.size() + len) << len;
    EXPECT_EQ(Hex(e.bytes().substr(0, head.size())), Hex(head)) << len;
    EXPECT_EQ(e.bytes().substr(head.size()), text);
    msgpack::object_handle oh = msgpack::unpack(e.bytes().data(), e.bytes().size());
    // The library must see a str, not bin, so peers get text.
    EXPECT_EQ(oh.get().type, msgpack::type::STR);
    EXPECT_EQ(oh.get().as<std::string>(), text);
  }
}

// One encoder call and the exact bytes it must write.
struct FormCase {
  std::string what;
  std::function<void(spk::Encoder&)> write;
  std::string bytes;
};

// Each helper captures its value by copy, so the lambda outlives the call that made it; the label
// names the failing case.
FormCase UintCase(std::uint64_t v, std::string bytes) {
  return {"uint " + std::to_string(v), [v](spk::Encoder& e) { e.Uint(v); }, std::move(bytes)};
}
FormCase MapCase(std::uint32_t n, std::string bytes) {
  return {"map " + std::to_string(n), [n](spk::Encoder& e) { e.MapHeader(n); }, std::move(bytes)};
}
FormCase ArrayCase(std::uint32_t n, std::string bytes) {
  return {"array " + std::to_string(n), [n](spk::Encoder& e) { e.ArrayHeader(n); }, std::move(bytes)};
}

// Uint uses unsigned forms (128 is uint8 cc 80, 65536 is uint32). Map and array headers are fix up
// to 15, 16-bit up to 65535 and 32-bit beyond. Float and Double write big-endian IEEE 754, e.g.
// 1.5f is 3f c0 00 00.
TEST(SpkEncoder, UnsignedIntegersContainersAndScalars) {
  const FormCase cases[] = {
      UintCase(127, Bytes({0x7f})),
      UintCase(128, Bytes({0xcc, 0x80})),
      UintCase(255, Bytes({0xcc, 0xff})),
      UintCase(256, Bytes({0xcd, 0x01, 0x00})),
      UintCase(65535, Bytes({0xcd, 0xff, 0xff})),
      UintCase(65536, Bytes({0xce, 0x00, 0x01, 0x00, 0x00})),
      UintCase(4294967295u, Bytes({0xce, 0xff, 0xff, 0xff, 0xff})),
      UintCase(4294967296u, Bytes({0xcf, 0, 0, 0, 1, 0, 0, 0, 0})),
      MapCase(0, Bytes({0x80})),
      MapCase(15, Bytes({0x8f})),
      MapCase(16, Bytes({0xde, 0x00, 0x10})),
      MapCase(65535, Bytes({0xde, 0xff, 0xff})),
      MapCase(65536, Bytes({0xdf, 0x00, 0x01, 0x00, 0x00})),
      ArrayCase(15, Bytes({0x9f})),
      ArrayCase(16, Bytes({0xdc, 0x00, 0x10})),
      ArrayCase(65536, Bytes({0xdd, 0x00, 0x01, 0x00, 0x00})),
      {"false", [](spk::Encoder& e) { e.Bool(false); }, Bytes({0xc2})},
      {"true", [](spk::Encoder& e) { e.Bool(true); }, Bytes({0xc3})},
      {"nil", [](spk::Encoder& e) { e.Nil(); }, Bytes({0xc0})},
      {"float 1.5", [](spk::Encoder& e) { e.Float(1.5f); }, Bytes({0xca, 0x3f, 0xc0, 0x00, 0x00})},
      {"double -2", [](spk::Encoder& e) { e.Double(-2.0); },
       Bytes({0xcb, 0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00})},
  };
  for (const FormCase& c : cases) {
    spk::Encoder e;
    c.write(e);
    EXPECT_EQ(Hex(e.bytes()), Hex(c.bytes)) << c.what;
  }
}

TEST(SpkMessages, LivenessAndExitMessagesAreExactBytes) {
  // The Live message is a two-entry fixmap: "msgType" then 2, and "msgName" then a 17-byte fixstr,
  // so 1 + 8 + 1 + 8 + 1 + 17 = 36 bytes.
  const spk::PackResult live = spk::PackMessage(spk::LiveMessage());
  ASSERT_FALSE(live.err);
  EXPECT_EQ(live.bytes, std::string("\x82\xa7msgType\x02\xa7msgName\xb1Live Notification"));
  EXPECT_EQ(live.bytes.size(), 36u);

  // "Exit Message" has 12 characters, so 1 + 8 + 1 + 8 + 1 + 12 = 31 bytes.
  const spk::PackResult exit = spk::PackMessage(spk::ExitMessage());
  ASSERT_FALSE(exit.err);
  EXPECT_EQ(exit.bytes, std::string("\x82\xa7msgType\x01\xa7msgName\xac"
                                    "Exit Message"));
  EXPECT_EQ(exit.bytes.size(), 31u);
}

TEST(SpkMessages, HeaderFieldsAreWrittenEvenWhenZero) {
  // The explicit length 19 (1 + 8 + 1 + 8 + 1) is needed because the embedded \x00 would end a
  // plain C-string; type 209 takes int16, which makes 22 bytes.
  EXPECT_EQ(spk::PackMessage(spk::MessageHeader()).bytes, std::string("\x82\xa7msgType\x00\xa7msgName\xa0", 19));
  EXPECT_EQ(spk::PackMessage(spk::MessageHeader(209, "x")).bytes,
            std::string("\x82\xa7msgType\xd1\x00\xd1\xa7msgName\xa1x", 22));
}

// A record with a body: the header's fields first, in the same map.
struct ValueMessage : spk::MessageHeader {
  std::string name;
  std::string value;
  // The map header counts the header's kHeaderFields plus this record's two entries, and
  // PackHeaderFields writes msgType and msgName first, so everything is one map (0x84 for four
  // entries).
  void Pack(spk::Encoder& out) const override {
    out.MapHeader(kHeaderFields + 2);
    PackHeaderFields(out);
    out.Str("name");
    out.Str(name);
    out.Str("value");
    out.Str(value);
  }
};

TEST(SpkMessages, BodyFollowsTheHeaderInOneMap) {
  ValueMessage m;
  m.MsgType = 209;
  m.MsgName = "v";
  m.name = "n";
  m.value = "1.5";
  // 1 + (8 + 3) + (8 + 2) + (5 + 2) + (6 + 4) = 39 bytes; "1.5" is split off because 1 is a hex
  // digit.
  EXPECT_EQ(spk::PackMessage(m).bytes,
            std::string("\x84\xa7msgType\xd1\x00\xd1\xa7msgName\xa1v\xa4name\xa1n\xa5value\xa3"
                        "1.5",
                        39));
}

// The decoder must take any integer or string form a peer uses, keys in any order and unknown
// keys, which are skipped. A nil name leaves the field as it was.
TEST(SpkMessages, UnpackAcceptsEveryFormPeersWrite) {
  struct Case {
    const char* what;
    std::string bytes;
    std::int64_t type;
    std::string name;
  };
  const Case cases[] = {
      {"own encoding", spk::PackMessage(spk::LiveMessage()).bytes, 2, "Live Notification"},
      {"uint8 type, str8 name",
       Bytes({0x82, 0xa7}) + "msgType" + Bytes({0xcc, 0xd1, 0xa7}) + "msgName" + Bytes({0xd9, 0x01}) + "x", 209, "x"},
      {"bin name, keys reversed",
       Bytes({0x82, 0xa7}) + "msgName" + Bytes({0xc4, 0x02}) + "ab" + Bytes({0xa7}) + "msgType" +
           Bytes({0xd3, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe}),
       -2, "ab"},
      {"extra keys and nil",
       Bytes({0x83, 0xa3}) + "foo" + Bytes({0x90, 0xa7}) + "msgType" + Bytes({0x05, 0xa7}) + "msgName" + Bytes({0xc0}),
       5, "keep"},
  };
  for (const Case& c : cases) {
    spk::MessageHeader h;
    // The preset "keep" shows that a nil name does not overwrite the field.
    h.MsgName = "keep";
    utils::Error err = spk::UnpackMessage(c.bytes, h);
    ASSERT_FALSE(err) << c.what << ": " << err.text();
    EXPECT_EQ(h.MsgType, c.type) << c.what;
    EXPECT_EQ(h.MsgName, c.name) << c.what;
  }
}

// Every form a value may take, as the first element of an array that the message ends with,
// followed by just as many bytes as the array still claims: a reader that took any form for
// longer or shorter than it is would see more claimed than remains.
TEST(SpkMessages, UnpackAcceptsEveryValueFormWhenTheBytesJustSuffice) {
  // The value is the first of nine elements (0x99), and eight nils follow it, exactly filling what
  // the array still claims.
  for (const testsupport::MsgpackForm& form : testsupport::EveryMsgpackForm()) {
    // {"msgType": 1, "msgName": "x", "v": [value, nil x 8]}
    const std::string bytes = Bytes({0x83, 0xa7}) + "msgType" + Bytes({0x01, 0xa7}) + "msgName" + Bytes({0xa1}) + "x" +
                              Bytes({0xa1}) + "v" + Bytes({0x99}) + form.bytes + std::string(8, '\xc0');
    spk::MessageHeader h;
    const utils::Error err = spk::UnpackMessage(bytes, h);
    ASSERT_FALSE(err) << form.name << ": " << err.text();
    EXPECT_EQ(h.MsgType, 1) << form.name;
    EXPECT_EQ(h.MsgName, "x") << form.name;
  }
}

TEST(SpkMessages, UnpackRefusesWhatIsNotAMessage) {
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"not a map", Bytes({0x92, 0x01, 0x02})},
      {"truncated", spk::PackMessage(spk::LiveMessage()).bytes.substr(0, 20)},
      {"trailing bytes", spk::PackMessage(spk::LiveMessage()).bytes + "x"},
      {"text type", Bytes({0x81, 0xa7}) + "msgType" + Bytes({0xa1}) + "1"},
      {"integer name", Bytes({0x81, 0xa7}) + "msgName" + Bytes({0x01})},
      {"type beyond int64",
       Bytes({0x81, 0xa7}) + "msgType" + Bytes({0xcf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})},
      {"huge declared map", Bytes({0xdf, 0xff, 0xff, 0xff, 0xff})},
      {"deep nesting", std::string(200, '\x91') + Bytes({0x00})},
  };
  // Each case must return an error: nothing at all, an array instead of a map, 20 of the 36 bytes,
  // one extra byte, a text type, an integer name, a type beyond int64, a map claiming 2^32-1
  // entries with nothing after it, and 200 nested one-element arrays.
  for (const auto& [what, bytes] : cases) {
    spk::MessageHeader h;
    EXPECT_TRUE(spk::UnpackMessage(bytes, h)) << what;
  }
}

// A map or array header is checked against the bytes after it before anything is reserved for
// its entries (an array element takes at least a byte, a map entry two), together with what the
// headers around it still claim. Before, each nested header reserved room for all it claimed:
// the 121-byte message took 128 MiB.
TEST(SpkMessages, HeadersClaimingMoreThanTheMessageHoldsAreRefusedBeforeAnyReservation) {
  auto repeat = [](const std::string& bytes, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += bytes;
    return out;
  };
  const std::string nils = std::string(18, '\xc0');
  struct Case {
    const char* what;
    std::string bytes;
    bool refused;
  };
  // Worked bounds: a map of 2 entries needs at least 4 bytes, so 3 are refused and 4 accepted; an
  // array of 5 needs 5. For the nested arrays, the inner 10 elements plus the outer's other 9 need
  // 19 bytes, so 18 are refused.
  const Case cases[] = {
      {"40 nested maps of 65,535 entries each (121 bytes)", repeat(Bytes({0xde, 0xff, 0xff}), 40) + Bytes({0xc0}),
       true},
      {"16 nested maps of 4,096 entries each", repeat(Bytes({0xde, 0x10, 0x00}), 16) + Bytes({0xc0}), true},
      {"a map of 2 entries with 3 bytes after it", Bytes({0x82, 0x01, 0x02, 0x03}), true},
      {"a map of 2 entries with 4 bytes after it", Bytes({0x82, 0x01, 0x02, 0x03, 0x04}), false},
      {"a 16-bit array header of 5 elements with 4 bytes after it",
       Bytes({0x81, 0xa1, 'k', 0xdc, 0x00, 0x05}) + nils.substr(0, 4), true},
      {"a 16-bit array header of 5 elements with 5 bytes after it",
       Bytes({0x81, 0xa1, 'k', 0xdc, 0x00, 0x05}) + nils.substr(0, 5), false},
      {"a 32-bit array header of 5 elements with 4 bytes after it",
       Bytes({0x81, 0xa1, 'k', 0xdd, 0x00, 0x00, 0x00, 0x05}) + nils.substr(0, 4), true},
      {"a 16-bit map header of 2 entries with 3 bytes after it",
       Bytes({0x81, 0xa1, 'k', 0xde, 0x00, 0x02}) + nils.substr(0, 3), true},
      // The inner array fits the bytes after it alone, but not with the outer's other 9 elements.
      {"nested arrays of 10 elements with 18 bytes after them", Bytes({0x81, 0xa1, 'k', 0x9a, 0x9a}) + nils, true},
      {"nested arrays of 10 elements with 19 bytes after them",
       Bytes({0x81, 0xa1, 'k', 0x9a, 0x9a}) + nils + Bytes({0xc0}), false},
      {"a 32-bit map header of 2^32-1 entries", Bytes({0xdf, 0xff, 0xff, 0xff, 0xff}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    spk::MessageHeader h;
    // The meter counts only what is allocated while unpacking; its readings are taken before any
    // gtest check can allocate.
    testsupport::MallocMeter meter;
    const utils::Error err = spk::UnpackMessage(c.bytes, h);
    const size_t allocated = meter.bytes();
    const size_t allocations = meter.calls();
    if (!c.refused) {
      EXPECT_FALSE(err) << err.text();
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), "spk: cannot decode message: more entries claimed than bytes remain");
    // The refusal's own text, nothing for the claims.
    if (testsupport::MallocMeter::available()) {
      EXPECT_LE(allocated, 1024u) << "in " << allocations << " allocations";
    }
  }
}

// UntypedMessage keeps every key as a field of msgpack objects; the Exit message has exactly the
// two header keys.
TEST(SpkMessages, UntypedTargetGetsTextKeyedFields) {
  spk::UntypedMessage m;
  ASSERT_FALSE(spk::UnpackMessage(spk::PackMessage(spk::ExitMessage()).bytes, m));
  ASSERT_EQ(m.fields.size(), 2u);
  EXPECT_EQ(m.fields.at("msgType")->as<int>(), 1);
  EXPECT_EQ(m.fields.at("msgName")->as<std::string>(), "Exit Message");
}

}  // namespace
