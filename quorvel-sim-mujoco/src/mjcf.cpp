#include "quorvel/sim_mujoco/mjcf.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <set>
#include <unordered_map>

#include "quorvel/base/numfmt.hpp"
#include "quorvel/base/text.hpp"
#include "quorvel/model/inertia_text.hpp"

namespace quorvel::sim_mujoco::mjcf {

namespace {

using model::Model;
using spatial::Se3;

bool finite_pose(const Se3& x) {
  const auto& q = x.rotation;
  return std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z) && std::isfinite(q.w) &&
         x.translation.allFinite();
}

template <class Range>
bool all_finite(const Range& r) {
  for (double v : r)
    if (!std::isfinite(v)) return false;
  return true;
}

bool positive(double x) { return std::isfinite(x) && x > 0.0; }

void indent(std::string& out, std::size_t blanks) { out.append(blanks, ' '); }

std::string vec3(double a, double b, double c) { return fmt_mjcf(a) + " " + fmt_mjcf(b) + " " + fmt_mjcf(c); }

// The numbers a primitive's size attribute holds, in written order.
std::vector<double> shape_sizes(const model::CollisionShape& shape) {
  struct V {
    std::vector<double> operator()(const model::BoxShape& b) const {
      return {b.half_extents.x(), b.half_extents.y(), b.half_extents.z()};
    }
    std::vector<double> operator()(const model::SphereShape& s) const { return {s.radius}; }
    std::vector<double> operator()(const model::CylinderShape& c) const { return {c.radius, c.length * 0.5}; }
    std::vector<double> operator()(const model::CapsuleShape& c) const { return {c.radius, c.length * 0.5}; }
    std::vector<double> operator()(const model::ConvexHullShape&) const { return {}; }
  };
  return std::visit(V{}, shape);
}

std::string prop_shape_text(const PropShape& shape) {
  struct V {
    std::string operator()(const PropBox& b) const {
      return "type=\"box\" size=\"" + vec3(b.half_extents[0], b.half_extents[1], b.half_extents[2]) + "\"";
    }
    std::string operator()(const PropSphere& s) const { return "type=\"sphere\" size=\"" + fmt_mjcf(s.radius) + "\""; }
    std::string operator()(const PropCylinder& c) const {
      return "type=\"cylinder\" size=\"" + fmt_mjcf(c.radius) + " " + fmt_mjcf(c.length * 0.5) + "\"";
    }
  };
  return std::visit(V{}, shape);
}

std::array<double, 3> prop_inertia(const PropSpec& p) {
  struct V {
    double m;
    std::array<double, 3> operator()(const PropBox& b) const {
      const double a = b.half_extents[0], bb = b.half_extents[1], c = b.half_extents[2];
      return {m / 3.0 * (bb * bb + c * c), m / 3.0 * (a * a + c * c), m / 3.0 * (a * a + bb * bb)};
    }
    std::array<double, 3> operator()(const PropSphere& s) const {
      const double i = 0.4 * m * s.radius * s.radius;
      return {i, i, i};
    }
    std::array<double, 3> operator()(const PropCylinder& c) const {
      const double r = c.radius, l = c.length;
      const double ixy = m * (3.0 * r * r + l * l) / 12.0;
      return {ixy, ixy, 0.5 * m * r * r};
    }
  };
  std::array<double, 3> i = std::visit(V{p.mass}, p.shape);
  // The formulas meet A + B >= C exactly, but a flat box or a short cylinder
  // can miss it by rounding, and MuJoCo refuses that with no tolerance: the
  // largest moment is held to the sum of the other two.
  const std::size_t big = static_cast<std::size_t>(std::max_element(i.begin(), i.end()) - i.begin());
  i[big] = std::min(i[big], i[(big + 1) % 3] + i[(big + 2) % 3]);
  return i;
}

bool prop_dims_ok(const PropShape& shape) {
  struct V {
    bool operator()(const PropBox& b) const {
      return positive(b.half_extents[0]) && positive(b.half_extents[1]) && positive(b.half_extents[2]);
    }
    bool operator()(const PropSphere& s) const { return positive(s.radius); }
    bool operator()(const PropCylinder& c) const { return positive(c.radius) && positive(c.length); }
  };
  return std::visit(V{}, shape);
}

// Index invariants that the loader guarantees and a hand-built model might
// break; everything after this reads the model's vectors without further checks.
Result<void, MujocoError> check_model(const Model& m) {
  const std::size_t n = m.ndof;
  if (m.joint_names.size() != n || m.kinds.size() != n || m.parents.size() != n || m.placements.size() != n ||
      m.axes.size() != n || m.limits.size() != n || m.inertias.size() != n)
    return err(MujocoError::mjcf("model is inconsistent: per-joint lists do not have ndof entries"));
  for (std::size_t j = 0; j < n; ++j) {
    if (m.parents[j] && *m.parents[j] >= j)
      return err(MujocoError::mjcf(quorvel::format("model is inconsistent: joint {} has parent {}", j, *m.parents[j])));
    if (m.kinds[j] != model::JointKind::Revolute && m.kinds[j] != model::JointKind::Prismatic)
      return err(MujocoError::mjcf(quorvel::format("model is inconsistent: joint {} is not movable", j)));
  }
  for (const auto& f : m.frames)
    if (f.parent && *f.parent >= n)
      return err(MujocoError::mjcf("model is inconsistent: a link frame names a joint beyond ndof"));
  for (const auto& c : m.collisions)
    if (c.frame >= m.frames.size())
      return err(MujocoError::mjcf("model is inconsistent: a collision geom names a missing link frame"));
  return {};
}

// MuJoCo refuses a document that repeats a name among elements of one kind.
// Bodies "b_..." and servos "pos_..." repeat exactly when joint names do, and
// sanitizing maps distinct names onto one ("j x", "j_x"): both are refused,
// naming the originals; prop free joints share the joints' kind. Link names
// reach only geom names, which their index keeps apart, so a link name may
// repeat, but links that read alike in the document are refused too.
// Sanitized name -> the index of the first of `names` that gives it; fails
// on two different names that sanitize alike, and on a repeated name unless
// `repeats_ok`.
template <class Names>
Result<std::unordered_map<std::string, std::size_t>, MujocoError> sanitized_names(std::string_view kind,
                                                                                  const Names& names,
                                                                                  bool repeats_ok) {
  std::unordered_map<std::string, std::size_t> out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto [it, fresh] = out.emplace(sanitize(names[i]), i);
    if (fresh) continue;
    if (names[it->second] != names[i])
      return err(MujocoError::mjcf(quorvel::format("duplicate {} name `{}` (after sanitizing `{}` and `{}`)", kind,
                                                   it->first, names[it->second], names[i])));
    if (!repeats_ok)
      return err(MujocoError::mjcf(
          quorvel::format("duplicate {} name `{}`: MuJoCo needs each {} name once", kind, names[i], kind)));
  }
  return out;
}

// The first link the body of dof `j` carries (the joint's child link), or none
// in a hand-built model without one.
const std::string* child_link(const Model& m, std::size_t j) {
  for (const auto& f : m.frames)
    if (f.parent == j) return &f.name;
  return nullptr;
}

// "link `{}`" of the body's first link, else "joint `{}`".
std::string body_subject(const Model& m, std::size_t j) {
  const std::string* link = child_link(m, j);
  return link ? "link `" + *link + "`" : "joint `" + m.joint_names[j] + "`";
}

// The body's first link, followed by the links fixed to it when there are
// any: the body's inertia is theirs together.
std::string inertia_subject(const Model& m, std::size_t j) {
  std::string out = body_subject(m, j);
  std::string fixed;
  bool first = true;
  for (const auto& f : m.frames) {
    if (f.parent != j) continue;
    if (first) {
      first = false;
      continue;
    }
    fixed += (fixed.empty() ? "`" : ", `") + f.name + "`";
  }
  if (!fixed.empty()) out += " (with the links fixed to it: " + fixed + ")";
  return out;
}

// MuJoCo finds a joint by its name (a position servo names its joint), and so
// does every user of the document: an unnamed joint is refused, servos or not.
Result<void, MujocoError> check_names(const Model& m, const MjcfOptions& o) {
  for (std::size_t j = 0; j < m.ndof; ++j) {
    if (!m.joint_names[j].empty()) continue;
    const std::string* link = child_link(m, j);
    const std::string which = link ? quorvel::format("the joint that moves link `{}`", *link)
                                   : quorvel::format("joint {} (counting movable joints from 0)", j);
    return err(MujocoError::mjcf(quorvel::format(
        "{} has an empty name: MuJoCo refers to joints by name (a position servo names its joint)", which)));
  }
  QV_TRY(joints, sanitized_names("joint", m.joint_names, false));
  for (const auto& p : o.props) {
    const auto it = joints->find("prop_" + sanitize(p.name) + "_free");
    if (it != joints->end())
      return err(MujocoError::mjcf(quorvel::format(
          "duplicate joint name `{}` (after sanitizing joint `{}` and prop `{}`)", it->first,
          m.joint_names[it->second], p.name)));
  }
  std::vector<std::string> links;
  links.reserve(m.frames.size());
  for (const auto& f : m.frames) links.push_back(f.name);
  QV_TRY(link_names, sanitized_names("link", links, true));
  return {};
}

struct Geoms {
  std::vector<std::vector<std::string>> per_body;  // by dof
  std::vector<std::string> world;
  std::vector<std::string> assets;
  std::size_t skipped = 0;
  std::size_t empty = 0;
  std::size_t written = 0;
};

Result<Geoms, MujocoError> collision_pass(const Model& m, const MjcfOptions& o) {
  Geoms g;
  g.per_body.resize(m.ndof);
  const std::string mat = material_attrs(o.default_material);
  for (std::size_t i = 0; i < m.collisions.size(); ++i) {
    const auto& c = m.collisions[i];
    const auto& link = m.frames[c.frame];
    const Se3 pose = Se3::compose(link.placement, c.origin);
    const std::string name = quorvel::format("col{}_{}", i, sanitize(link.name));
    auto& target = link.parent ? g.per_body[*link.parent] : g.world;

    if (auto shape = geom_xml(c.shape)) {
      const std::vector<double> sizes = shape_sizes(c.shape);
      if (!all_finite(sizes)) return err(MujocoError::non_finite("geom size"));
      // MuJoCo refuses a geom with a size that is not above zero (the written
      // half length of a cylinder or capsule included): it encloses nothing.
      if (std::any_of(sizes.begin(), sizes.end(), [](double v) { return !(v > 0.0); })) {
        ++g.empty;
        continue;
      }
      if (!finite_pose(pose)) return err(MujocoError::non_finite("geom pose"));
      target.push_back("<geom name=\"" + name + "\" " + *shape + mat + " " + pose_attrs(pose) + "/>");
      ++g.written;
      continue;
    }
    if (!o.export_hull_meshes) {
      ++g.skipped;
      continue;
    }
    const auto& hull = std::get<model::ConvexHullShape>(c.shape).points;
    std::vector<ConvexPiece> pieces;
    if (o.decomposer) pieces = o.decomposer->decompose(hull);
    else pieces.push_back(ConvexPiece{hull});
    if (pieces.empty())
      return err(MujocoError::mjcf(quorvel::format("decomposer returned no pieces for hull collider `{}`", name)));
    for (std::size_t k = 0; k < pieces.size(); ++k) {
      const std::string piece = pieces.size() == 1 ? name : quorvel::format("{}_p{}", name, k);
      const std::string mesh = "mesh_" + piece;
      const auto& vs = pieces[k].vertices;
      if (vs.size() < 4)
        return err(MujocoError::mjcf(
            quorvel::format("hull mesh `{}`: MuJoCo needs at least 4 vertices, got {}", mesh, vs.size())));
      std::string vertex;
      for (const auto& v : vs) {
        if (!v.allFinite()) return err(MujocoError::non_finite("hull mesh vertex"));
        if (!vertex.empty()) vertex += ' ';
        vertex += vec3(v.x(), v.y(), v.z());
      }
      if (!finite_pose(pose)) return err(MujocoError::non_finite("geom pose"));
      g.assets.push_back("<mesh name=\"" + mesh + "\" vertex=\"" + vertex + "\"/>");
      target.push_back("<geom name=\"" + piece + "\" type=\"mesh\" mesh=\"" + mesh + "\"" + mat + " " +
                       pose_attrs(pose) + "/>");
      ++g.written;
    }
  }
  return g;
}

// MuJoCo's XML reader (TinyXML2) refuses a document in which more than 498
// elements with content nest inside one another, <mujoco> counted
// (XML_ELEMENT_DEPTH_EXCEEDED). Every robot body holds a joint and an
// inertial, inside <mujoco> and <worldbody>: 496 nested bodies at most.
constexpr std::size_t kMaxBodyDepth = 496;

// MuJoCo's least mass of a moving body (mjMINVAL); also the least principal
// moment of a body given by its diagonal inertia.
constexpr double kMinBodyMass = 1e-15;

// What MuJoCo's compiler (as of 4.0) accepts as the `fullinertia` of a moving
// body: it diagonalises the tensor with a Jacobi iteration and needs principal
// moments of at least 1e-14 with A + B >= C in every order, compared exactly.
// A diagonal tensor it takes as it is, so the rule is applied here to the same
// numbers and a tensor just on A + B = C passes. Any other tensor it turns
// towards its principal axes, and the diagonal it ends with lies between the
// exact least and greatest moment up to rounding (measured below 2e-15 of the
// largest, at every scale): exact moments must clear both limits by a margin
// of 32 epsilon of the largest, which refuses tensors within rounding of
// A + B = C that MuJoCo may take either way.
constexpr double kMinPrincipalMoment = 1e-14;
constexpr double kRoundingMargin = 32.0 * std::numeric_limits<double>::epsilon();

std::optional<std::string> inertia_fault(const Model& m, std::size_t j, const Eigen::Matrix3d& ic) {
  const auto subject = [&] { return inertia_subject(m, j); };
  const auto triangle = [&](double a, double b, double c) {
    return quorvel::format(model::inertia_text::kTriangle, subject(), a, b, c);
  };
  const auto zero = [&] { return quorvel::format(model::inertia_text::kZero, subject()); };
  const auto negative = [&](double a) { return quorvel::format(model::inertia_text::kNegative, subject(), a); };
  const auto small = [&](double a) {
    return quorvel::format(
        "{} <inertia> has a principal moment ({:.4e}) too close to zero: MuJoCo needs at least 1e-14 about every "
        "principal axis of a moving body",
        subject(), a);
  };

  if (ic(0, 1) == 0.0 && ic(0, 2) == 0.0 && ic(1, 2) == 0.0) {
    std::array<double, 3> d{ic(0, 0), ic(1, 1), ic(2, 2)};
    std::sort(d.begin(), d.end());
    if (d[2] <= 0.0) return zero();
    if (d[0] < 0.0) return negative(d[0]);
    if (d[0] < kMinPrincipalMoment) return small(d[0]);
    if (d[0] + d[1] < d[2]) return triangle(d[0], d[1], d[2]);
    return std::nullopt;
  }
  const spatial::PrincipalMoments pm = spatial::principal_moments(ic);
  const double a = pm.scaled[0], b = pm.scaled[1], c = pm.scaled[2];
  const double tol = std::max(std::fabs(a), std::fabs(c)) * kRoundingMargin;
  const auto real = [&](double x) { return std::ldexp(x, pm.exponent); };
  if (c <= tol) return zero();
  if (a < -tol) return negative(real(a));
  if (a < std::ldexp(kMinPrincipalMoment, -pm.exponent) + tol) return small(real(a));
  if (a + b < c) return triangle(real(a), real(b), real(c));
  if (a + b < c + tol)
    return quorvel::format(
        "{0} <inertia> is on the edge of the rigid-body triangle inequality: principal moments ({1:.4e}, {2:.4e}, "
        "{3:.4e}) meet {1:.4e} + {2:.4e} ≥ {3:.4e} only within rounding, where MuJoCo's own diagonalisation of the "
        "written tensor may refuse the body",
        subject(), real(a), real(b), real(c));
  return std::nullopt;
}

// Opening lines of one robot body: body, joint, inertial and its geoms.
Result<void, MujocoError> open_body(std::string& out, const Model& m, const MjcfOptions& o, const Geoms& g,
                                    std::size_t j, std::size_t depth) {
  const std::size_t ind = 2 * depth;
  if (depth - 1 > kMaxBodyDepth)
    return err(MujocoError::mjcf(quorvel::format(
        "{} sits {} movable joints deep (joint `{}`): MuJoCo's XML reader takes at most {} nested bodies "
        "(XML_ELEMENT_DEPTH_EXCEEDED)",
        body_subject(m, j), depth - 1, m.joint_names[j], kMaxBodyDepth)));
  const std::string name = sanitize(m.joint_names[j]);
  const MassComInertia mci = mass_com_inertia(m.inertias[j]);
  if (!positive(mci.mass))
    return err(MujocoError::mjcf(
        quorvel::format("joint `{}` carries non-positive mass {}", m.joint_names[j], mci.mass)));
  if (mci.mass < kMinBodyMass)
    return err(MujocoError::mjcf(quorvel::format(
        "joint `{}` carries mass {}, below the 1e-15 MuJoCo needs for a moving body", m.joint_names[j], mci.mass)));
  // MuJoCo would load a non-finite pose or axis and refuse non-finite inertia
  // with a misleading message: refuse them here, naming the value.
  if (!finite_pose(m.placements[j])) return err(MujocoError::non_finite("body pose"));
  if (!m.axes[j].allFinite()) return err(MujocoError::non_finite("joint axis"));
  const Eigen::Matrix3d& ic = mci.inertia;
  if (!mci.com.allFinite() || !ic.allFinite()) return err(MujocoError::non_finite("body inertia"));
  if (auto fault = inertia_fault(m, j, ic)) return err(MujocoError::mjcf(std::move(*fault)));

  indent(out, ind);
  out += "<body name=\"b_" + name + "\" " + pose_attrs(m.placements[j]) + ">\n";
  indent(out, ind + 2);
  const auto& axis = m.axes[j];
  out += "<joint name=\"" + name + "\" type=\"" +
         (m.kinds[j] == model::JointKind::Prismatic ? "slide" : "hinge") + "\" axis=\"" +
         vec3(axis.x(), axis.y(), axis.z()) + "\"";
  if (m.limits[j]) out += " range=\"" + fmt_mjcf(m.limits[j]->first) + " " + fmt_mjcf(m.limits[j]->second) + "\"";
  if (o.joint_damping > 0.0) out += " damping=\"" + fmt_mjcf(o.joint_damping) + "\"";
  out += "/>\n";
  indent(out, ind + 2);
  out += "<inertial pos=\"" + vec3(mci.com.x(), mci.com.y(), mci.com.z()) + "\" mass=\"" + fmt_mjcf(mci.mass) +
         "\" fullinertia=\"" + vec3(ic(0, 0), ic(1, 1), ic(2, 2)) + " " + vec3(ic(0, 1), ic(0, 2), ic(1, 2)) +
         "\"/>\n";
  for (const auto& geom : g.per_body[j]) {
    indent(out, ind + 2);
    out += geom;
    out += '\n';
  }
  return {};
}

// Writes every robot body depth first, roots and children in index order.
// An explicit stack: chains of any length compile, and a recursion per body
// would overflow the thread's stack on a long one.
Result<void, MujocoError> emit_bodies(std::string& out, const Model& m, const MjcfOptions& o, const Geoms& g) {
  std::vector<std::vector<std::size_t>> children(m.ndof);
  std::vector<std::size_t> roots;
  for (std::size_t j = 0; j < m.ndof; ++j) (m.parents[j] ? children[*m.parents[j]] : roots).push_back(j);

  struct Open {
    std::size_t joint;
    std::size_t next_child;
  };
  // The indentation alone grows with the square of a chain's length: reserve
  // it (and a rough line length) up front instead of regrowing the text.
  std::vector<std::size_t> depth(m.ndof, 2);
  std::size_t reserve = 0;
  for (std::size_t j = 0; j < m.ndof; ++j) {
    if (m.parents[j]) depth[j] = depth[*m.parents[j]] + 1;
    const std::size_t lines = 4 + g.per_body[j].size();
    // Bodies beyond the depth MuJoCo reads end generation.
    reserve += lines * (2 * std::min(depth[j], kMaxBodyDepth + 2) + 2) + 256 + 160 * g.per_body[j].size();
  }
  out.reserve(out.size() + reserve);

  std::vector<Open> stack;
  for (std::size_t root : roots) {
    QV_TRY(st, open_body(out, m, o, g, root, 2));
    stack.push_back({root, 0});
    while (!stack.empty()) {
      Open& top = stack.back();
      const auto& kids = children[top.joint];
      if (top.next_child < kids.size()) {
        const std::size_t child = kids[top.next_child++];
        QV_TRY(st2, open_body(out, m, o, g, child, stack.size() + 2));
        stack.push_back({child, 0});
        continue;
      }
      indent(out, 2 * (stack.size() + 1));
      out += "</body>\n";
      stack.pop_back();
    }
  }
  return {};
}

void write_extra_xml(std::string& out, std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    indent(out, 4);
    out += trim_ws_end(line);
    out += '\n';
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

}  // namespace

std::string sanitize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const Utf8Step step = utf8_decode(text);
    const std::string_view unit = text.substr(0, step.len);
    text.remove_prefix(step.len);
    // XML 1.0 cannot carry the other C0 controls either, not even as
    // character references.
    if (step.ok && (is_unicode_ws(step.cp) || step.cp < 0x20)) {
      out += '_';
      continue;
    }
    if (unit.size() == 1) {
      switch (unit[0]) {
        case '"': out += "&quot;"; continue;
        case '&': out += "&amp;"; continue;
        case '\'': out += "&apos;"; continue;
        case '<': out += "&lt;"; continue;
        case '>': out += "&gt;"; continue;
        default: break;
      }
    }
    out += unit;
  }
  return out;
}

std::string pose_attrs(const Se3& x) {
  const auto& t = x.translation;
  const auto& q = x.rotation;
  return "pos=\"" + vec3(t.x(), t.y(), t.z()) + "\" quat=\"" + fmt_mjcf(q.w) + " " + vec3(q.x, q.y, q.z) + "\"";
}

std::optional<std::string> geom_xml(const model::CollisionShape& shape) {
  struct V {
    std::optional<std::string> operator()(const model::BoxShape& b) const {
      return "type=\"box\" size=\"" + vec3(b.half_extents.x(), b.half_extents.y(), b.half_extents.z()) + "\"";
    }
    std::optional<std::string> operator()(const model::SphereShape& s) const {
      return "type=\"sphere\" size=\"" + fmt_mjcf(s.radius) + "\"";
    }
    std::optional<std::string> operator()(const model::CylinderShape& c) const {
      return "type=\"cylinder\" size=\"" + fmt_mjcf(c.radius) + " " + fmt_mjcf(c.length * 0.5) + "\"";
    }
    std::optional<std::string> operator()(const model::CapsuleShape& c) const {
      return "type=\"capsule\" size=\"" + fmt_mjcf(c.radius) + " " + fmt_mjcf(c.length * 0.5) + "\"";
    }
    std::optional<std::string> operator()(const model::ConvexHullShape&) const { return std::nullopt; }
  };
  return std::visit(V{}, shape);
}

MassComInertia mass_com_inertia(const spatial::SpatialInertia& inertia) {
  const auto& s = inertia.matrix;
  MassComInertia r;
  r.mass = s(0, 0);
  if (!positive(r.mass)) return r;
  const double m = r.mass;
  const Eigen::Vector3d c(s(5, 1) / m, s(3, 2) / m, s(4, 0) / m);
  const Eigen::Matrix3d io = s.block<3, 3>(3, 3);
  r.com = c;
  r.inertia = io - m * (c.squaredNorm() * Eigen::Matrix3d::Identity() - c * c.transpose());
  return r;
}

Result<void, MujocoError> validate_prop(const PropSpec& p) {
  if (trim_ws(p.name).empty()) return err(MujocoError::mjcf("prop name must be non-empty"));
  if (!positive(p.mass))
    return err(MujocoError::mjcf(quorvel::format("prop `{}`: mass must be finite and > 0, got {}", p.name, p.mass)));
  if (!all_finite(p.pos)) return err(MujocoError::non_finite("prop pos"));
  if (p.quat) {
    const auto& q = *p.quat;
    const double norm = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    if (!all_finite(q) || norm < 1e-9)
      return err(MujocoError::mjcf(quorvel::format("prop `{}`: quat must be finite with non-zero norm", p.name)));
  }
  if (p.rgba) {
    for (float c : *p.rgba)
      if (!std::isfinite(c)) return err(MujocoError::non_finite("prop rgba"));
  }
  if (!prop_dims_ok(p.shape))
    return err(MujocoError::mjcf(quorvel::format("prop `{}`: shape dimensions must be finite and > 0", p.name)));
  // A prop is a free body, which MuJoCo loads only with a mass and every
  // principal moment of at least mjMINVAL.
  const auto inertia = prop_inertia(p);
  if (p.mass < kMinBodyMass || *std::min_element(inertia.begin(), inertia.end()) < kMinBodyMass)
    return err(MujocoError::mjcf(quorvel::format(
        "prop `{}`: mass {:.4e} and principal inertia ({:.4e}, {:.4e}, {:.4e}) must each be at least 1e-15 for MuJoCo "
        "to load a free body; make it heavier or larger",
        p.name, p.mass, inertia[0], inertia[1], inertia[2])));
  if (p.material) return ContactMaterial::validate(*p.material, quorvel::format("prop `{}`", p.name));
  return {};
}

Result<std::string, MujocoError> attach_body(const Model& model, std::string_view link) {
  const auto id = model.frame_id(link);
  if (!id || *id >= model.frames.size())
    return err(MujocoError::mjcf(quorvel::format(
        "attach_link `{}` is not a link of this robot (grasp welds need the link the gripper moves)", link)));
  const auto& parent = model.frames[*id].parent;
  if (!parent)
    return err(MujocoError::mjcf(
        quorvel::format("attach_link `{}` is welded to the world (no movable joint drives it) — a grasp weld needs a "
                        "link the robot can move",
                        link)));
  if (*parent >= model.joint_names.size())
    return err(MujocoError::mjcf("model is inconsistent: a link frame names a joint beyond ndof"));
  return "b_" + sanitize(model.joint_names[*parent]);
}

Result<MjcfDocument, MujocoError> mjcf_from_model(const Model& m, const MjcfOptions& o) {
  if (!m.has_inertia) return err(MujocoError{errors::NoInertia{}});
  if (!positive(o.timestep))
    return err(MujocoError::mjcf(quorvel::format("timestep must be finite and > 0, got {}", o.timestep)));
  if (!all_finite(o.gravity)) return err(MujocoError::non_finite("gravity"));
  if (!std::isfinite(o.joint_damping) || o.joint_damping < 0.0)
    return err(MujocoError::mjcf(quorvel::format("joint_damping must be finite and >= 0, got {}", o.joint_damping)));
  if (o.default_material) {
    QV_TRY(st, ContactMaterial::validate(*o.default_material, "MjcfOptions::default_material"));
  }

  MjcfDocument doc;
  std::set<std::string> prop_body_names;
  for (const auto& p : o.props) {
    QV_TRY(st, validate_prop(p));
    std::string body = "prop_" + sanitize(p.name);
    if (prop_body_names.count(body))
      return err(MujocoError::mjcf(quorvel::format("duplicate prop name `{}` (after sanitizing)", p.name)));
    prop_body_names.insert(body);
    doc.prop_bodies.emplace_back(p.name, std::move(body));
  }
  QV_TRY(st_model, check_model(m));
  QV_TRY(st_names, check_names(m, o));

  QV_TRY(geoms, collision_pass(m, o));
  const Geoms& g = *geoms;
  const std::string mat = material_attrs(o.default_material);

  std::string& out = doc.xml;
  out += "<mujoco model=\"" + sanitize(m.name) + "\">\n";
  out += "  <compiler angle=\"radian\" autolimits=\"true\"/>\n";
  out += "  <option timestep=\"" + fmt_mjcf(o.timestep) + "\" gravity=\"" +
         vec3(o.gravity[0], o.gravity[1], o.gravity[2]) + "\"/>\n";
  if (!g.assets.empty()) {
    out += "  <asset>\n";
    for (const auto& a : g.assets) out += "    " + a + "\n";
    out += "  </asset>\n";
  }
  out += "  <worldbody>\n";
  std::size_t geom_count = g.written;
  if (o.ground) {
    if (!std::isfinite(*o.ground)) return err(MujocoError::non_finite("ground_plane"));
    out += "    <geom name=\"quorvel_ground\" type=\"plane\" pos=\"0 0 " + fmt_mjcf(*o.ground) +
           "\" size=\"5 5 0.1\"" + mat + "/>\n";
    ++geom_count;
  }
  for (const auto& s : g.world) out += "    " + s + "\n";
  if (o.extra_xml) write_extra_xml(out, *o.extra_xml);
  QV_TRY(st_bodies, emit_bodies(out, m, o, g));

  for (std::size_t i = 0; i < o.props.size(); ++i) {
    const PropSpec& p = o.props[i];
    const std::string& body = doc.prop_bodies[i].second;
    out += "    <body name=\"" + body + "\" pos=\"" + vec3(p.pos[0], p.pos[1], p.pos[2]) + "\"";
    if (p.quat) {
      const auto& q = *p.quat;
      out += " quat=\"" + fmt_mjcf(q[0]) + " " + vec3(q[1], q[2], q[3]) + "\"";
    }
    out += ">\n";
    out += "      <freejoint name=\"" + body + "_free\"/>\n";
    const auto inertia = prop_inertia(p);
    out += "      <inertial pos=\"0 0 0\" mass=\"" + fmt_mjcf(p.mass) + "\" diaginertia=\"" +
           vec3(inertia[0], inertia[1], inertia[2]) + "\"/>\n";
    out += "      <geom name=\"" + body + "_geom\" " + prop_shape_text(p.shape) +
           material_attrs(p.material ? p.material : o.default_material);
    if (p.rgba) {
      const auto& c = *p.rgba;
      out += " rgba=\"" + fmt_mjcf_f32(c[0]) + " " + fmt_mjcf_f32(c[1]) + " " + fmt_mjcf_f32(c[2]) + " " +
             fmt_mjcf_f32(c[3]) + "\"";
    }
    out += "/>\n";
    out += "    </body>\n";
    ++geom_count;
  }
  out += "  </worldbody>\n";

  if (o.attach_link) {
    QV_TRY(attach, attach_body(m, *o.attach_link));
    if (!o.props.empty()) {
      out += "  <equality>\n";
      for (std::size_t i = 0; i < o.props.size(); ++i) {
        std::string weld = "grasp_" + sanitize(o.props[i].name);
        out += "    <weld name=\"" + weld + "\" body1=\"" + *attach + "\" body2=\"" + doc.prop_bodies[i].second +
               "\" anchor=\"0 0 0\" torquescale=\"1\" active=\"false\"/>\n";
        doc.grasp_welds.emplace_back(o.props[i].name, std::move(weld));
      }
      out += "  </equality>\n";
    }
  }

  if (o.actuators) {
    if (!positive(o.kp) || !std::isfinite(o.kv) || o.kv < 0.0)
      return err(MujocoError::mjcf(
          quorvel::format("position servo gains must be finite with kp > 0, got kp={} kv={}", o.kp, o.kv)));
    out += "  <actuator>\n";
    for (std::size_t j = 0; j < m.ndof; ++j) {
      const std::string name = sanitize(m.joint_names[j]);
      out += "    <position name=\"pos_" + name + "\" joint=\"" + name + "\" kp=\"" + fmt_mjcf(o.kp) + "\" kv=\"" +
             fmt_mjcf(o.kv) + "\"/>\n";
    }
    out += "  </actuator>\n";
  }
  out += "</mujoco>\n";

  doc.skipped_hull_colliders = g.skipped;
  doc.skipped_empty_colliders = g.empty;
  doc.dropped_mesh_colliders = m.dropped_collision_meshes;
  doc.body_count = m.ndof + o.props.size();
  doc.joint_count = m.ndof;
  doc.geom_count = geom_count;
  return doc;
}

}  // namespace quorvel::sim_mujoco::mjcf
