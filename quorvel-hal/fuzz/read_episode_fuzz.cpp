// Arbitrary bytes as a v2.1 episode file through DatasetReader::read_episode.
// Checks: no crash, no exception, and a successful read gives state and action
// rows of one width each and as many times as state rows.
// An empty corpus directory is seeded with episode files the recorder writes
// (robots of 0, 1 and 3 joints, empty and non-empty episodes), so the fuzzer
// starts from real Parquet footers rather than from nothing.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "quorvel/base/io.hpp"
#include "quorvel/hal/recorder.hpp"
#include "seed_corpus.hpp"

namespace {

namespace rec = quorvel::hal::recorder;
namespace sfs = std::filesystem;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
  }
}

std::string scratch_path() {
  return (sfs::temp_directory_path() / ("quorvel_read_episode_fuzz." + std::to_string(::getpid()))).string();
}

std::string scratch() {
  static const std::string dir = [] {
    std::string d = scratch_path();
    sfs::remove_all(d);
    sfs::create_directories(d + "/meta");
    sfs::create_directories(d + "/data/chunk-000");
    check(quorvel::write_file(d + "/meta/info.json", "{}").ok(), "info.json");
    // libFuzzer ends the process through exit(): leave no scratch behind.
    std::atexit([] { std::error_code ec; sfs::remove_all(scratch_path(), ec); });
    return d;
  }();
  return dir;
}

void seed(const std::string& corpus) {
  int n = 0;
  for (std::size_t ndof : {0u, 1u, 3u}) {
    const std::string root = scratch() + "/seed" + std::to_string(ndof);
    rec::DatasetSpec spec;
    spec.ndof = ndof;
    spec.joint_names.assign(ndof, "j");
    auto r = rec::Recorder::create(spec, root);
    if (!r.ok()) continue;
    for (int frames : {0, 3}) {
      if (ndof == 0 && frames > 0) continue;
      (void)r->start_episode("t");
      for (int k = 0; k < frames; ++k)
        (void)r->append_frame(std::vector<double>(ndof, 0.5 * k), std::vector<double>(ndof, -1.0 * k), 0.1 * k);
      if (!r->finalize_episode().ok()) continue;
    }
    for (std::uint64_t ep = 0; ep < 2; ++ep) {
      auto bytes = quorvel::read_file(rec::episode_path(root, ep));
      if (bytes.ok()) (void)quorvel::write_file(corpus + "/seed" + std::to_string(n++), *bytes);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  quorvel::fuzz::seed_empty_corpus(*argc, *argv, seed);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string root = scratch();
  check(quorvel::write_file(rec::episode_path(root, 0), std::string_view(reinterpret_cast<const char*>(data), size))
            .ok(),
        "write episode");
  auto reader = rec::DatasetReader::open(root);
  check(reader.ok(), "open");
  auto e = reader->read_episode(0);
  if (!e.ok()) {
    check(!e.error().message().empty(), "error text");
    return 0;
  }
  check(e->timestamps.size() == e->states.size(), "one time per state row");
  for (const auto& row : e->states) check(row.size() == e->states.front().size(), "state width");
  for (const auto& row : e->actions) check(row.size() == e->actions.front().size(), "action width");
  return 0;
}
