#pragma once
// The graph validator: every problem of a document against a robot model,
// each attached to a node or an edge, plus the topological order of the nodes
// (or the nodes a cycle leaves unordered). It never stops at the first problem.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/graph/ir.hpp"
#include "quorvel/model/model.hpp"

namespace quorvel::graph::validate {

struct NodeDiag {
  std::string node_id;
  std::string message;
  bool operator==(const NodeDiag&) const = default;
};
struct EdgeDiag {
  std::uint64_t edge_index = 0;
  std::string message;
  bool operator==(const EdgeDiag&) const = default;
};

struct Diagnostics {
  std::vector<NodeDiag> node_errors;
  std::vector<EdgeDiag> edge_errors;
  std::vector<std::string> topo_order;  // empty when the graph has a cycle
  std::vector<std::string> cycle;       // unordered nodes, in node order

  // topo_order plays no part: a cycle always adds a node error too.
  bool ok() const { return node_errors.empty() && edge_errors.empty() && cycle.empty(); }
};

Diagnostics validate(const ir::GraphDoc& doc, const model::Model& model);

// A scope signal: time, the position or velocity of a joint, a coordinate of
// the tip frame's position, or the mechanical energy.
struct ScopeSignal {
  enum class Kind : std::uint8_t { Time, Q, Qd, TipX, TipY, TipZ, Energy };
  Kind kind = Kind::Time;
  std::uint64_t joint = 0;  // for Q and Qd
  bool operator==(const ScopeSignal&) const = default;
};

// The signal the exact text denotes, or none.
std::optional<ScopeSignal> parse_signal(std::string_view text);

// The most steps a simulated run may take; a gravity drop's simulator
// substeps count against the same cap.
inline constexpr double kMaxSimSteps = 5000000;

// Why a gravity drop of `duration` in steps of `dt` is too much work, or
// nothing: ceil(duration / dt) steps above the cap (a NaN count included), or
// else more simulator substeps in all than the cap, each step split as the
// node's simulator splits it. A dt whose single step the simulator refuses
// runs no substeps, so it passes here and fails at its first step.
std::optional<std::string> gravity_drop_over_cap(double duration, double dt);

}  // namespace quorvel::graph::validate
