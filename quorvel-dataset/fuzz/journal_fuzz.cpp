// Arbitrary bytes as the crash journal or the row log of a recording whose
// process died, through the recovery that the next create on the root runs.
// Two recordings stand behind it: three episodes in one open data file, and
// four episodes in data files of their own (three finished, one open). The
// first input byte picks the recording, the file replaced, and whether the
// rest is that file's bytes as they are or a list of payloads (a 16-bit
// length before each) framed with checksums that match.
// Checks:
// - create never starts a new recording over the dead one's rows;
// - a refusal changes nothing under the root;
// - a finished recording opens, its staging directory gone; when the bytes
//   came as they are (no checksum made to match), it holds every saved
//   episode, unchanged, except at most the last.
// An empty corpus directory is seeded with both recordings' journals and row
// logs in both forms.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/base/io.hpp"
#include "quorvel/dataset/reader.hpp"
#include "quorvel/dataset/writer.hpp"
#include "../src/journal.hpp"
#include "seed_corpus.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorvel::dataset;
using namespace quorvel::dataset::writer;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
  }
}

// Every entry below root: directories by name, files with their bytes.
using Tree = std::map<std::string, std::string>;

Tree tree(const std::string& root) {
  Tree out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).string();
    out[rel] = it->is_directory() ? std::string("<dir>") : *quorvel::read_file(it->path().string());
  }
  return out;
}

void plant(const std::string& root, const Tree& t) {
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::create_directories(root);
  for (const auto& [rel, bytes] : t) {
    if (bytes == "<dir>") {
      fs::create_directories(root + "/" + rel);
    } else {
      fs::create_directories(fs::path(root + "/" + rel).parent_path());
      check(quorvel::write_file(root + "/" + rel, bytes).ok(), "plant");
    }
  }
}

struct Recording {
  DatasetSpec spec;
  int episodes;  // saved before the process died; episode e has e + 1 frames
  Tree files;
  std::string rows_log;  // the staging directory's row log, relative to the root
};

// Episode e's frames: action (e + 0.5, i / 4) at i / 30 s.
bool record(const std::string& root, const Recording& r) {
  auto w = DatasetWriter::create(root, r.spec);
  if (!w.ok()) return false;
  for (int e = 0; e < r.episodes; ++e) {
    for (int i = 0; i <= e; ++i) {
      const double a[2] = {e + 0.5, i * 0.25};
      const FrameValues vals[1] = {{"action", a}};
      if (!(*w)->add_frame_at_with_images(vals, {}, i / 30.0).ok()) return false;
    }
    if (!(*w)->save_episode("pick").ok()) return false;
  }
  // The process dies now: its writer is never disposed of (that would close
  // the recording).
  (void)w->release();
  return true;
}

// The recording made in a child process that dies without closing it.
Recording crashed(const std::string& scratch, DatasetSpec spec, int episodes) {
  Recording r{std::move(spec), episodes, {}, {}};
  const std::string root = scratch + "/template";
  std::error_code ec;
  fs::remove_all(root, ec);
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(record(root, r) ? 0 : 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  check(WIFEXITED(status) && WEXITSTATUS(status) == 0, "recording");
  r.files = tree(root);
  for (const auto& [rel, bytes] : r.files) {
    if (rel.starts_with(std::string(kStagingDir) + "/rows-")) r.rows_log = rel;
  }
  check(!r.rows_log.empty(), "a row log");
  fs::remove_all(root, ec);
  return r;
}

struct Fixture {
  std::string scratch;
  Recording one_file, rolled;
};

std::string scratch_dir() {
  // tmpfs where there is one: recovery syncs every file it writes.
  const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  return (base / ("quorvel-journal-fuzz-" + std::to_string(::getpid()))).string();
}

// Made once and never destroyed: the exit handler that removes the scratch
// directory reads it.
const Fixture& fixture() {
  static const Fixture* f = [] {
    auto* x = new Fixture;
    x->scratch = scratch_dir();
    fs::create_directories(x->scratch);
    const FeatureSpec action{"action", Vector{2, std::nullopt}};
    x->one_file = crashed(x->scratch, DatasetSpec{"arm", {action}, 30, 1000, 100.0}, 3);
    x->rolled = crashed(x->scratch, DatasetSpec{"arm", {action}, 30, 2, 1e-9}, 4);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(fixture().scratch, ec);
    });
    return x;
  }();
  return *f;
}

// Mode byte: bit 0 the recording, bit 1 the row log instead of the journal,
// bit 2 the rest as framed payloads.
constexpr std::uint8_t kRolled = 1, kRowLog = 2, kFramed = 4;

std::string framed(std::string_view in) {
  std::string out;
  while (in.size() >= 2) {
    const std::size_t len = std::min<std::size_t>(in.size() - 2, static_cast<std::uint8_t>(in[0]) |
                                                                     (static_cast<std::uint8_t>(in[1]) << 8));
    out += detail::frame(in.substr(2, len));
    in.remove_prefix(2 + len);
  }
  return out;
}

std::string as_payload_list(std::string_view bytes) {
  std::string out;
  for (const std::string_view p : detail::unframe(bytes)) {
    const std::size_t len = std::min<std::size_t>(p.size(), 0xffff);
    out.push_back(static_cast<char>(len & 0xff));
    out.push_back(static_cast<char>(len >> 8));
    out.append(p.substr(0, len));
  }
  return out;
}

// The recovered dataset against what was saved. Records forged with
// matching checksums are trusted as they stand, and a finished data file is
// taken as complete without being opened, so a forged declaration can name
// columns those files do not hold: only what recovery wrote itself is read
// then.
void check_finished(const std::string& root, const Recording& r, bool unforged) {
  check(!fs::exists(root + "/" + std::string(kStagingDir)), "staging removed");
  auto d = reader::DatasetReader::open(root);
  check(d.ok(), "a finished recording opens");
  if (!unforged) return;
  const std::size_t n = d->episodes().size();
  check(n + 1 >= static_cast<std::size_t>(r.episodes) && n <= static_cast<std::size_t>(r.episodes),
        "every saved episode but at most the last");
  for (std::size_t e = 0; e < n; ++e) {
    auto ep = d->read_episode(e);
    check(ep.ok(), "a finished recording's episode reads");
    check(ep->timestamps.size() == e + 1, "frames of the saved episode");
    const auto& rows = ep->vectors.at("action");
    for (std::size_t i = 0; i <= e; ++i) {
      check(rows[i].size() == 2 && rows[i][0] == static_cast<float>(e + 0.5) &&
                rows[i][1] == static_cast<float>(i * 0.25),
            "rows of the saved episode");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  quorvel::fuzz::seed_empty_corpus(*argc, *argv, [](const std::string& dir) {
    for (std::uint8_t mode = 0; mode < 8; ++mode) {
      const Recording& r = (mode & kRolled) ? fixture().rolled : fixture().one_file;
      const std::string& bytes = r.files.at((mode & kRowLog) ? r.rows_log : std::string(kStagingDir) + "/journal");
      std::string seed(1, static_cast<char>(mode));
      seed += (mode & kFramed) ? as_payload_list(bytes) : bytes;
      (void)quorvel::write_file(dir + "/seed" + std::to_string(mode), seed);
    }
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Fixture& f = fixture();
  const std::uint8_t mode = data[0];
  const Recording& r = (mode & kRolled) ? f.rolled : f.one_file;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);

  Tree t = r.files;
  t[(mode & kRowLog) ? r.rows_log : std::string(kStagingDir) + "/journal"] =
      (mode & kFramed) ? framed(rest) : std::string(rest);
  const std::string root = f.scratch + "/try";
  plant(root, t);

  auto w = DatasetWriter::create(root, r.spec);
  check(!w.ok(), "never a new recording over a dead one's rows");
  const std::string overwrite = "writer state: refusing to overwrite existing dataset at " + root;
  if (w.error().message() == overwrite) {
    check_finished(root, r, (mode & kFramed) == 0);
  } else {
    check(tree(root) == t, "a refusal changes nothing");
  }
  return 0;
}
