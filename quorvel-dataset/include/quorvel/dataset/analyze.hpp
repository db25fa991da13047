#pragma once
// The dataset doctor: diagnoses a v3.0 dataset before training. Two streaming
// scans over the episodes (pass1, pass2) fill per-dof accumulators,
// histograms, a reservoir sample and per-episode camera checks; evaluate
// turns them into findings "D001" to "D016" and checks each video span
// against its mp4's duration ("D017"); into_report sorts them.
// Findings are data: a run fails only when the dataset cannot be read.
//
// Memory is bounded by the declared vector width, never by the number of
// frames: one episode is held at a time, and Analyzer::create refuses
// declarations whose vector features add up to more than kMaxFrameValues
// values per frame.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvel/dataset/error.hpp"
#include "quorvel/dataset/reader.hpp"

namespace quorvel::dataset::analyze {

// Most float32 values per frame, over all vector features, that the doctor
// keeps state for (a 512x512 depth map stored flat still fits).
inline constexpr std::uint64_t kMaxFrameValues = 262144;

enum class Severity : std::uint8_t { Error, Warning, Info };

// "error", "warning", "info".
std::string_view severity_text(Severity s);

struct Finding {
  std::string code;  // "D001" to "D017"
  Severity severity = Severity::Error;
  std::optional<std::string> feature;
  std::optional<std::int64_t> episode;  // an episode_index
  std::optional<std::uint64_t> dof;
  std::optional<std::uint64_t> frame;
  std::string message;
  std::string fix_hint;

  friend bool operator==(const Finding&, const Finding&) = default;
};

struct AnalyzerConfig {
  double spread_floor = 1e-8;
  double stats_rtol = 1e-4;
  double stats_atol = 1e-6;
  double saturation_fraction = 0.5;
  double echo_ratio = 0.05;
  double tiny_action_ratio = 0.01;
  std::uint64_t sample_cap = 256;
  double contradiction_state_distance = 0.1;
  double contradiction_action_distance = 1.5;
  std::uint64_t max_contradictions = 3;
  std::uint64_t hist_bins = 20;
  double min_bin_occupancy = 0.5;
  double corridor_correlation = 0.95;
  double length_z = 4.0;
  double timestamp_tolerance = 0.05;
  std::uint64_t frozen_tail_frames = 5;
  double duplicate_frame_fraction = 0.25;
  double brightness_drift = 0.25;
  std::uint64_t seed = 0x6A2F41D3;
};

struct FeatureSummary {
  std::uint64_t dim = 0;
  std::vector<double> mean, std, min, max;
  std::vector<double> bin_occupancy;  // empty without histograms

  friend bool operator==(const FeatureSummary&, const FeatureSummary&) = default;
};

struct DataReport {
  std::string root;
  std::uint64_t total_episodes = 0;
  std::uint64_t total_frames = 0;
  std::uint32_t fps = 0;
  std::map<std::string, FeatureSummary> features;
  std::vector<Finding> findings;  // sorted

  friend bool operator==(const DataReport&, const DataReport&) = default;
};

// Running statistics of one dof over its finite values (Welford).
struct DofAcc {
  std::uint64_t count = 0;
  double mean = 0;
  double m2 = 0;
  double min = 0;  // +inf until a value is seen (set by Analyzer::create)
  double max = 0;  // -inf until a value is seen

  double std() const;    // population; 0 without values
  double range() const;  // max - min; 0 without values
};

struct FeatAcc {
  std::vector<std::string> names;  // one per dof, or empty
  std::vector<DofAcc> dofs;
  std::vector<double> pair_sums;  // upper triangle without diagonal, 2..32 dofs only
  std::vector<std::uint64_t> nonfinite;
  std::uint64_t dim = 0;
  std::uint64_t rows = 0;
};

struct HistDof {
  std::vector<std::uint64_t> counts;
};

struct Sample {
  std::vector<float> state;
  std::vector<float> action;
  std::int64_t episode = 0;
  std::uint64_t frame = 0;
};

class Analyzer {
 public:
  // Sets up one accumulator per float32 vector feature. Fails with
  // InvalidDataset on a shape whose product is 0 ("empty shape"), or one
  // whose product overflows or takes the vector features past
  // kMaxFrameValues values per frame; nothing is allocated before the check.
  static Result<Analyzer> create(const reader::DatasetReader& reader, const AnalyzerConfig& config);

  Status pass1();
  Status pass2();
  Status evaluate();
  DataReport into_report(std::string root) &&;

  // Read access for tests.
  const std::vector<Finding>& findings() const { return findings_; }
  const std::map<std::string, FeatAcc>& feats() const { return feats_; }
  const std::map<std::string, std::vector<HistDof>>& hists() const { return hists_; }
  const std::vector<Sample>& samples() const { return samples_; }
  const std::vector<std::uint64_t>& fingerprints() const { return fingerprints_; }
  const std::vector<std::uint64_t>& episode_lengths() const { return episode_lengths_; }
  std::uint64_t rows_seen() const { return rows_seen_; }

 private:
  Analyzer(const reader::DatasetReader& reader, const AnalyzerConfig& config)
      : reader_(&reader), config_(&config), rng_state_(config.seed) {}

  Status accumulate(const reader::EpisodeData& ep);
  void scan_timestamps(const reader::EpisodeData& ep);
  void keep_video_timestamps(const reader::EpisodeData& ep);
  void scan_echo(const reader::EpisodeData& ep);
  void scan_frozen_tail(const reader::EpisodeData& ep);
  void fingerprint(const reader::EpisodeData& ep);
  void offer_samples(const reader::EpisodeData& ep);
  void scan_cameras(const reader::EpisodeData& ep);
  Status bin_episode(const reader::EpisodeData& ep);

  void eval_nonfinite();
  void eval_constant();
  Status eval_stats_file();
  void eval_saturation();
  void eval_echo();
  void eval_tiny_actions();
  void eval_contradictions();
  void eval_coverage();
  void eval_corridor();
  void eval_lengths();
  Status eval_duplicates();
  Status eval_video_spans();
  Status eval_span_gaps();

  std::string dof_label(const FeatAcc& f, std::uint64_t j) const;
  std::uint64_t next_u64();
  void add(Finding f) { findings_.push_back(std::move(f)); }

  std::vector<Finding> findings_;
  std::vector<std::uint64_t> episode_lengths_;
  // Each episode's stored timestamps, for the video check (datasets with video only).
  std::map<std::int64_t, std::vector<float>> video_timestamps_;
  std::vector<std::uint64_t> fingerprints_;
  std::vector<Sample> samples_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> action_saturation_;
  const reader::DatasetReader* reader_;
  const AnalyzerConfig* config_;
  std::map<std::string, FeatAcc> feats_;
  double echo_sum_sq_ = 0;
  std::uint64_t echo_count_ = 0;
  std::uint64_t rows_seen_ = 0;
  std::uint64_t rng_state_;
  std::map<std::string, std::vector<HistDof>> hists_;
  bool has_state_ = false;
  bool has_action_ = false;
};

// The whole pipeline: open, create, pass1, pass2, evaluate, into_report(root).
Result<DataReport> run(const std::string& root, const AnalyzerConfig& config = {});

}  // namespace quorvel::dataset::analyze
