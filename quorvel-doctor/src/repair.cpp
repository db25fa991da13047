// The repair passes (axes, limits, inertials, mesh base names) and the checks
// of the files a repair would write.
#include "quorvel/doctor/repair.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include "messages.hpp"
#include "quorvel/base/fs.hpp"
#include "quorvel/base/io.hpp"
#include "quorvel/base/numfmt.hpp"
#include "quorvel/base/parse.hpp"
#include "quorvel/base/path.hpp"
#include "quorvel/base/text.hpp"
#include "quorvel/doctor/resolve.hpp"
#include "quorvel/model/compile.hpp"
#include "quorvel/model/mesh_ref.hpp"

namespace quorvel::doctor::repair {
namespace {

constexpr std::string_view kPiText = "3.141592653589793";
constexpr std::string_view kMinusPiText = "-3.141592653589793";

struct JointRef {
  xml::Element* element;
  std::string name;  // "?" without a name attribute
  std::string type;
};

std::vector<JointRef> joints_of(std::vector<xml::Node>& children) {
  std::vector<JointRef> out;
  for (xml::Node& n : children) {
    xml::Element* e = n.element();
    if (e == nullptr || e->name != "joint") continue;
    const std::string* name = e->attr("name");
    const std::string* type = e->attr("type");
    out.push_back(JointRef{e, name ? *name : "?", type ? *type : ""});
  }
  return out;
}

void normalize_axes(std::vector<xml::Node>& children, std::vector<RepairAction>& applied) {
  for (const JointRef& j : joints_of(children)) {
    if (j.type != "revolute" && j.type != "continuous" && j.type != "prismatic") continue;
    xml::Element* axis = j.element->child_mut("axis");
    const std::string* xyz = axis ? axis->attr("xyz") : nullptr;
    const auto v = xyz ? checks::parse_vec3(*xyz) : std::nullopt;
    if (!v) continue;
    const Eigen::Vector3d w((*v)[0], (*v)[1], (*v)[2]);
    // No unit vector follows from an infinite or NaN component.
    if (!w.allFinite()) continue;
    const double n = std::sqrt(w.x() * w.x() + w.y() * w.y() + w.z() * w.z());
    if (n < 1e-12 || std::fabs(n - 1.0) <= 1e-6) continue;
    const Eigen::Vector3d u = model::unit_axis(w, n);
    // When the plain sum of squares overflows, report the length it stands for.
    const double length = std::isinf(n) ? w.cwiseAbs().maxCoeff() * (w / w.cwiseAbs().maxCoeff()).norm() : n;
    const std::string old = *xyz;
    axis->set_attr("xyz", quorvel::format("{} {} {}", fmt_plain(u.x()), fmt_plain(u.y()), fmt_plain(u.z())));
    applied.push_back(RepairAction{"A009", j.name, quorvel::format(msg::kNormalizedAxis, old, length)});
  }
}

void inject_limits(std::vector<xml::Node>& children, std::vector<RepairAction>& applied) {
  for (const JointRef& j : joints_of(children)) {
    const bool revolute = j.type == "revolute";
    xml::Element* limit = j.element->child_mut("limit");
    if (limit == nullptr) {
      if (!revolute) continue;
      j.element->children.emplace_back(xml::Element{"limit",
                                                    {{"lower", std::string(kMinusPiText)},
                                                     {"upper", std::string(kPiText)},
                                                     {"effort", "1"},
                                                     {"velocity", "1"}},
                                                    {}});
      applied.push_back(RepairAction{"A007", j.name, std::string(msg::kInjectedLimit)});
      continue;
    }
    if (limit->attr("velocity") == nullptr) {
      limit->set_attr("velocity", "1");
      applied.push_back(RepairAction{"A014", j.name, std::string(msg::kFilledVelocity)});
    }
    if (!revolute) continue;
    bool unusable = false;
    const auto bound = [&](std::string_view attribute) {
      const std::string* raw = limit->attr(attribute);
      if (raw == nullptr) return 0.0;
      const auto v = parse_f64(trim_ws(*raw));
      if (!v) unusable = true;
      return v.value_or(0.0);
    };
    const double lo = bound("lower");
    const double hi = bound("upper");
    if (!unusable && lo < hi) continue;
    const std::string* lower = limit->attr("lower");
    const std::string* upper = limit->attr("upper");
    std::string detail = quorvel::format(msg::kReplacedRange, lower ? std::string_view(*lower) : "0", upper ? std::string_view(*upper) : "0");
    limit->set_attr("lower", std::string(kMinusPiText));
    limit->set_attr("upper", std::string(kPiText));
    applied.push_back(RepairAction{"A007", j.name, std::move(detail)});
  }
}

// ---- mesh base names ------------------------------------------------------------

struct Group {
  std::string key;
  std::optional<resolve::MeshResolution> found;  // set when the references resolve
  std::vector<std::string> refs;
};

std::string_view base_name(std::string_view reference) {
  const std::size_t slash = reference.rfind('/');
  return slash == std::string_view::npos ? reference : reference.substr(slash + 1);
}

std::string renamed(std::string_view reference, std::string_view new_name) {
  const std::size_t slash = reference.rfind('/');
  if (slash == std::string_view::npos) return std::string(new_name);
  return std::string(reference.substr(0, slash + 1)) + std::string(new_name);
}

// Neither a regular file nor a symbolic link.
bool is_special(const fs::Status& s) { return s.kind == fs::Kind::kDir || s.kind == fs::Kind::kOther; }

std::string_view node_text(const fs::Status& s) {
  if (s.kind == fs::Kind::kDir) return "a directory";
  switch (s.special) {
    case fs::Special::kFifo: return "a named pipe (FIFO)";
    case fs::Special::kSocket: return "a socket";
    case fs::Special::kCharDevice: return "a character device";
    case fs::Special::kBlockDevice: return "a block device";
    case fs::Special::kNone: break;
  }
  return "a special file";
}

std::string joined(const std::vector<std::string>& refs) {
  std::string out;
  for (const std::string& r : refs) {
    if (!out.empty()) out += ", ";
    out += r;
  }
  return out;
}

// Whether a copy may be planned onto `to`: nothing there yet, or a file with
// exactly the bytes of `from` (a repair run again). A file or link with other
// bytes belongs to someone and is never overwritten. A directory or special
// file is planned all the same: check_copy refuses it, and with it the whole
// repair, before anything is written. Only regular files are read: a FIFO
// there would block the comparison and a link to a device never end it.
bool copy_target_free(const std::string& from, const std::string& to) {
  const auto entry = fs::symlink_status(to);
  if (!entry.ok() || is_special(*entry)) return true;
  const auto there = read_regular_file(to);
  const auto source = read_regular_file(from);
  return there.ok() && source.ok() && *there == *source;
}

void dedupe_mesh_basenames(std::vector<xml::Node>& children, const std::optional<std::string>& base_dir,
                           RepairOutcome& out) {
  std::map<std::string, std::vector<Group>> by_base;
  {
    const checks::View view = checks::View::make(children);
    for (const checks::MeshRef& ref : checks::mesh_refs(view.links)) {
      resolve::MeshResolution r = resolve::resolve_mesh(ref.filename, base_dir);
      std::string key = r.resolved ? "file:" + *r.resolved : "unresolved:" + ref.filename;
      std::vector<Group>& groups = by_base[std::string(base_name(ref.filename))];
      auto g = std::find_if(groups.begin(), groups.end(), [&](const Group& x) { return x.key == key; });
      if (g == groups.end()) {
        groups.push_back(Group{std::move(key), r.resolved ? std::optional(std::move(r)) : std::nullopt, {ref.filename}});
      } else if (std::find(g->refs.begin(), g->refs.end(), ref.filename) == g->refs.end()) {
        g->refs.push_back(ref.filename);
      }
    }
  }
  std::map<std::string, std::string> rename;
  for (const auto& [base, groups] : by_base) {
    for (std::size_t k = 1; k < groups.size(); ++k) {
      const Group& g = groups[k];
      const std::string new_name = quorvel::format("m{}__{}", k + 1, base);
      if (!g.found) {
        out.skipped.push_back(RepairAction{"A004", joined(g.refs), std::string(msg::kUnresolvableDuplicate)});
        continue;
      }
      // Beside the reference as the description sees it: the matched
      // candidate's directory, not the directory of a symbolic link's target.
      const std::string& candidate = g.found->tried[*g.found->matched];
      const std::string dir = model::canonical_or_self(path_parent(candidate).value_or(""));
      const std::string to = path_join(dir, new_name);
      if (!copy_target_free(*g.found->resolved, to)) {
        out.skipped.push_back(RepairAction{
            "A004", joined(g.refs),
            quorvel::format(msg::kCopyTargetTaken, lossy_utf8(to))});
        continue;
      }
      out.mesh_copies.push_back(MeshCopy{*g.found->resolved, to});
      for (const std::string& ref : g.refs) rename[ref] = renamed(ref, new_name);
    }
  }
  if (rename.empty()) return;
  for (xml::Node& n : children) {
    xml::Element* link = n.element();
    if (link == nullptr || link->name != "link") continue;
    for (std::string_view tag : {"collision", "visual"}) {
      for (xml::Node& c : link->children) {
        xml::Element* e = c.element();
        if (e == nullptr || e->name != tag) continue;
        xml::Element* geometry = e->child_mut("geometry");
        xml::Element* mesh = geometry ? geometry->child_mut("mesh") : nullptr;
        const std::string* filename = mesh ? mesh->attr("filename") : nullptr;
        if (filename == nullptr) continue;
        const auto it = rename.find(*filename);
        if (it == rename.end()) continue;
        const std::string old = *filename;
        mesh->set_attr("filename", it->second);
        out.applied.push_back(RepairAction{
            "A004", old, quorvel::format(msg::kRenamedMesh, it->second)});
      }
    }
  }
}

// The file each mesh reference of the named links resolves to, once each:
// the meshes the checks and the repair passes read.
std::vector<std::string> resolved_meshes(const std::vector<xml::Node>& children,
                                         const std::optional<std::string>& base_dir) {
  std::vector<std::string> out;
  const checks::View view = checks::View::make(children);
  for (const checks::MeshRef& ref : checks::mesh_refs(view.links)) {
    std::optional<std::string> found = resolve::resolve_mesh(ref.filename, base_dir).resolved;
    if (found && std::find(out.begin(), out.end(), *found) == out.end()) out.push_back(std::move(*found));
  }
  return out;
}

// ---- write targets ----------------------------------------------------------

// One file as a write would meet it: an existing one by device and inode,
// whatever hard links, linked directories or ".." lead to it; a missing one
// by its name in its directory's canonical path.
struct FileKey {
  std::optional<std::pair<std::uint64_t, std::uint64_t>> node;
  std::string path;
  bool operator==(const FileKey&) const = default;
};

FileKey file_key(const std::string& path) {
  if (const auto s = fs::status(path); s.ok()) return FileKey{std::pair{s->device, s->inode}, {}};
  const auto name = path_file_name(path);
  if (!name) return FileKey{std::nullopt, model::canonical_or_self(path)};
  const std::string dir = path_parent(path).value_or("");
  return FileKey{std::nullopt, path_join(model::canonical_or_self(dir.empty() ? "." : dir), *name)};
}

// A file the repair reads or writes, and what it is to the repair.
struct UsedFile {
  std::string path;  // as the repair knows it
  std::string_view role;
  FileKey key;
  std::optional<std::size_t> copy = std::nullopt;  // the copy it is the destination of
};

// Copy destinations first, then sources: a source is also a resolved mesh,
// and the refusal names its more telling part.
std::vector<UsedFile> used_files(const std::string& path, const RepairOutcome& r) {
  std::vector<UsedFile> out;
  out.push_back(UsedFile{path, msg::kInputRole, file_key(path)});
  for (const std::string& f : r.included) out.push_back(UsedFile{f, msg::kIncludedRole, file_key(f)});
  for (std::size_t i = 0; i < r.mesh_copies.size(); ++i) {
    const std::string& to = r.mesh_copies[i].to;
    out.push_back(UsedFile{to, msg::kCopyDestinationRole, file_key(to), i});
  }
  for (const MeshCopy& c : r.mesh_copies) out.push_back(UsedFile{c.from, msg::kCopySourceRole, file_key(c.from)});
  for (const std::string& m : r.meshes) out.push_back(UsedFile{m, msg::kMeshRole, file_key(m)});
  return out;
}

// The first used file that key names, passing over the destination of copy
// `own`.
const UsedFile* clash(const FileKey& key, const std::vector<UsedFile>& used,
                      std::optional<std::size_t> own = std::nullopt) {
  for (const UsedFile& u : used) {
    if (u.key == key && !(own && u.copy == own)) return &u;
  }
  return nullptr;
}

}  // namespace

Result<RepairOutcome, DoctorError> repair(const std::string& path, const RepairOptions& options) {
  QV_TRY(loaded, load(path));
  std::vector<xml::Node>& children = loaded->root.children;
  RepairOutcome out;
  out.included = std::move(loaded->included);
  // Before the passes: the base-name pass rewrites references.
  out.meshes = resolved_meshes(children, loaded->base_dir);
  if (options.normalize_axes) normalize_axes(children, out.applied);
  if (options.inject_limits) inject_limits(children, out.applied);
  if (options.compute_inertials) repair_inertials(children, loaded->base_dir, options.density, out.applied, out.skipped);
  if (options.dedupe_mesh_basenames) dedupe_mesh_basenames(children, loaded->base_dir, out);
  out.text = "<?xml version=\"1.0\"?>\n";
  xml::write_element(out.text, loaded->root, 0);
  return out;
}

Result<void, DoctorError> check_output(const std::string& path, const std::string& out) {
  const auto entry = fs::symlink_status(out);
  if (!entry.ok()) return {};
  if (entry->kind == fs::Kind::kLink) return err(DoctorError{DoctorError::Kind::OutIsLink, out, path});
  if (is_special(*entry)) {
    return err(DoctorError{DoctorError::Kind::OutIsSpecial, out, path, std::string(node_text(*entry))});
  }
  // out is a regular file here, the file a write would replace.
  const auto input = fs::status(path);
  if (input.ok() && input->same_file(*entry)) return err(DoctorError{DoctorError::Kind::OutIsInput, out, path});
  return {};
}

Result<void, DoctorError> check_copy(const MeshCopy& copy) {
  const auto entry = fs::symlink_status(copy.to);
  if (entry.ok() && is_special(*entry)) {
    return err(DoctorError{DoctorError::Kind::CopyIsSpecial, copy.to, copy.from, std::string(node_text(*entry))});
  }
  return {};
}

Result<void, DoctorError> check_targets(const std::string& path, const std::string& out,
                                        const RepairOutcome& outcome) {
  QV_TRY(free_out, check_output(path, out));
  for (const MeshCopy& c : outcome.mesh_copies) {
    QV_TRY(free_copy, check_copy(c));
  }
  const std::vector<UsedFile> used = used_files(path, outcome);
  if (const UsedFile* u = clash(file_key(out), used)) {
    return err(DoctorError{DoctorError::Kind::OutIsInUse, out, path, std::string(u->role), u->path});
  }
  for (const UsedFile& target : used) {
    if (!target.copy || fs::symlink_status(target.path).ok()) continue;
    if (const UsedFile* u = clash(target.key, used, target.copy)) {
      const MeshCopy& c = outcome.mesh_copies[*target.copy];
      return err(DoctorError{DoctorError::Kind::CopyIsInUse, c.to, c.from, std::string(u->role), u->path});
    }
  }
  return {};
}

}  // namespace quorvel::doctor::repair
