#pragma once
// The error of dynamics and simulation.
#include <cstddef>
#include <string>
#include <variant>

namespace quorvel::dynamics {

struct DynError {
  struct NoInertia {
    bool operator==(const NoInertia&) const = default;
  };
  struct DofMismatch {
    std::size_t expected = 0;  // the model's dof count
    std::size_t got = 0;       // the length given
    bool operator==(const DofMismatch&) const = default;
  };
  struct NotPositiveDefinite {
    bool operator==(const NotPositiveDefinite&) const = default;
  };
  // Only the simulator reports this one.
  struct Diverged {
    bool operator==(const Diverged&) const = default;
  };

  std::variant<NoInertia, DofMismatch, NotPositiveDefinite, Diverged> kind;

  static DynError no_inertia() { return {NoInertia{}}; }
  static DynError dof_mismatch(std::size_t expected, std::size_t got) { return {DofMismatch{expected, got}}; }
  static DynError not_positive_definite() { return {NotPositiveDefinite{}}; }
  static DynError diverged() { return {Diverged{}}; }

  std::string message() const;
  bool operator==(const DynError&) const = default;
};

}  // namespace quorvel::dynamics
