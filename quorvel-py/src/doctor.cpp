// The module function doctor: diagnosis (and repair) of a URDF or xacro file.
#include <sys/stat.h>

#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bind.hpp"
#include "quorvel/base/fs.hpp"
#include "quorvel/base/io.hpp"
#include "quorvel/base/numfmt.hpp"
#include "quorvel/base/path.hpp"
#include "quorvel/base/text.hpp"
#include "quorvel/doctor/doctor.hpp"
#include "quorvel/doctor/repair.hpp"

namespace quorvel::py {
namespace {

PyObject* finding_dict(const doctor::Finding& f) {
  DictBuilder d;
  d.set("code", to_py(f.code));
  d.set("severity", to_py(doctor::severity_text(f.severity)));
  d.set("message", to_py(f.message));
  d.set("fix_hint", to_py(f.fix_hint));
  d.set("auto_fixable", to_py(f.auto_fixable));
  return d.release();
}

PyObject* action_dict(const doctor::repair::RepairAction& action) {
  DictBuilder d;
  d.set("code", to_py(action.code));
  d.set("target", to_py(action.target));
  d.set("detail", to_py(action.detail));
  return d.release();
}

PyObject* copy_dict(const doctor::repair::MeshCopy& c) {
  DictBuilder d;
  d.set("from", to_py(lossy_utf8(c.from)));
  d.set("to", to_py(lossy_utf8(c.to)));
  return d.release();
}

// {stem}.repaired.urdf beside the input, where its relative mesh references
// keep resolving.
std::string default_output(const std::string& path) {
  const auto stem = path_stem(path);
  const std::string_view name = stem && is_valid_utf8(*stem) ? *stem : std::string_view("robot");
  return path_with_file_name(path, std::string(name) + ".repaired.urdf");
}

// Written to a temporary sibling renamed over out: a file or link at out is
// replaced and never written through, and a file replaced keeps its
// permission bits. The rename never replaces anything else, so a directory or
// special file that took out's place after check_output is refused as well.
Result<void, std::string> write_output(const std::string& out, std::string_view text) {
  const auto old = fs::symlink_status(out);
  auto file = fs::WritableFile::create(out);
  if (!file.ok()) return err(file.error().text);
  if (auto w = file->write(text); !w.ok()) return err(w.error().text);
  if (old.ok() && old->kind == fs::Kind::kFile && ::chmod(file->temp_path().c_str(), old->permissions) != 0) {
    return err(os_error_text(errno));
  }
  if (auto c = file->commit(); !c.ok()) return err(c.error().text);
  return {};
}

[[noreturn]] void raise_copy_failed(const doctor::repair::MeshCopy& c, std::string_view why) {
  raise_value_error(quorvel::format("mesh copy `{}` -> `{}` failed: {}", lossy_utf8(c.from), lossy_utf8(c.to), why));
}

// Every copy's source, read before anything is written, so that one that
// cannot be read fails the repair with the tree untouched. Only regular
// files are read: a FIFO put there meanwhile cannot block the repair.
std::vector<std::string> read_copy_sources(const std::vector<doctor::repair::MeshCopy>& copies) {
  std::vector<std::string> out;
  for (const doctor::repair::MeshCopy& c : copies) {
    auto bytes = read_regular_file(c.from);
    if (!bytes.ok()) raise_copy_failed(c, bytes.error());
    out.push_back(std::move(*bytes));
  }
  return out;
}

// Copies never replace anything: the destination is created exclusively, and
// one that already holds exactly the source's bytes counts as copied. Only a
// regular file there is read back.
Result<void, std::string> copy_mesh(const doctor::repair::MeshCopy& c, const std::string& bytes) {
  auto made = fs::create_exclusive(c.to, bytes);
  if (made.ok()) return {};
  if (made.error().code == EEXIST) {
    const auto there = read_regular_file(c.to);
    if (there.ok() && *there == bytes) return {};
  }
  return err(made.error().text);
}

PyObject* repair_dict(const std::string& path, const std::optional<std::string>& out, double density) {
  if (!std::isfinite(density) || !(density > 0.0)) {
    raise_value_error(quorvel::format("density must be finite and > 0 kg/m^3, got {}", density));
  }
  doctor::repair::RepairOptions options;
  options.density = density;
  auto repaired = doctor::repair::repair(path, options);
  if (!repaired.ok()) raise_value_error(repaired.error().message());
  const doctor::repair::RepairOutcome& r = *repaired;
  const std::string target = out ? *out : default_output(path);
  // Every target is checked before anything is written, so a refused repair
  // leaves the tree as it was.
  if (auto free = doctor::repair::check_targets(path, target, r); !free.ok()) raise_value_error(free.error().message());
  const std::vector<std::string> sources = read_copy_sources(r.mesh_copies);
  if (auto w = write_output(target, r.text); !w.ok()) {
    raise_value_error(quorvel::format("failed to write `{}`: {}", lossy_utf8(target), w.error()));
  }
  Object copies = Object::own(PyList_New(0));
  for (std::size_t i = 0; i < r.mesh_copies.size(); ++i) {
    const doctor::repair::MeshCopy& c = r.mesh_copies[i];
    if (auto done = copy_mesh(c, sources[i]); !done.ok()) raise_copy_failed(c, done.error());
    Object d = Object::own(copy_dict(c));
    if (PyList_Append(copies.get(), d.get()) < 0) raise_current();
  }
  DictBuilder d;
  d.set("out", to_py(lossy_utf8(target)));
  d.set("applied", make_list(r.applied.size(), [&](std::size_t i) { return action_dict(r.applied[i]); }));
  d.set("skipped", make_list(r.skipped.size(), [&](std::size_t i) { return action_dict(r.skipped[i]); }));
  d.set("mesh_copies", to_py(std::move(copies)));
  return d.release();
}

PyObject* doctor_fn(const Args& a) {
  const std::string path = a.get<FsPath>("path");
  const bool repair = a.get<bool>("repair");
  const std::optional<std::string> out = a.get<std::optional<FsPath>>("out");
  const double density = a.get<double>("density");

  auto report = doctor::diagnose(path);
  if (!report.ok()) raise_value_error(report.error().message());
  const doctor::DoctorReport& r = *report;

  DictBuilder result;
  result.set("findings", make_list(r.findings.size(), [&](std::size_t i) { return finding_dict(r.findings[i]); }));
  result.set("errors", to_py(r.errors));
  result.set("warnings", to_py(r.warnings));
  result.set("infos", to_py(r.infos));
  result.set("clean", to_py(r.findings.empty()));
  if (!repair) {
    if (out) raise_value_error("out only applies together with repair=True");
    result.set("repair", to_py(std::nullopt));
    return result.release();
  }
  result.set("repair", repair_dict(path, out, density));
  return result.release();
}

const bool registered = register_function<&doctor_fn>(
    "doctor(path, repair=False, out=None, density=1000.0)\n--\n\n"
    "Diagnose a URDF or xacro robot description without compiling it.\n"
    "\n"
    "Reads the file with the doctor's own XML reader (xacro files, and .urdf\n"
    "files declaring xmlns:xacro, are expanded first) and checks links, joints\n"
    "and meshes: missing or non-physical inertials (A001, A002, A010), mesh\n"
    "references that do not resolve or cannot be used for collision (A003,\n"
    "A006), shared mesh base names (A004), visuals without collisions (A005),\n"
    "axes (A008, A009), limits (A007, A014, A016), mimics (A011, A012), xacro\n"
    "leftovers (A013), duplicate names (A015) and malformed origins (A016).\n"
    "\n"
    "Returns a dict: findings (list of dicts with code, severity, message,\n"
    "fix_hint, auto_fixable; errors first, then by code), errors, warnings,\n"
    "infos, clean (no findings at all) and repair (None unless repair=True).\n"
    "\n"
    "With repair=True the mechanical faults (axes, limits, missing inertials at\n"
    "`density` kg/m^3, colliding mesh base names) are repaired into a new file,\n"
    "`out` or {stem}.repaired.urdf beside the input, and the planned mesh copies\n"
    "are made; the input is never modified. `repair` then holds out, applied,\n"
    "skipped and mesh_copies. Raises ValueError when the file cannot be read,\n"
    "parsed or expanded, or the repaired copy cannot be written. An output that\n"
    "is a symbolic link, the input itself, or not a regular file (a directory,\n"
    "device, FIFO or socket), and a mesh copy onto a directory or special file,\n"
    "are refused before anything is written, as is an output or copy that is\n"
    "the same file as one the repair reads or makes (an included xacro file, a\n"
    "referenced mesh, a planned copy's source or destination).");

}  // namespace
}  // namespace quorvel::py
