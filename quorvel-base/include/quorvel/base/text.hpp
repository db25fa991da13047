#pragma once
// Text helpers on UTF-8 byte strings.
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// Unicode White_Space: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000. Invalid UTF-8 bytes
// are never white space.
bool is_unicode_ws(char32_t c);
std::string_view trim_ws(std::string_view s);
std::string_view trim_ws_start(std::string_view s);
std::string_view trim_ws_end(std::string_view s);
// Pieces between runs of white space; leading/trailing white space gives no
// empty pieces, so "" and "  " give no pieces at all.
std::vector<std::string_view> split_ws(std::string_view s);

// The four XML white-space bytes: space, tab, line feed, carriage return.
bool is_xml_ws(char c);
std::string_view trim_xml_ws(std::string_view s);
std::vector<std::string_view> split_xml_ws(std::string_view s);

// ASCII-only case folding: only 'A'..'Z' change; other bytes are kept.
std::string ascii_lower(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b);

// Strict UTF-8 (no overlongs, no surrogates, nothing beyond U+10FFFF).
bool is_valid_utf8(std::string_view s);
// Every maximal subpart of an ill-formed sequence becomes one U+FFFD, as the
// Unicode standard's recommended practice (and WHATWG's decoder) defines it.
std::string lossy_utf8(std::string_view s);

// Decode one code point at the start of s. Returns the number of bytes taken
// (1..4) and sets cp; an ill-formed start returns the length of its maximal
// subpart (>= 1) and sets ok = false. An empty s gives len 0.
struct Utf8Step {
  char32_t cp;
  std::size_t len;
  bool ok;
};
Utf8Step utf8_decode(std::string_view s);
void utf8_append(std::string& out, char32_t cp);

// A quoted text literal: in double quotes; '"' and '\' get a backslash; tab,
// carriage return, line feed and NUL are \t, \r, \n, \0; other non-printable
// characters are \u{hex} (lower-case hex, no leading zeros); each byte that is
// not valid UTF-8 is \xNN (upper-case hex). Non-printable means: the C0 and C1
// controls and DEL, U+00AD, U+034F, U+061C, U+115F/U+1160, U+17B4/U+17B5,
// U+180B..U+180F, U+200B..U+200F, U+2028..U+202E, U+2060..U+206F, U+3164,
// U+FE00..U+FE0F, U+FEFF, U+FFA0, U+FFF0..U+FFFB, U+E0000..U+E0FFF,
// the noncharacters U+xFFFE/U+xFFFF and U+FDD0..U+FDEF, and the private-use
// planes 15 and 16 and U+E000..U+F8FF. Everything else, including the
// apostrophe and combining marks, is written as it is.
std::string debug_quote(std::string_view s);

}  // namespace quorvel
