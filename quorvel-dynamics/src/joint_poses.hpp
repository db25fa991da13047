#pragma once
// Joint transforms and world poses of the dof bodies, shared by the dynamics
// and the simulator's energy.
#include <cstddef>
#include <vector>

#include <Eigen/Core>

#include "quorvel/model/model.hpp"

namespace quorvel::dynamics::detail {

// placement_i * exp(S_i q_i): the body frame of dof i in its parent's frame.
spatial::Se3 joint_transform(const model::Model& model, std::size_t i, double qi);

// World poses of all dof body frames, parents first (q.size() >= ndof).
std::vector<spatial::Se3> joint_poses(const model::Model& model, const Eigen::VectorXd& q);

}  // namespace quorvel::dynamics::detail
