#pragma once
// Convex hulls of a description's collision meshes, computed once per distinct
// (file name text, scale bits) per load, optionally in parallel.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <Eigen/Core>

namespace quorvel::model {

using HullPoints = std::vector<Eigen::Vector3d>;

// A collision mesh element: its file name exactly as written (not resolved) and
// its scale ((1, 1, 1) when none is written).
struct MeshRequest {
  std::string filename;
  Eigen::Vector3d scale = Eigen::Vector3d::Ones();
};

// Cache identity of a request: the file name text and the scale's bit patterns,
// so 0.0 and -0.0 differ and an omitted scale equals an explicit 1 1 1.
struct HullCacheKey {
  std::string filename;
  std::array<std::uint64_t, 3> scale_bits{};

  static HullCacheKey of(const MeshRequest& request);
  friend auto operator<=>(const HullCacheKey&, const HullCacheKey&) = default;
};

// Hull points of one mesh: resolve the reference, require the extension "stl"
// (any case) on the resolved path, read and parse the file, scale the points
// (unless the scale is exactly 1 1 1) and hull them. Absent when any step fails,
// when a scaled coordinate is not finite, or when fewer than three hull points
// remain. Never fails otherwise; safe to run concurrently.
std::optional<HullPoints> load_mesh_hull_uncached(std::string_view filename, const Eigen::Vector3d& scale,
                                                  const std::optional<std::string>& description_dir);

// Per-load map from key to optional hull points (absent = no hull for that mesh).
// Touched by the loading thread only.
class HullCache {
 public:
  // The entry for the request's key, computed on the calling thread and inserted
  // on a miss.
  const std::optional<HullPoints>& get_or_load(const MeshRequest& request,
                                               const std::optional<std::string>& description_dir);
  // The entry for the key, or nullptr when the cache does not hold it.
  const std::optional<HullPoints>* find(const MeshRequest& request) const;
  // Inserts unless the key is present (the first value stays).
  void insert(const MeshRequest& request, std::optional<HullPoints> hull);
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

 private:
  std::map<HullCacheKey, std::optional<HullPoints>> entries_;
};

// The requests with duplicate keys removed, first appearance kept, order unchanged.
std::vector<MeshRequest> distinct_mesh_requests(std::span<const MeshRequest> requests);

// Fills a fresh cache with the hulls of the distinct requests on
// min(distinct requests, online processors) worker threads. Primes nothing with
// fewer than two workers, when a worker cannot be started, or when any worker
// fails; the loader then computes every hull lazily with get_or_load.
HullCache prime_hull_cache(std::span<const MeshRequest> requests,
                           const std::optional<std::string>& description_dir);

namespace detail {
// Test and benchmark seam: priming with a given processor count and hull loader.
using HullLoader = std::function<std::optional<HullPoints>(const MeshRequest&, const std::optional<std::string>&)>;
HullCache prime_hull_cache_with(std::span<const MeshRequest> requests,
                                const std::optional<std::string>& description_dir, unsigned processors,
                                const HullLoader& loader);
// Online processors, at least 1.
unsigned online_processors();
}  // namespace detail

}  // namespace quorvel::model
