#pragma once
// Conversions shared by the classes that take an obstacle world (CollisionModel,
// ReachChecker, Planner).
#include "bind.hpp"
#include "quorvel/collision/collision.hpp"

namespace quorvel::py {

// The obstacle world of a constructor's `ground` and `boxes` arguments: ground
// as given (None: no ground plane), box centres as given, each half extent
// max(value, 0) when finite and 0 when NaN or infinite, box order kept. Boxes
// must be tuples (centre, half_extents) of 3-sequences.
collision::WorldScene world_scene(const Args& a);

}  // namespace quorvel::py
