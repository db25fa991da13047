#pragma once
// A fixed-base, contact-free robot driven by joint torques, gravity and
// viscous joint damping. Each step is split into equal substeps; each substep
// integrates forward dynamics by semi-implicit Euler (velocity first, then
// position with the new velocity).
//
// Owners read the state fields and may write gravity, dt and damping directly.
#include <cstddef>
#include <memory>
#include <optional>

#include <Eigen/Core>

#include "quorvel/base/result.hpp"
#include "quorvel/dynamics/dyn_error.hpp"
#include "quorvel/model/model.hpp"
#include "quorvel/spatial/types.hpp"

namespace quorvel::dynamics {

// A new simulator's largest substep (s) and most substeps per step.
inline constexpr double kDefaultSubstep = 0.001;
inline constexpr std::size_t kDefaultMaxSubsteps = 64;

// The substeps a step of h takes with largest substep dt, or nothing when the
// step is refused: h or dt not finite and > 0, max_substeps 0, or more than
// max_substeps substeps needed. Lets callers bound the work of many steps
// before taking any.
std::optional<std::size_t> substep_count(double h, double dt, std::size_t max_substeps);

struct Simulator {
  std::shared_ptr<const model::Model> model;
  Eigen::VectorXd q;        // joint positions
  Eigen::VectorXd qd;       // joint velocities
  Eigen::VectorXd q0;       // reset position
  Eigen::VectorXd damping;  // joint i feels -damping[i] * qd[i]
  Eigen::VectorXd tau;      // applied torques, held until changed
  spatial::Vector3d gravity{0.0, 0.0, -9.81};
  double dt = kDefaultSubstep;  // largest substep (s)
  std::size_t max_substeps = kDefaultMaxSubsteps;
  std::optional<double> qd_limit = 1000.0;  // symmetric velocity clamp
  double time = 0.0;

  // At rest at the zero configuration with damping 0.1 on every joint.
  // Refuses a model without inertial data.
  static Result<Simulator, DynError> create(std::shared_ptr<const model::Model> model);

  // Advances by h seconds in ceil(h / dt) equal substeps. An unusable h or dt,
  // or more than max_substeps substeps, is refused as Diverged with nothing
  // changed. A q, qd, tau or damping of another length than ndof (written
  // directly) is refused as DofMismatch, also with nothing changed. A failing
  // substep keeps the substeps before it; a non-finite position or velocity is
  // kept as written, without advancing time.
  Result<void, DynError> step(double h);

  // Length, then finiteness; nothing changes on failure.
  Result<void, DynError> set_torque(const Eigen::VectorXd& t);
  // Length only: the values are the caller's to check.
  Result<void, DynError> set_damping(const Eigen::VectorXd& d);
  // Back to q0 at rest, zero torque, time 0.
  void reset();
  // New reset position q at velocity qd, time 0; torque and damping stay.
  Result<void, DynError> reset_to(const Eigen::VectorXd& q_new, const Eigen::VectorXd& qd_new);
  // Lengths, then finiteness of q, then of qd; time, q0 and tau stay.
  Result<void, DynError> set_state(const Eigen::VectorXd& q_new, const Eigen::VectorXd& qd_new);

  // Kinetic plus potential energy of the current state; NaN when the mass
  // matrix cannot be formed or qd has another length than ndof.
  double total_energy() const;

  std::size_t ndof() const { return model->ndof; }
};

}  // namespace quorvel::dynamics
