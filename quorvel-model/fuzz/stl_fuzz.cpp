// Arbitrary bytes through the STL reader, then through the convex hull, which
// must stay within the input and never grow it.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quorvel/model/hull.hpp"
#include "quorvel/model/stl.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto points = quorvel::model::stl::parse_stl(bytes);
  if (!points) return 0;
  if (points->empty()) std::abort();
  for (const Eigen::Vector3d& p : *points) {
    if (!p.allFinite()) std::abort();
  }
  const auto hull = quorvel::model::hull::convex_hull(*points);
  if (hull.empty() || hull.size() > points->size() || hull.size() > quorvel::model::hull::kMaxHullInput) std::abort();
  return 0;
}
