#pragma once
// Texts for an <inertia> that no rigid body has, shared by the description
// doctor (finding A002) and the MJCF export. The first argument names the
// body, as "link `l1`"; moments follow in the order the texts show them.
#include <string_view>

namespace quorvel::model::inertia_text {

inline constexpr std::string_view kZero =
    "{} has a positive mass but a zero inertia tensor: MuJoCo and most simulators reject a massive body with no "
    "rotational inertia";
// (body, the least moment)
inline constexpr std::string_view kNegative =
    "{} <inertia> has a negative principal moment ({:.4e}): no rigid body can produce it — simulation on this model "
    "is meaningless";
// (body, the three moments ascending)
inline constexpr std::string_view kTriangle =
    "{0} <inertia> violates the rigid-body triangle inequality: principal moments ({1:.4e}, {2:.4e}, {3:.4e}) need "
    "{1:.4e} + {2:.4e} ≥ {3:.4e}. No real mass distribution does this; MuJoCo refuses such bodies";

}  // namespace quorvel::model::inertia_text
