// The xacro XML reader and writer: positioned errors, refused constructs and
// byte-for-byte round trips.
#include <gtest/gtest.h>

#include <string>

#include "quorvel/model/xacro.hpp"

using quorvel::model::XacroError;
using quorvel::model::xacro::Element;
using quorvel::model::xacro::write_element;
using quorvel::model::xacro::XmlParser;

namespace {

// Collapses a parse outcome into one string so that success and failure compare alike in the
// tables: "<parsed>" on success, otherwise the error's message.
std::string error_of(const std::string& text) {
  auto r = XmlParser::parse_document(text);
  if (r.ok()) return "<parsed>";
  return r.error().message();
}

// Parses, then writes the root back with write_element. A parse failure returns "error: " plus the
// message, so a broken round-trip case shows its reason in the mismatch.
std::string round_trip(const std::string& text) {
  auto r = XmlParser::parse_document(text);
  if (!r.ok()) return "error: " + r.error().message();
  std::string out;
  write_element(r.value(), out);
  return out;
}

// One table row. message holds an expected error text, "<parsed>" for accepted input, or, in the
// round-trip table, the expected written XML.
struct ErrorCase {
  const char* input;
  const char* message;
};

// Positions are zero-based byte offsets into the input. In "<a x=1/>" the bytes run '<'0 'a'1 ' '2
// 'x'3 '='4 '1'5, so the missing quote is reported at byte 5.
TEST(XacroXml, MalformedInputsReportDetailAndBytePosition) {
  const ErrorCase cases[] = {
      {"<robot>x</robot> y", "malformed XML: unexpected content after the root element (at byte 17)"},
      {"<a>", "malformed XML: unterminated element `<a>` (at byte 3)"},
      {"<a></b>", "malformed XML: `<a>` closed by `</b>` (at byte 6)"},
      {"<a x=1/>", "malformed XML: expected a quoted attribute value (at byte 5)"},
      {"<a x=", "malformed XML: expected a quoted attribute value (at byte 5)"},
      {"<a x='1/>", "malformed XML: unterminated attribute value (at byte 6)"},
      {"<a x/>", "malformed XML: expected `=` after attribute name (at byte 4)"},
      {"<a><!x></a>", "malformed XML: expected an XML name (at byte 4)"},
      {"<a></a >", "<parsed>"},
      {"<a></a x>", "malformed XML: expected `>` after closing tag name (at byte 7)"},
      {"<a><!-- never closed</a>", "malformed XML: missing closing `-->` (at byte 7)"},
      {"<!-- x <a/>", "malformed XML: missing closing `-->` (at byte 4)"},
      {"<?xml version='1.0' <a/>", "malformed XML: missing closing `?>` (at byte 0)"},
      {"<a><?pi </a>", "malformed XML: missing closing `?>` (at byte 3)"},
      {"<!DOCTYPE robot", "malformed XML: unterminated `<!` declaration (at byte 0)"},
      {"", "malformed XML: expected a root element (at byte 0)"},
      {"  text", "malformed XML: expected a root element (at byte 2)"},
      {"<é/>", "malformed XML: expected an XML name (at byte 1)"},
      {"<a ü='1'/>", "malformed XML: expected an XML name (at byte 3)"},
      {"<a/><b/>", "malformed XML: unexpected content after the root element (at byte 4)"},
      // The byte-order mark counts in positions.
      {"\xEF\xBB\xBF<a>", "malformed XML: unterminated element `<a>` (at byte 6)"},
      // Non-ASCII white space is skipped like a space (U+3000 is three bytes).
      {"\xE3\x80\x80<a x\xE3\x80\x80=1/>", "malformed XML: expected a quoted attribute value (at byte 11)"},
  };
  // Streaming c.input into the expectation labels a failure with the row that produced it.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.input), c.message) << c.input;
}

// Unlike the malformed cases, these refusals name the construct and carry no byte position.
TEST(XacroXml, RefusedConstructsNameTheConstruct) {
  const ErrorCase cases[] = {
      {"<a><![CDATA[x]]></a>", "unsupported xacro construct `CDATA section`: `<![CDATA[..]]>` is not parsed"},
      {"<a><${n}/></a>",
       "unsupported xacro construct `element-name substitution`: `<${..}..>` dynamic tag names are not supported"},
      {"<!DOCTYPE r [<!ENTITY e 'x'>]><r/>",
       "unsupported xacro construct `DOCTYPE internal subset`: declarations with `[..]` are not parsed"},
      // Only the text up to the declaration's first '>' is looked at.
      {"<!DOCTYPE r><r>[x]</r>", "<parsed>"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.input), c.message) << c.input;
}

TEST(XacroXml, ProloguePositionsCountTheByteOrderMark) {
  // The prologue holds the three-byte byte-order mark, an XML declaration, a comment and a DOCTYPE
  // without "[..]". A comment after the root element is also accepted.
  const std::string doc =
      "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!-- c -->\n<!DOCTYPE robot SYSTEM \"r.dtd\">\n<robot name='r'/>\n"
      "<!-- tail -->\n";
  auto r = XmlParser::parse_document(doc);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.value().name, "robot");
  // The same prologue followed by an unterminated element.
  const std::string bad = doc.substr(0, doc.find("<robot")) + "<robot>";
  // bad.size() is the offset just past "<robot>", BOM bytes included, which is where the
  // unterminated-element error must point.
  EXPECT_EQ(error_of(bad), "malformed XML: unterminated element `<robot>` (at byte " +
                               std::to_string(bad.size()) + ")");
}

TEST(XacroXml, AttributesAreRawAndKeptInOrderWithDuplicates) {
  // Covers no space between `'1'` and `y`, spaces around `=`, a `<` and single quotes inside a
  // double-quoted value, and a name using `:`, `.`, `-` and `_`.
  auto r = XmlParser::parse_document("<a x='1'y=\"<b> 'q' &amp;\" x = '2' k:n.m-o_p=''/>");
  ASSERT_TRUE(r.ok()) << r.error().message();
  const Element& a = r.value();
  ASSERT_EQ(a.attributes.size(), 4u);
  EXPECT_EQ(a.attributes[0], (std::pair<std::string, std::string>{"x", "1"}));
  // Values stay raw: `&amp;` is not decoded.
  EXPECT_EQ(a.attributes[1], (std::pair<std::string, std::string>{"y", "<b> 'q' &amp;"}));
  // The repeated `x` is kept as a separate entry in source order, not merged with or replacing the
  // first.
  EXPECT_EQ(a.attributes[2], (std::pair<std::string, std::string>{"x", "2"}));
  EXPECT_EQ(a.attributes[3], (std::pair<std::string, std::string>{"k:n.m-o_p", ""}));
  EXPECT_TRUE(a.children.empty());
}

TEST(XacroXml, WriterRoundTrips) {
  const ErrorCase cases[] = {
      // Spacing normalised, comment dropped, empty element self-closing.
      {"<a  x = \"1\"\ty='2'>t<!-- c --><b></b></a>", "<a x=\"1\" y=\"2\">t<b/></a>"},
      // Entities stay as written in text and values.
      {"<a v=\"&lt;&amp;\">&lt;x&gt; &amp; &#x41;</a>", "<a v=\"&lt;&amp;\">&lt;x&gt; &amp; &#x41;</a>"},
      // Quote choice: single quotes for a value holding only double quotes,
      // &quot; when it holds both.
      {"<a v='say \"hi\"'/>", "<a v='say \"hi\"'/>"},
      {"<a v='it&apos;s \"x\"' w=\"it's\"/>", "<a v='it&apos;s \"x\"' w=\"it's\"/>"},
      {"<a v=\"x\" w='\"it&apos;s\" it'/>", "<a v=\"x\" w='\"it&apos;s\" it'/>"},
      // White-space-only text between elements survives.
      {"<r>\n  <a/>\n\t<b>  </b>\n</r>", "<r>\n  <a/>\n\t<b>  </b>\n</r>"},
      // Processing instructions inside content are dropped.
      {"<r>a<?pi x?>b</r>", "<r>ab</r>"},
  };
  for (const auto& c : cases) EXPECT_EQ(round_trip(c.input), c.message) << c.input;
}

// Builds the element directly, so the writer's quoting is tested without a parser round trip.
// "it's \"x\"" holds both quote kinds, so it stays double-quoted with &quot;. `<&>` is written
// unescaped.
TEST(XacroXml, WriterEscapesDoubleQuotesOnlyWhenBothQuotesOccur) {
  Element e;
  e.name = "a";
  e.attributes = {{"p", "plain <&>"}, {"d", "say \"hi\""}, {"b", "it's \"x\""}};
  std::string out;
  write_element(e, out);
  EXPECT_EQ(out, "<a p=\"plain <&>\" d='say \"hi\"' b=\"it's &quot;x&quot;\"/>");
}

// Each nesting level of the reader, expander and writer is a stack frame; a
// deep document must fail with a position instead of exhausting the stack.
TEST(XacroXml, DeepNestingFailsWithAPosition) {
  // Opening tags only: the reader must stop at the depth cap long before reaching the end of the
  // input.
  const std::size_t levels = 100000;
  std::string doc;
  for (std::size_t i = 0; i < levels; ++i) doc += "<a>";
  const std::size_t limit = quorvel::model::xacro::kMaxElementDepth;
  // Each "<a>" is three bytes, so the first element past the limit, number limit + 1, starts at
  // byte 3 * limit.
  EXPECT_EQ(error_of(doc), "malformed XML: elements nested deeper than " + std::to_string(limit) +
                               " levels (at byte " + std::to_string(3 * limit) + ")");

  std::string ok;
  for (std::size_t i = 0; i < limit; ++i) ok += "<a>";
  for (std::size_t i = 0; i < limit; ++i) ok += "</a>";
  // Nesting exactly at the limit is accepted. Only the innermost `<a></a>` changes, becoming
  // `<a/>`. The expected text keeps the first limit - 1 openings (3 * (limit - 1) bytes), inserts
  // "<a/>", then skips the last opening and the first "</a>", resuming at 3 * (limit - 1) + 3 + 4
  // = 3 * limit + 4.
  EXPECT_EQ(round_trip(ok), ok.substr(0, 3 * (limit - 1)) + "<a/>" + ok.substr(3 * limit + 4));
}

}  // namespace
