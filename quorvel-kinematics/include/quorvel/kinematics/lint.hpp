#pragma once
// Trajectory lint: checks a sampled joint trajectory against the position
// limits, per-joint velocity/acceleration/jerk limits and kinematic singularity
// at one frame, and reports findings T001-T007. A clean trajectory gives an
// empty list; the lint never rejects its input.
//
// Preconditions, checked by the caller: q, qd and qdd have one row per time,
// every row has ndof entries, every limit array has at least ndof entries
// (see limits_cover), all numbers are finite and the times non-decreasing.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/model/model.hpp"

namespace quorvel::kinematics {

struct PathSamples {
  std::span<const double> times;
  std::span<const std::vector<double>> q;
  std::span<const std::vector<double>> qd;
  std::span<const std::vector<double>> qdd;
};

// Entries beyond ndof are ignored.
struct LintLimits {
  std::span<const double> vmax;
  std::span<const double> amax;
  std::span<const double> jmax;
};

// True when every limit array has at least ndof entries.
bool limits_cover(const LintLimits& limits, std::size_t ndof);

struct LintOptions {
  double util_tolerance;       // T002/T003 fire above 1 + this utilisation
  double near_limit_band;      // a sample is near a limit when its margin is below this
  double near_limit_fraction;  // T004 fires when the near-limit share exceeds this
  double detour_ratio;         // T005 fires when travel exceeds this multiple of the net change
  double detour_min_travel;    // ... and the travel exceeds this
  double jerk_spike_factor;    // T006 fires when the peak jerk exceeds this multiple of jmax
  double corridor_sigma;       // T007 marks samples whose smallest singular value is below this
};

enum class LintSeverity { Warning, Error };

// "warning" or "error".
std::string_view severity_text(LintSeverity severity);

struct Finding {
  std::string code;  // "T001" ... "T007"
  LintSeverity severity = LintSeverity::Warning;
  std::string message;
  std::string fix_hint;
  std::optional<std::size_t> joint;  // absent for T007
  std::optional<double> time;
  std::optional<double> value;
};

struct PathReport {
  std::vector<double> min_margin;  // +inf for a joint without position limits
  std::vector<double> vel_util;
  std::vector<double> acc_util;
  double duration = 0.0;
  std::size_t sample_count = 0;
  double min_manipulability = 0.0;
  double mean_manipulability = 0.0;
  double min_sigma = 0.0;
  double t_min_sigma = 0.0;  // first sample attaining min_sigma
};

// Per-path summary: tightest position margins, peak velocity and acceleration
// utilisation, and manipulability / smallest-singular-value statistics of the
// world-aligned Jacobian of `frame`.
PathReport path_report(const model::Model& model, std::size_t frame, const PathSamples& samples,
                       std::span<const double> vmax, std::span<const double> amax);

// Findings in the order found: T001 over all joints, then T002, ... T007.
std::vector<Finding> lint_path(const model::Model& model, std::size_t frame, const PathSamples& samples,
                               const LintLimits& limits, const LintOptions& options);

}  // namespace quorvel::kinematics
