#pragma once
// Compilation of a RobotTree into the immutable Model.
#include "quorvel/base/result.hpp"
#include "quorvel/model/compile_error.hpp"
#include "quorvel/model/model.hpp"
#include "quorvel/model/robot_tree.hpp"

namespace quorvel::model {

// Checks that links and joints form one tree, numbers the dofs in walk order,
// merges fixed links into the bodies carrying them, registers one frame per
// link, resolves mimic couplings and flattens the geometry.
Result<Model, CompileError> compile(const RobotTree& tree);

}  // namespace quorvel::model
