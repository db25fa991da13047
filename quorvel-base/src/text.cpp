/*
 * Decodes and encodes UTF-8, trims and splits on Unicode or XML white space, folds ASCII case,
 * validates and repairs byte strings, and quotes them for debugging. Every UTF-8-aware loop walks
 * its input with utf8_decode. That function returns a length of at least one for non-empty input,
 * so the loops always advance, even over malformed bytes. Invalid steps never count as white
 * space. The trim and split results are views into the argument.
 */
#include "quorvel/base/text.hpp"

#include <cstdint>

namespace quorvel {

namespace {
unsigned char byte_at(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }
bool is_cont(unsigned char b) { return b >= 0x80 && b <= 0xBF; }
}  // namespace

Utf8Step utf8_decode(std::string_view s) {
  // Empty input gives length 0; callers only decode while bytes remain.
  if (s.empty()) return {0, 0, false};
  const unsigned char b0 = byte_at(s, 0);
  if (b0 < 0x80) return {b0, 1, true};
  // Lead byte: total length and the allowed range of the second byte.
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    // Requiring a second byte of at least A0 after E0, or 90 after F0, rejects values that a
    // shorter form could encode.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing beyond U+10FFFF
  } else {
    // Stray continuation bytes, C0, C1 and F5 to FF are rejected as one-byte errors.
    return {0, 1, false};
  }
  // Keeps the payload bits of the lead byte; for example, C3 A9 gives 0x03 and then (0x03 << 6) |
  // 0x29 = 0xE9.
  char32_t cp = b0 & (need == 2 ? 0x1F : need == 3 ? 0x0F : 0x07);
  for (std::size_t i = 1; i < need; ++i) {
    // On a missing or bad byte, the length covers only the bytes already accepted, so the
    // offending byte starts the next step: E2 41 gives length 1, and 41 then decodes as 'A'.
    if (i >= s.size()) return {0, i, false};
    const unsigned char b = byte_at(s, i);
    const bool in_range = i == 1 ? (b >= lo && b <= hi) : is_cont(b);
    if (!in_range) return {0, i, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need, true};
}

void utf8_append(std::string& out, char32_t cp) {
  // The encoded length follows the thresholds 0x80, 0x800 and 0x10000; for example, U+00E9 becomes
  // C3 A9.
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Matches exactly the code points with the Unicode White_Space property.
bool is_unicode_ws(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {
// Length of the white-space character at the start of s, or 0.
std::size_t ws_len(std::string_view s) {
  const Utf8Step st = utf8_decode(s);
  return st.ok && is_unicode_ws(st.cp) ? st.len : 0;
}
}  // namespace

std::string_view trim_ws_start(std::string_view s) {
  while (!s.empty()) {
    const std::size_t n = ws_len(s);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  return s;
}

std::string_view trim_ws_end(std::string_view s) {
  std::size_t keep = 0;  // end of the last character that is not white space
  std::size_t i = 0;
  // The loop decodes forward from the start, and keep moves past every step that is not white
  // space, invalid bytes included.
  while (i < s.size()) {
    const Utf8Step st = utf8_decode(s.substr(i));
    i += st.len;
    if (!(st.ok && is_unicode_ws(st.cp))) keep = i;
  }
  return s.substr(0, keep);
}

std::string_view trim_ws(std::string_view s) { return trim_ws_end(trim_ws_start(s)); }

std::vector<std::string_view> split_ws(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = 0;
  bool in_piece = false;
  while (i < s.size()) {
    const Utf8Step st = utf8_decode(s.substr(i));
    const bool ws = st.ok && is_unicode_ws(st.cp);
    // A piece ends at the first white-space character after it, runs of white space produce no
    // empty pieces, and invalid bytes stay inside pieces.
    if (ws && in_piece) {
      out.push_back(s.substr(start, i - start));
      in_piece = false;
    } else if (!ws && !in_piece) {
      start = i;
      in_piece = true;
    }
    i += st.len;
  }
  if (in_piece) out.push_back(s.substr(start));
  return out;
}

// These are only the four XML white-space characters; other Unicode spaces are left untouched by
// the XML helpers.
bool is_xml_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim_xml_ws(std::string_view s) {
  while (!s.empty() && is_xml_ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_xml_ws(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> split_xml_ws(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_xml_ws(s[i])) ++i;
    const std::size_t start = i;
    while (i < s.size() && !is_xml_ws(s[i])) ++i;
    // Skips the empty match left when trailing white space ends the string.
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Only A to Z are folded; all other bytes, including those of multi-byte characters, must
    // match exactly.
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (byte_at(s, i) < 0x80) {  // ASCII fast path
      ++i;
      continue;
    }
    const Utf8Step st = utf8_decode(s.substr(i));
    if (!st.ok) return false;
    i += st.len;
  }
  return true;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const Utf8Step st = utf8_decode(s.substr(i));
    // Each rejected step becomes one replacement sequence, whatever its length, so E2 41 becomes a
    // replacement followed by 'A'.
    if (st.ok)
      out.append(s.substr(i, st.len));
    else
      out += "\xEF\xBF\xBD";
    i += st.len;
  }
  return out;
}

namespace {
// Rejects C0 and C1 controls, the listed code points and ranges, noncharacters and private-use
// code points; everything else counts as printable.
bool is_printable(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  if (c == 0xAD || c == 0x34F || c == 0x61C || c == 0x115F || c == 0x1160 || c == 0x17B4 ||
      c == 0x17B5 || c == 0x3164 || c == 0xFEFF || c == 0xFFA0)
    return false;
  if ((c >= 0x180B && c <= 0x180F) || (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
      (c >= 0x2060 && c <= 0x206F) || (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xFFF0 && c <= 0xFFFB) ||
      (c >= 0xE0000 && c <= 0xE0FFF))
    return false;
  // The mask test catches the last two code points of every plane, e.g. 0x1FFFE & 0xFFFE ==
  // 0xFFFE.
  if ((c & 0xFFFE) == 0xFFFE || (c >= 0xFDD0 && c <= 0xFDEF)) return false;  // noncharacters
  if ((c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000) return false;            // private use
  return true;
}

void append_hex(std::string& out, std::uint32_t v, int min_digits, bool upper) {
  const char* hex = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  char buf[8];
  int n = 0;
  // Digits are produced lowest first, padded with zeros and then written out in reverse: 0x7 with
  // min_digits 2 gives "07". Eight slots cover any 32-bit value.
  do {
    buf[n++] = hex[v & 0xF];
    v >>= 4;
  } while (v != 0);
  while (n < min_digits) buf[n++] = '0';
  while (n > 0) out.push_back(buf[--n]);
}
}  // namespace

std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    const Utf8Step st = utf8_decode(s.substr(i));
    if (!st.ok) {
      // Each byte of a rejected step is shown as \x with two upper-case hex digits, so a lone FF
      // byte gives \xFF.
      for (std::size_t k = 0; k < st.len; ++k) {
        out += "\\x";
        append_hex(out, byte_at(s, i + k), 2, true);
      }
      i += st.len;
      continue;
    }
    switch (st.cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (is_printable(st.cp)) {
          out.append(s.substr(i, st.len));
        } else {
          out += "\\u{";
          append_hex(out, st.cp, 1, false);
          out += "}";
        }
    }
    i += st.len;
  }
  out += "\"";
  return out;
}

}  // namespace quorvel
