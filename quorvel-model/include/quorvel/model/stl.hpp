#pragma once
// STL mesh reading, binary and ASCII.
#include <optional>
#include <string_view>
#include <vector>

#include <Eigen/Core>

namespace quorvel::model::stl {

// The triangle soup of an STL file: three vertices per triangle in file order,
// shared corners repeated, widened to double.
//
// Binary when the length is 84 + 50 N for the little-endian u32 count N at byte 80
// (N = 0 is unreadable); otherwise UTF-8 text in which every "vertex" token is
// followed by three finite numbers. Absent for anything unreadable: a non-finite
// coordinate, a short or malformed vertex line, no vertex at all, invalid UTF-8.
std::optional<std::vector<Eigen::Vector3d>> parse_stl(std::string_view bytes);

}  // namespace quorvel::model::stl
