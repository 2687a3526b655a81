#pragma once

#include <string>
#include <string_view>

// Makes outside bytes safe to show in one log line: \n \r \t and the backslash as their
// two-character escapes, other control bytes (below 0x20, and 0x7f) as \xhh; with
// `quote_marks` a double quote becomes \" too. Everything else is kept as it is.
std::string escape_controls(std::string_view text, bool quote_marks = false);
