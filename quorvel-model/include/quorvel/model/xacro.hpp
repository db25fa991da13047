#pragma once
// Xacro: a small XML tree with its own reader and writer, and the in-process
// expander that turns a xacro document into plain URDF text.
//
// The reader keeps text and attribute values byte for byte (no entity decoding),
// so whatever the expander does not touch passes through unchanged.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quorvel/base/result.hpp"

namespace quorvel::model {

// The error of the expander and of its XML reader; message() is the one-line text.
struct XacroError {
  enum class Kind {
    MalformedXml,       // a = message ("detail (at byte N)")
    Unsupported,        // a = construct, b = reason
    UndefinedProperty,  // a = property name
    Expression,         // a = expression text, b = message
    MacroCall,          // a = macro (or block) name, b = message
    Include,            // a = file name, b = message
    PackageNotFound,    // a = package name
    Condition,          // a = condition value
    Budget,             // the expansion outgrew kExpansionBudget
  };
  Kind kind = Kind::MalformedXml;
  std::string a;
  std::string b;

  static XacroError malformed(std::string message);
  static XacroError unsupported(std::string construct, std::string reason);
  static XacroError undefined_property(std::string name);
  static XacroError expression(std::string expr, std::string message);
  static XacroError macro_call(std::string name, std::string message);
  static XacroError include(std::string file, std::string message);
  static XacroError package_not_found(std::string package);
  static XacroError condition(std::string value);
  static XacroError budget();

  std::string message() const;
  bool operator==(const XacroError&) const = default;
};

namespace xacro {

struct Node;

struct Element {
  std::string name;
  // Document order, duplicates retained.
  std::vector<std::pair<std::string, std::string>> attributes;
  std::vector<Node> children;
};

// An element or a text run.
struct Node {
  std::variant<Element, std::string> value;

  Node(Element e) : value(std::move(e)) {}
  Node(std::string text) : value(std::move(text)) {}
  const Element* element() const { return std::get_if<Element>(&value); }
  const std::string* text() const { return std::get_if<std::string>(&value); }
};

// Elements nested deeper than this in one document are refused as malformed XML,
// so the reader's recursion stays small. Macro bodies, blocks and included
// documents stack their nesting on top of each other during expansion; the
// expander bounds that total (512 levels) separately.
inline constexpr std::size_t kMaxElementDepth = 256;

// What one expansion may produce: substituted text (property and attribute
// values, text), elements, copies of macro bodies and blocks, and included
// files, as bytes of text plus a fixed cost per element and per include (see
// xacro_expand.cpp). The largest description in example-robot-data and
// rtb-data (about 0.2 MiB of URDF) stays far below; a few hundred bytes of
// nested properties, macros or includes that would grow without bound are
// refused when the budget runs out, before their output fills memory.
inline constexpr std::size_t kExpansionBudget = std::size_t{64} << 20;

// Reads the XML subset robot descriptions use. Positions in messages are byte
// offsets from the start of the input, a leading byte-order mark included.
class XmlParser {
 public:
  explicit XmlParser(std::string_view text) : text_(text) {}

  // The whole document: optional BOM, miscellany, the root element, miscellany.
  static Result<Element, XacroError> parse_document(std::string_view text);

  Result<Element, XacroError> parse_element();
  Result<std::string, XacroError> name();
  Result<void, XacroError> skip_misc();
  Result<void, XacroError> skip_until(std::string_view terminator);
  void skip_ws();
  bool eat(std::string_view s);
  std::string_view rest() const { return text_.substr(pos_); }
  std::size_t pos() const { return pos_; }

 private:
  XacroError malformed_here(std::string_view detail) const;
  Result<Element, XacroError> parse_element_at(std::size_t depth);

  std::string_view text_;
  std::size_t pos_ = 0;
};

// Appends the element and its descendants as XML text, with no formatting of its own.
void write_element(const Element& element, std::string& out);

// Expands a xacro document. base_dir is the directory of the description file
// (includes and $(find ...) are resolved against it); the result is
// "<?xml version=\"1.0\"?>\n" followed by the expanded root element.
Result<std::string, XacroError> expand(std::string_view text, const std::optional<std::string>& base_dir);
// The same expansion, also telling which files it read: the path of every
// included file is appended to included once, in the order first read, as it
// was opened (joined with the including document's directory; a $(find ..)
// directory is canonical). On failure it holds the files read until then.
Result<std::string, XacroError> expand(std::string_view text, const std::optional<std::string>& base_dir,
                                       std::vector<std::string>& included);

}  // namespace xacro
}  // namespace quorvel::model
