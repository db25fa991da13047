#pragma once
// Test arms kept in tests/data, shared by the IK tests (and usable by any test
// that needs a 6R, 7R or mixed-joint chain):
//   canonical_6r.urdf       6R, spherical wrist in the closed-form layout, limits
//   canonical_6r_free.urdf  the same arm with continuous joints
//   arm_7dof.urdf           redundant 7R arm, every joint limited
//   mixed_joints.urdf       prismatic rail, continuous joints, an unlimited prismatic
// The tool frame (last registered) is the tip of each.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "quorvel/model/model.hpp"

namespace quorvel::ik::testing {

inline model::Model load_arm(const std::string& file) {
  auto r = model::Model::from_urdf(std::string(QUORVEL_TEST_DATA_DIR) + "/" + file);
  if (!r.ok()) {
    ADD_FAILURE() << file << ": " << r.error().message();
    std::abort();
  }
  return std::move(r).value();
}

}  // namespace quorvel::ik::testing
