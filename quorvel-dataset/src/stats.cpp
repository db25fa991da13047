/*
 * Computes per-feature summary statistics (min, max, mean, population standard deviation, count)
 * from rows, merges such summaries by feature name, and writes them as pretty-printed JSON.
 * compute works from raw rows, while pool and aggregate_stats combine finished summaries weighted
 * by their counts, so merging needs no raw data. weighted_mean and pool_rows average vectors by
 * count. stats_json writes each entry's four fixed lists and its count, then any extra named
 * lists.
 */
#include "quorvel/dataset/stats.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "quorvel/base/json.hpp"

namespace quorvel::dataset::stats {

FeatureStats FeatureStats::compute(const std::vector<std::vector<double>>& rows, std::size_t dim) {
  FeatureStats s;
  const std::size_t n = rows.size();
  // With no rows, every list is dim zeros and count is {0}, instead of the infinities used as
  // min/max seeds below.
  if (n == 0) {
    s.min.assign(dim, 0.0);
    s.max.assign(dim, 0.0);
    s.mean.assign(dim, 0.0);
    s.std.assign(dim, 0.0);
    s.count = {0};
    return s;
  }
  const double nd = static_cast<double>(n);
  s.min.assign(dim, std::numeric_limits<double>::infinity());
  s.max.assign(dim, -std::numeric_limits<double>::infinity());
  s.mean.assign(dim, 0.0);
  for (const auto& row : rows) {
    // Rows shorter than dim feed only their leading columns but are still divided by n. A column
    // that no row reaches keeps min +inf and max -inf.
    const std::size_t m = std::min(dim, row.size());
    for (std::size_t j = 0; j < m; ++j) {
      const double x = row[j];
      if (x < s.min[j]) s.min[j] = x;
      if (x > s.max[j]) s.max[j] = x;
      s.mean[j] += x / nd;
    }
  }
  // The second pass needs the finished means. This is population variance, dividing by n rather
  // than n-1.
  std::vector<double> var(dim, 0.0);
  for (const auto& row : rows) {
    const std::size_t m = std::min(dim, row.size());
    for (std::size_t j = 0; j < m; ++j) {
      const double d = row[j] - s.mean[j];
      var[j] += d * d / nd;
    }
  }
  s.std.resize(dim);
  for (std::size_t j = 0; j < dim; ++j) s.std[j] = std::sqrt(var[j]);
  s.count = {static_cast<std::uint64_t>(n)};
  return s;
}

FeatureStats pool(std::span<const Part> parts) {
  FeatureStats out;
  std::uint64_t total = 0;
  for (const auto& p : parts) total += p.n;
  out.count = {total};
  if (parts.empty()) return out;
  // Clamped to 1 so that parts whose counts are all zero do not divide by zero.
  const double d = static_cast<double>(std::max<std::uint64_t>(total, 1));
  // The first part's mean length fixes the dimension. Columns missing from shorter parts are
  // skipped.
  const std::size_t k = parts.front().mean.size();
  out.min.assign(k, std::numeric_limits<double>::infinity());
  out.max.assign(k, -std::numeric_limits<double>::infinity());
  out.mean.assign(k, 0.0);
  for (const auto& p : parts) {
    const double ni = static_cast<double>(p.n);
    for (std::size_t j = 0; j < k; ++j) {
      if (j < p.min.size() && p.min[j] < out.min[j]) out.min[j] = p.min[j];
      if (j < p.max.size() && p.max[j] > out.max[j]) out.max[j] = p.max[j];
      if (j < p.mean.size()) out.mean[j] += (ni * p.mean[j]) / d;
    }
  }
  // Pooled variance adds each part's own variance to its squared offset from the pooled mean,
  // weighted by n. Example: parts n=2, mean 1, std 0 and n=2, mean 3, std 0 give mean 2, variance
  // (2*1 + 2*1)/4 = 1, std 1.
  std::vector<double> var(k, 0.0);
  for (const auto& p : parts) {
    const double ni = static_cast<double>(p.n);
    for (std::size_t j = 0; j < k && j < p.mean.size() && j < p.std.size(); ++j) {
      const double dm = p.mean[j] - out.mean[j];
      var[j] += (ni * (dm * dm + p.std[j] * p.std[j])) / d;
    }
  }
  out.std.resize(k);
  for (std::size_t j = 0; j < k; ++j) out.std[j] = std::sqrt(var[j]);
  return out;
}

StatsMap aggregate_stats(const std::vector<StatsMap>& maps) {
  std::map<std::string, std::vector<Part>> by_name;
  for (const auto& m : maps) {
    for (const auto& [name, s] : m) {
      // A summary with an empty count list gets weight 0.
      by_name[name].push_back(Part{s.count.empty() ? 0 : s.count.front(), s.min, s.max, s.mean, s.std});
    }
  }
  StatsMap out;
  for (const auto& [name, parts] : by_name) out.emplace(name, pool(parts));
  return out;
}

bool is_computed_stat(std::string_view stat) {
  return stat == "min" || stat == "max" || stat == "mean" || stat == "std" || stat == "count";
}

bool is_quantile_stat(std::string_view stat) {
  // Accepts q followed by at least one digit, such as q05. A bare q or q5x is rejected.
  if (stat.size() < 2 || stat.front() != 'q') return false;
  return std::all_of(stat.begin() + 1, stat.end(), [](char c) { return c >= '0' && c <= '9'; });
}

namespace {

// numpy's pairwise summation of a contiguous run: eight interleaved partial
// sums over blocks of up to 128 values, halves (cut at a multiple of eight)
// above that, a plain loop from 0 below eight values.
double pairwise_sum(const double* a, std::size_t n) {
  if (n < 8) {
    double res = 0.0;
    for (std::size_t i = 0; i < n; ++i) res += a[i];
    return res;
  }
  if (n <= 128) {
    double r[8];
    for (std::size_t j = 0; j < 8; ++j) r[j] = a[j];
    std::size_t i = 8;
    for (; i < n - n % 8; i += 8)
      for (std::size_t j = 0; j < 8; ++j) r[j] += a[i + j];
    double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) res += a[i];
    return res;
  }
  // The split point is rounded down to a multiple of eight. For n=300, n2 is 150, then 144, giving
  // halves of 144 and 156.
  std::size_t n2 = n / 2;
  n2 -= n2 % 8;
  return pairwise_sum(a, n2) + pairwise_sum(a + n2, n - n2);
}

}  // namespace

std::vector<double> weighted_mean(std::span<const std::vector<double>> values, std::span<const std::uint64_t> counts) {
  // Every entry of values is assumed to have k columns, and counts must have one entry per values
  // entry.
  const std::size_t k = values.empty() ? 0 : values.front().size();
  std::uint64_t total = 0;
  for (const auto c : counts) total += c;
  const double d = static_cast<double>(total);
  std::vector<double> out(k, 0.0);
  // With a single column, the weighted products are summed pairwise. Wider inputs use plain
  // running sums per column.
  if (k == 1) {
    std::vector<double> products(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) products[i] = values[i][0] * static_cast<double>(counts[i]);
    out[0] = (0.0 + pairwise_sum(products.data(), products.size())) / d;
    return out;
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    const double n = static_cast<double>(counts[i]);
    for (std::size_t j = 0; j < k; ++j) out[j] += values[i][j] * n;
  }
  for (auto& x : out) x /= d;
  return out;
}

std::optional<std::vector<double>> pool_rows(std::span<const std::optional<std::vector<double>>> rows,
                                             std::span<const std::uint64_t> counts) {
  std::vector<std::vector<double>> values;
  values.reserve(rows.size());
  for (const auto& r : rows) {
    // The whole call fails if any row is absent or its width differs from the first row's.
    if (!r || (!values.empty() && r->size() != values.front().size())) return std::nullopt;
    values.push_back(*r);
  }
  return weighted_mean(values, counts);
}

namespace {

// In nested mode each value is wrapped as [[x]], so {a,b} becomes [[[a]],[[b]]].
void list(json::Writer& w, const std::vector<double>& v, bool nested) {
  w.begin_array();
  for (const double x : v) {
    if (nested) w.begin_array().begin_array();
    w.f64(x);
    if (nested) w.end_array().end_array();
  }
  w.end_array();
}

}  // namespace

std::string stats_json(const std::map<std::string, StatsEntry>& entries) {
  json::Writer w(json::Writer::Style::Pretty);
  w.begin_object();
  for (const auto& [name, e] : entries) {
    // e.stats must be non-null, but extra may be null. Names follow map order, and extra stats
    // come after count with the same nesting.
    w.key(name).begin_object();
    w.key("min");
    list(w, e.stats->min, e.nested);
    w.key("max");
    list(w, e.stats->max, e.nested);
    w.key("mean");
    list(w, e.stats->mean, e.nested);
    w.key("std");
    list(w, e.stats->std, e.nested);
    w.key("count").begin_array();
    for (const auto c : e.stats->count) w.u64(c);
    w.end_array();
    if (e.extra != nullptr) {
      for (const auto& [stat, values] : *e.extra) {
        w.key(stat);
        list(w, values, e.nested);
      }
    }
    w.end_object();
  }
  w.end_object();
  return w.take();
}

}  // namespace quorvel::dataset::stats
