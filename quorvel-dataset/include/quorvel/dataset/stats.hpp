#pragma once
// Column statistics: per-episode computation, pooling across episodes, and the
// text of "meta/stats.json".
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::dataset::stats {

// Minimum, maximum, mean, population standard deviation per dimension (or
// channel), and `count`: one element, the frames covered.
struct FeatureStats {
  std::vector<double> min;
  std::vector<double> max;
  std::vector<double> mean;
  std::vector<double> std;
  std::vector<std::uint64_t> count;

  // Two passes over the rows (each `dim` long): min/max by strict comparison,
  // mean as the sum of x / N term by term, then the variance as the sum of
  // (x - mean)^2 / N. No rows gives zeros and count [0].
  static FeatureStats compute(const std::vector<std::vector<double>>& rows, std::size_t dim);

  friend bool operator==(const FeatureStats&, const FeatureStats&) = default;
};

// Ordered by byte order of the names.
using StatsMap = std::map<std::string, FeatureStats>;

// One part of a pooled statistic: a feature's statistics in one episode.
struct Part {
  std::uint64_t n = 0;  // frames covered
  std::span<const double> min, max, mean, std;
};

// Pools parts in the given order into `out` (K = the first part's mean length):
// min/max over all parts, mean as the sum of (n_i * m_i) / D, variance as the
// sum of (n_i * ((m_i - mean)^2 + s_i^2)) / D, D = max(total, 1); count [total].
// A part shorter than K takes no part at the missing indices.
FeatureStats pool(std::span<const Part> parts);

// Pools per-episode maps (in episode order) name by name over the union of
// their names.
StatsMap aggregate_stats(const std::vector<StatsMap>& maps);

// A per-episode statistic that other producers store beside the five above
// and that nothing here computes (LeRobot's quantiles q01 ... q99, or any
// other): one column "stats/{feature}/{stat}" of the episodes file, kept as
// stored so that edits can carry it.
struct ExtraStatColumn {
  bool nested = false;  // each value as [[v]] (image and video features)
  // One entry per episode; nullopt where the episode stores null.
  std::vector<std::optional<std::vector<double>>> rows;

  friend bool operator==(const ExtraStatColumn&, const ExtraStatColumn&) = default;
};

// Feature name -> statistic name -> column, both in byte order.
using ExtraStats = std::map<std::string, std::map<std::string, ExtraStatColumn>>;

// The statistics computed here; an extra statistic never takes one of these names.
bool is_computed_stat(std::string_view stat);

// Whether LeRobot pools a statistic of this name into its dataset-wide
// statistics: "q" followed by one or more decimal digits.
bool is_quantile_stat(std::string_view stat);

// The count-weighted mean of per-episode values, computed as LeRobot pools
// its quantiles with numpy: per index j, (sum_i v_i[j] * n_i) / total with
// total = sum_i n_i. Each product multiplies v by n converted to a double; the
// sum starts at 0 and adds the products in episode order when a value holds
// several entries, and in numpy's pairwise order when it holds one (numpy
// then reduces one contiguous run). Every value must have the same length.
std::vector<double> weighted_mean(std::span<const std::vector<double>> values, std::span<const std::uint64_t> counts);

// weighted_mean of per-episode rows when every row is present and all have
// one length; none otherwise (a null or a ragged row cannot be pooled).
std::optional<std::vector<double>> pool_rows(std::span<const std::optional<std::vector<double>>> rows,
                                             std::span<const std::uint64_t> counts);

// One value of "meta/stats.json": flat lists, or each value v of min, max,
// mean and std nested as [[v]] (image and video features).
struct StatsEntry {
  const FeatureStats* stats;
  bool nested;
  // Pooled extra statistics written after "count", by name; nested like the rest.
  const std::map<std::string, std::vector<double>>* extra = nullptr;
};

// Pretty JSON of the entries in map order, each {"min", "max", "mean", "std",
// "count"} followed by its extra statistics; no newline after the final brace.
std::string stats_json(const std::map<std::string, StatsEntry>& entries);

}  // namespace quorvel::dataset::stats
