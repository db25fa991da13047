#pragma once
// Mechanical repairs of a robot description: unit axes, usable limits,
// inertials derived from geometry and distinct mesh base names. The repair
// works on the doctor's element tree and returns the repaired text and the
// mesh copies that text needs; it writes no file.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <Eigen/Core>

#include "quorvel/base/result.hpp"
#include "quorvel/doctor/checks.hpp"
#include "quorvel/doctor/doctor.hpp"

namespace quorvel::doctor::repair {

struct RepairOptions {
  double density = 1000.0;  // kg/m^3, for computed inertials
  bool compute_inertials = true;
  bool normalize_axes = true;
  bool dedupe_mesh_basenames = true;
  bool inject_limits = true;
};

struct RepairAction {
  std::string code;
  std::string target;
  std::string detail;
  bool operator==(const RepairAction&) const = default;
};

struct MeshCopy {
  std::string from;  // an existing mesh file
  std::string to;    // the new file the repaired text refers to
  bool operator==(const MeshCopy&) const = default;
};

struct RepairOutcome {
  std::string text;  // "<?xml version=\"1.0\"?>\n" and the repaired <robot>
  std::vector<RepairAction> applied;
  std::vector<RepairAction> skipped;
  std::vector<MeshCopy> mesh_copies;
  // What the repair read besides the description, which no write may land on:
  // the files its xacro expansion included (as opened) and the file every
  // mesh reference of its named links resolves to (canonical, once each).
  std::vector<std::string> included;
  std::vector<std::string> meshes;
};

Result<RepairOutcome, DoctorError> repair(const std::string& path, const RepairOptions& options);

// Whether the repaired text of the description at path may be written to out.
// Refused before anything is written: an out that is a symbolic link (even a
// dangling one), an out that is anything else but a regular file (a
// directory, device, FIFO or socket), and an out that is the input file under
// any name (another spelling, a hard link, a path through a linked
// directory). A missing out, or one that cannot be looked at, passes: writing
// it reports the failure. Nothing is opened: a FIFO would block.
Result<void, DoctorError> check_output(const std::string& path, const std::string& out);
// Whether a planned mesh copy may be made: refused when its destination is a
// directory, device, FIFO or socket. The plan skips a destination that holds
// a regular file with other bytes; this is for the rest, checked by the
// writer before it writes anything.
Result<void, DoctorError> check_copy(const MeshCopy& copy);
// Every write of the repair at once, before the first: check_output, then
// check_copy for each planned copy, then no target may be the same file
// (device and inode; a missing one by its name in its directory's canonical
// path) as the input, a file its xacro expansion included, a mesh it
// resolved, or a planned copy's source or destination (for a copy, another
// copy's). A copy destination that already exists holds the source's bytes
// (the plan keeps no other): the copy counts as made, nothing is written
// there, and it is checked only as something the output may not replace.
Result<void, DoctorError> check_targets(const std::string& path, const std::string& out,
                                        const RepairOutcome& outcome);

// Gives every non-root link without a usable inertial one computed from its
// collision (or else visual) shapes at the density; skips are appended to
// skipped before any computed link is written and appended to applied.
void repair_inertials(std::vector<xml::Node>& robot_children, const std::optional<std::string>& base_dir,
                      double density, std::vector<RepairAction>& applied, std::vector<RepairAction>& skipped);

// Volume, centre and rotational inertia about the centre, at unit density, in
// the shape's own frame; or the text of why the shape cannot be integrated.
struct MassProperties {
  double volume = 0.0;
  Eigen::Vector3d centre = Eigen::Vector3d::Zero();
  Eigen::Matrix3d inertia = Eigen::Matrix3d::Zero();
};
Result<MassProperties, std::string> shape_mass_properties(const checks::Geometry& geometry,
                                                          const std::optional<std::string>& base_dir);
// A closed, consistently wound triangle soup (three entries per triangle),
// already scaled; the failure is always the "open" one.
std::optional<MassProperties> mesh_mass_properties(const std::vector<Eigen::Vector3d>& vertices);

}  // namespace quorvel::doctor::repair
