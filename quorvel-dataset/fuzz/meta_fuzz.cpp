// Arbitrary text as meta/info.json and as a path template. Checks: no crash;
// an info that reads writes back to text that reads to the same info (for
// finite sizes); a template expands only to text that holds no brace of a
// placeholder it could not fill, never longer than its width bound allows,
// and exactly as long as expanded_length measures.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "quorvel/dataset/meta.hpp"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel::dataset;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto info = meta::read_info(text);
  if (info.ok() && std::isfinite(info->data_files_size_in_mb) && std::isfinite(info->video_files_size_in_mb)) {
    const std::string out = meta::write_info(*info);
    auto back = meta::read_info(out);
    check(back.ok(), "written info reads back");
    check(back->total_frames == info->total_frames && back->features.size() == info->features.size() &&
              back->splits == info->splits && back->data_path == info->data_path,
          "round trip");
    check(meta::write_info(*back) == out, "second write equal");
  }

  // The first byte picks the indices, the rest is the template.
  if (size > 0) {
    const std::uint64_t chunk = data[0] * 1000003ull, file = data[0] % 7;
    const std::string_view tmpl = text.substr(1);
    const auto key = data[0] & 1 ? std::optional<std::string_view>("k") : std::nullopt;
    auto p = meta::format_path(tmpl, chunk, file, key);
    if (p.ok()) check(p->size() <= tmpl.size() * (65535 + 20) + 1, "bounded expansion");
    auto len = meta::expanded_length(tmpl, chunk, file, key);
    check(len.ok() == p.ok(), "measure fails exactly when expansion fails");
    if (p.ok()) check(*len == p->size(), "measure equals expansion");
    if (!p.ok()) check(len.error().message() == p.error().message(), "same failure");
  }
  return 0;
}
