#include "quorvel/graph/validate.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <deque>
#include <unordered_map>

#include "quorvel/base/numfmt.hpp"
#include "quorvel/base/text.hpp"
#include "quorvel/dynamics/simulator.hpp"

namespace quorvel::graph::validate {
namespace {

using ir::PortRef;

std::string quoted_list(const std::vector<std::string>& names) {
  std::string s = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) s += ", ";
    s += debug_quote(names[i]);
  }
  return s + "]";
}

std::string port_ref_text(const PortRef& p) {
  if (p.kind == PortRef::Kind::Index) return quorvel::format("Index({})", p.index);
  return "Name(" + debug_quote(p.name) + ")";
}

std::string type_list(const std::vector<ir::PortType>& types) {
  std::string s = "[";
  for (std::size_t i = 0; i < types.size(); ++i) {
    if (i) s += ", ";
    s += ir::port_type_text(types[i]);
  }
  return s + "]";
}

bool all_finite(const auto& xs) {
  for (double x : xs) {
    if (!std::isfinite(x)) return false;
  }
  return true;
}

void check_config(const std::vector<double>& q, const model::Model& m, std::vector<std::string>& out) {
  if (q.size() != m.ndof) {
    out.push_back(quorvel::format("config length {} != model.ndof {}", q.size(), m.ndof));
  } else if (!all_finite(q)) {
    out.push_back("config contains a non-finite value");
  }
}

void check_world(const std::optional<double>& ground, const std::vector<ir::Box>& boxes,
                 std::vector<std::string>& out) {
  if (ground && !std::isfinite(*ground)) out.push_back("ground z must be finite");
  for (const auto& b : boxes) {
    if (!all_finite(b.center) || !all_finite(b.half)) {
      out.push_back("obstacle box has a non-finite value");
      break;
    }
  }
}

void check_frame(const std::optional<std::string>& frame, const model::Model& m, std::vector<std::string>& out) {
  if (frame && !m.frame_id(*frame)) out.push_back(quorvel::format("unknown frame `{}`", *frame));
}

// The node's parameter problems, in the order they are reported.
std::vector<std::string> check_params(const ir::NodeKind& kind, const model::Model& m) {
  std::vector<std::string> out;
  std::visit(
      [&](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, ir::StartConfig> || std::is_same_v<T, ir::NamedConfig>) {
          check_config(n.q, m, out);
        } else if constexpr (std::is_same_v<T, ir::GoalPose>) {
          if (!all_finite(n.m)) out.push_back("pose matrix contains a non-finite value");
        } else if constexpr (std::is_same_v<T, ir::Ik>) {
          check_frame(n.frame, m, out);
          if (n.seed) {
            if (n.seed->size() != m.ndof) {
              out.push_back(quorvel::format("seed length {} != model.ndof {}", n.seed->size(), m.ndof));
            } else if (!all_finite(*n.seed)) {
              out.push_back("seed contains a non-finite value");
            }
          }
        } else if constexpr (std::is_same_v<T, ir::MoveL>) {
          check_frame(n.frame, m, out);
        } else if constexpr (std::is_same_v<T, ir::PlanRrt> || std::is_same_v<T, ir::CollisionCheck>) {
          check_world(n.ground, n.boxes, out);
        } else if constexpr (std::is_same_v<T, ir::Control>) {
          // -0.0 compares equal to zero and passes.
          auto bad = [](double g) { return !std::isfinite(g) || g < 0; };
          if (bad(n.kp) || bad(n.kd)) out.push_back("kp/kd must be finite and non-negative");
          if (!m.has_inertia) out.push_back("Control requires a model with <inertial> data (has_inertia)");
        } else if constexpr (std::is_same_v<T, ir::GravityDrop>) {
          const bool duration_ok = std::isfinite(n.duration) && n.duration > 0;
          if (!duration_ok) out.push_back("duration must be finite and > 0");
          if (!std::isfinite(n.dt) || !(n.dt > 0)) {
            out.push_back("dt must be finite and > 0");
          } else if (std::isfinite(n.duration)) {
            if (auto over = gravity_drop_over_cap(n.duration, n.dt)) out.push_back(std::move(*over));
          }
          if (n.gravity && !all_finite(*n.gravity)) out.push_back("gravity must be finite");
          if (!m.has_inertia) out.push_back("GravityDrop requires a model with <inertial> data (has_inertia)");
        } else if constexpr (std::is_same_v<T, ir::Scope>) {
          const auto sig = parse_signal(n.signal);
          if (!sig) {
            out.push_back(quorvel::format("unknown scope signal `{}`", n.signal));
          } else if ((sig->kind == ScopeSignal::Kind::Q || sig->kind == ScopeSignal::Kind::Qd) &&
                     sig->joint >= m.ndof) {
            out.push_back(quorvel::format("scope joint index {} >= model.ndof {}", sig->joint, m.ndof));
          } else if (sig->kind == ScopeSignal::Kind::Energy && !m.has_inertia) {
            out.push_back("scope signal `energy` requires has_inertia");
          }
        }
      },
      kind.v);
  return out;
}

// An optional '+', then ASCII digits only, at most 2^64 - 1.
std::optional<std::uint64_t> parse_index(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

std::optional<std::string> gravity_drop_over_cap(double duration, double dt) {
  // Kept a double: a tiny dt makes the quotient huge or infinite, which no
  // integer type holds.
  const double steps = std::ceil(duration / dt);
  if (!(steps <= kMaxSimSteps)) {
    return quorvel::format("duration/dt implies {} sim steps (> {} cap); coarsen dt or shorten duration", steps,
                           static_cast<std::uint64_t>(kMaxSimSteps));
  }
  // Every step of dt costs up to 64 substeps, so the step cap alone lets a
  // small graph ask for hundreds of millions of forward-dynamics calls.
  // Steps and substeps per step are small whole numbers here: the product
  // is exact.
  const auto per_step = dynamics::substep_count(dt, dynamics::kDefaultSubstep, dynamics::kDefaultMaxSubsteps);
  if (steps > 0 && per_step) {
    const auto substeps = static_cast<std::uint64_t>(steps) * static_cast<std::uint64_t>(*per_step);
    if (static_cast<double>(substeps) > kMaxSimSteps) {
      return quorvel::format("duration/dt implies {} simulator substeps (> {} cap); shorten duration", substeps,
                             static_cast<std::uint64_t>(kMaxSimSteps));
    }
  }
  return std::nullopt;
}

std::optional<ScopeSignal> parse_signal(std::string_view text) {
  using K = ScopeSignal::Kind;
  if (text == "energy") return ScopeSignal{K::Energy, 0};
  if (text == "tip_x") return ScopeSignal{K::TipX, 0};
  if (text == "tip_y") return ScopeSignal{K::TipY, 0};
  if (text == "tip_z") return ScopeSignal{K::TipZ, 0};
  if (text.size() == 1) {
    if (text == "t") return ScopeSignal{K::Time, 0};
    return std::nullopt;
  }
  if (text.starts_with("qd")) {
    if (auto n = parse_index(text.substr(2))) return ScopeSignal{K::Qd, *n};
    return std::nullopt;
  }
  if (text.starts_with("q")) {
    if (auto n = parse_index(text.substr(1))) return ScopeSignal{K::Q, *n};
  }
  return std::nullopt;
}

Diagnostics validate(const ir::GraphDoc& doc, const model::Model& model) {
  Diagnostics d;
  const std::size_t n = doc.nodes.size();

  // Phase 1: ids. Each id means the first node that bears it.
  std::unordered_map<std::string_view, std::size_t> ids;
  ids.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& id = doc.nodes[i].id;
    if (!ids.emplace(id, i).second) d.node_errors.push_back({id, quorvel::format("duplicate node id `{}`", id)});
  }

  // Phase 2: parameters.
  for (const auto& node : doc.nodes) {
    for (auto& msg : check_params(node.kind, model)) d.node_errors.push_back({node.id, std::move(msg)});
  }

  // Phase 3: edges.
  std::vector<std::vector<std::optional<std::size_t>>> fed(n);
  for (std::size_t i = 0; i < n; ++i) fed[i].resize(doc.nodes[i].kind.in_port_names().size());
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  pairs.reserve(doc.edges.size());
  for (std::size_t k = 0; k < doc.edges.size(); ++k) {
    const auto& e = doc.edges[k];
    const auto from = ids.find(e.from);
    const auto to = ids.find(e.to);
    if (from == ids.end()) {
      d.edge_errors.push_back({k, quorvel::format("edge `from` references unknown node `{}`", e.from)});
    }
    if (to == ids.end()) {
      d.edge_errors.push_back({k, quorvel::format("edge `to` references unknown node `{}`", e.to)});
    }
    if (from == ids.end() || to == ids.end()) continue;
    pairs.emplace_back(from->second, to->second);

    const ir::NodeKind& fk = doc.nodes[from->second].kind;
    const ir::NodeKind& tk = doc.nodes[to->second].kind;
    const auto out_names = fk.out_port_names();
    const auto op = ir::resolve_port(e.from_port, out_names);
    if (!op) {
      d.edge_errors.push_back({k, quorvel::format("`from` port {} not found on node `{}` (out ports: {})",
                                                  port_ref_text(e.from_port), e.from, quoted_list(out_names))});
      continue;
    }
    const auto in_names = tk.in_port_names();
    const auto ip = ir::resolve_port(e.to_port, in_names);
    if (!ip) {
      d.edge_errors.push_back({k, quorvel::format("`to` port {} not found on node `{}` (in ports: {})",
                                                  port_ref_text(e.to_port), e.to, quoted_list(in_names))});
      continue;
    }
    const ir::PortType out_type = fk.out_ports()[*op].type;
    const auto accepts = tk.in_ports()[*ip].accepts;
    if (std::find(accepts.begin(), accepts.end(), out_type) == accepts.end()) {
      d.edge_errors.push_back({k, quorvel::format("type mismatch: `{}.{}` is {} but `{}.{}` expects {}", e.from,
                                                  out_names[*op], ir::port_type_text(out_type), e.to,
                                                  in_names[*ip], type_list(accepts))});
      continue;
    }
    auto& slot = fed[to->second][*ip];
    if (slot) {
      d.edge_errors.push_back(
          {k, quorvel::format("input port `{}.{}` already fed by edge #{}", e.to, in_names[*ip], *slot)});
    } else {
      slot = k;
    }
  }

  // Phase 4: required inputs.
  for (std::size_t i = 0; i < n; ++i) {
    const auto ports = doc.nodes[i].kind.in_ports();
    for (std::size_t p = 0; p < ports.size(); ++p) {
      if (ports[p].required && !fed[i][p]) {
        d.node_errors.push_back(
            {doc.nodes[i].id, quorvel::format("required input port `{}` is not connected", ports[p].name)});
      }
    }
  }

  // Phase 5: Kahn's algorithm with a FIFO queue seeded in node order.
  std::vector<std::size_t> indegree(n, 0);
  std::vector<std::vector<std::size_t>> succ(n);
  for (const auto& [a, b] : pairs) {
    ++indegree[b];
    succ[a].push_back(b);
  }
  std::deque<std::size_t> queue;
  for (std::size_t i = 0; i < n; ++i) {
    if (indegree[i] == 0) queue.push_back(i);
  }
  std::vector<std::size_t> order;
  order.reserve(n);
  while (!queue.empty()) {
    const std::size_t i = queue.front();
    queue.pop_front();
    order.push_back(i);
    for (std::size_t j : succ[i]) {
      if (--indegree[j] == 0) queue.push_back(j);
    }
  }
  if (order.size() == n) {
    d.topo_order.reserve(n);
    for (std::size_t i : order) d.topo_order.push_back(doc.nodes[i].id);
  } else {
    std::vector<char> placed(n, 0);
    for (std::size_t i : order) placed[i] = 1;
    std::size_t first = n;
    for (std::size_t i = 0; i < n; ++i) {
      if (placed[i]) continue;
      if (first == n) first = i;
      d.cycle.push_back(doc.nodes[i].id);
    }
    d.node_errors.push_back(
        {doc.nodes[first].id, quorvel::format("graph has a cycle through nodes {}", quoted_list(d.cycle))});
  }
  return d;
}

}  // namespace quorvel::graph::validate
