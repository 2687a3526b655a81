#pragma once
// One value of every MessagePack form, as bytes, for the tests of the MessagePack decoders.
#include <string>
#include <vector>

namespace testsupport {

struct MsgpackForm {
  const char* name;  // "fixstr", "bin16", "fixext8", ...
  std::string bytes;
};

// Every form a value may take: the fixed forms, nil and the booleans, and each width of the
// integers, floats, strings, bins, exts, arrays and maps. The bodies of numbers, strings, bins
// and exts are made of 0xdf bytes (a map header claiming billions of entries if one were taken
// for a type byte); arrays and maps hold nils.
std::vector<MsgpackForm> EveryMsgpackForm();

}  // namespace testsupport
