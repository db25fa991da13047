// Fuzzes the xacro reader, writer and expander on arbitrary documents.
//
// Inputs naming <xacro:include> are skipped so the run never reads files
// (element names are never substituted, so the text names every include).
// libFuzzer's -rss_limit_mb and -timeout bound memory and time.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "quorvel/model/xacro.hpp"

namespace {

namespace xacro = quorvel::model::xacro;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
  }
}

// Writing what was read and reading it back is stable after one round.
void check_round_trip(std::string_view text) {
  auto doc = xacro::XmlParser::parse_document(text);
  if (!doc.ok()) {
    check(!doc.error().message().empty(), "reader error has a message");
    return;
  }
  std::string once;
  xacro::write_element(doc.value(), once);
  auto again = xacro::XmlParser::parse_document(once);
  check(again.ok(), "written XML reads back");
  std::string twice;
  xacro::write_element(again.value(), twice);
  check(once == twice, "write/read/write is stable");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (text.find("xacro:include") != std::string_view::npos) return -1;  // never reads files
  check_round_trip(text);
  auto out = xacro::expand(text, std::nullopt);
  if (out.ok()) {
    check(out.value().rfind("<?xml version=\"1.0\"?>\n<", 0) == 0, "expansion starts with the declaration");
  } else {
    check(!out.error().message().empty(), "expansion error has a message");
  }
  return 0;
}
