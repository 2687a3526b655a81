/*
 * Builds a table of sample MessagePack encodings, one per named form, each made by Form from fixed
 * head bytes and a run of filler bytes; EveryMsgpackForm returns a fresh vector on each call and
 * keeps no shared state.
 */
#include "support/msgpack_forms.h"

#include <cstddef>
#include <initializer_list>

namespace testsupport {
namespace {

// Appends `body` copies of 0xdf after the head bytes, so Form("bin8", {0xc4, 0x03}, 3) gives five
// bytes, c4 03 df df df, and the length byte in the head agrees with the body argument.
MsgpackForm Form(const char* name, std::initializer_list<unsigned char> head, std::size_t body) {
  return {name, std::string(head.begin(), head.end()) + std::string(body, '\xdf')};
}

}  // namespace

// Forms whose head already holds all their contents, such as the array and map entries ending in
// 0xc0 (the nil form listed above), take a body of 0.
std::vector<MsgpackForm> EveryMsgpackForm() {
  return {
      Form("positive fixint", {0x05}, 0),
      Form("negative fixint", {0xe0}, 0),
      Form("nil", {0xc0}, 0),
      Form("false", {0xc2}, 0),
      Form("true", {0xc3}, 0),
      Form("fixstr", {0xbf}, 31),
      Form("fixarray", {0x91, 0xc0}, 0),
      Form("fixmap", {0x81, 0xc0, 0xc0}, 0),
      Form("bin8", {0xc4, 0x03}, 3),
      Form("bin16", {0xc5, 0x00, 0x03}, 3),
      Form("bin32", {0xc6, 0x00, 0x00, 0x00, 0x03}, 3),
      Form("ext8", {0xc7, 0x03, 0x01}, 3),
      Form("ext16", {0xc8, 0x00, 0x03, 0x01}, 3),
      Form("ext32", {0xc9, 0x00, 0x00, 0x00, 0x03, 0x01}, 3),
      Form("float32", {0xca}, 4),
      Form("float64", {0xcb}, 8),
      Form("uint8", {0xcc}, 1),
      Form("uint16", {0xcd}, 2),
      Form("uint32", {0xce}, 4),
      Form("uint64", {0xcf}, 8),
      Form("int8", {0xd0}, 1),
      Form("int16", {0xd1}, 2),
      Form("int32", {0xd2}, 4),
      Form("int64", {0xd3}, 8),
      Form("fixext1", {0xd4, 0x01}, 1),
      Form("fixext2", {0xd5, 0x01}, 2),
      Form("fixext4", {0xd6, 0x01}, 4),
      Form("fixext8", {0xd7, 0x01}, 8),
      Form("fixext16", {0xd8, 0x01}, 16),
      Form("str8", {0xd9, 0x03}, 3),
      Form("str16", {0xda, 0x00, 0x03}, 3),
      Form("str32", {0xdb, 0x00, 0x00, 0x00, 0x03}, 3),
      Form("array16", {0xdc, 0x00, 0x01, 0xc0}, 0),
      Form("array32", {0xdd, 0x00, 0x00, 0x00, 0x01, 0xc0}, 0),
      Form("map16", {0xde, 0x00, 0x01, 0xc0, 0xc0}, 0),
      Form("map32", {0xdf, 0x00, 0x00, 0x00, 0x01, 0xc0, 0xc0}, 0),
  };
}

}  // namespace testsupport
