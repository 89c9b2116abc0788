#pragma once
// Percent-encoding of bytes ("%2B"), shared by the asset lookup and the
// updater's URL handling.
#include <string>
#include <string_view>

namespace orvia::base {

// 0-15 for a hex digit of either case, -1 for anything else.
int hex_value(char c);

// "%XX" becomes the byte; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text);

// Appends `c` as "%XX" with upper-case hex digits.
void append_percent_encoded(std::string& out, unsigned char c);

}  // namespace orvia::base
