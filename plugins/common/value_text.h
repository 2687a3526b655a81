#pragma once

#include <string_view>

// Turns a value text obtained from a monitoring service into a number. Trailing blanks, tabs,
// form feeds, vertical tabs, newlines and carriage returns are cut (leading ones stay and are
// skipped by the conversion); the longest leading number (decimal or hexadecimal, "inf" and
// "nan" included) is taken and the rest ignored. An empty text, a text without a leading
// number and a range error (overflow or underflow) give a quiet NaN. Never throws.
double convert_value_text(std::string_view text) noexcept;
