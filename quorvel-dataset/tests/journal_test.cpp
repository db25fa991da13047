// A crashed recording's staging directory may hold the only copy of its saved
// rows. Recovery finishes a recording whose journal and row logs end in a torn
// frame, as a crash leaves them; any other change to them is refused with the
// file and byte named, and then nothing under the dataset's root changes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "quorvel/base/fs_fault.hpp"
#include "quorvel/base/io.hpp"
#include "quorvel/base/numfmt.hpp"
#include "quorvel/dataset/meta.hpp"
#include "quorvel/dataset/reader.hpp"
#include "quorvel/dataset/writer.hpp"
#include "../src/journal.hpp"
#include "mp4_fixture.hpp"

namespace {

using namespace quorvel::dataset;
using namespace quorvel::dataset::writer;
namespace sfs = std::filesystem;

const std::string kOut = std::string(QUORVEL_TEST_OUT_DIR) + "/journal";

DatasetSpec spec() {
  return DatasetSpec{"arm",
                     {FeatureSpec{"action", Vector{2, std::nullopt}},
                      FeatureSpec{"front", Video{4, 4, 3, "av1", "yuv420p"}}},
                     30,
                     1000,
                     100.0};
}

// Three episodes in one data file that is still open, with the video
// statistics set after the first: the journal holds the declaration, an
// episode, the statistics and two more episodes; the row log three copies.
// The recording process dies without closing.
void record_and_die(const std::string& root) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto w = DatasetWriter::create(root, spec());
    if (!w.ok()) ::_exit(1);
    for (int e = 0; e < 3; ++e) {
      for (int i = 0; i <= e; ++i) {
        const double a[2] = {e + 0.5, i * 0.25};
        const FrameValues vals[1] = {{"action", a}};
        if (!(*w)->add_frame_at_with_images(vals, {}, i / 30.0).ok()) ::_exit(2);
      }
      const std::string mp4 = root + "/videos/front/chunk-000/file-00" + std::to_string(e) + ".mp4";
      if (!quorvel::dataset::fixtures::write_mp4(mp4, quorvel::dataset::fixtures::mp4_frames(e + 1, 30))) ::_exit(3);
      if (!(*w)->register_episode_video("front", 0, e, 0.0, (e + 1) / 30.0).ok()) ::_exit(4);
      if (!(*w)->save_episode(e == 1 ? "place" : "pick").ok()) ::_exit(5);
      if (e == 0) {
        const stats::FeatureStats st{{0.1, 0.2, 0.3}, {0.9, 0.8, 0.7}, {0.5, 0.5, 0.5}, {0.25, 0.125, 0.0625}, {6}};
        if (!(*w)->set_video_stats("front", st).ok()) ::_exit(6);
      }
    }
    ::_exit(0);  // the writer is never disposed of
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Every entry below root: directories by name, files with their bytes.
std::map<std::string, std::string> tree(const std::string& root) {
  std::map<std::string, std::string> out;
  for (auto it = sfs::recursive_directory_iterator(root); it != sfs::recursive_directory_iterator(); ++it) {
    const std::string rel = sfs::relative(it->path(), root).string();
    out[rel] = it->is_directory() ? std::string("<dir>") : *quorvel::read_file(it->path().string());
  }
  return out;
}

// Where each frame of a framed file starts: a 4-byte magic, the payload's
// length (8 bytes, little-endian), its checksum (8 bytes), the payload.
std::vector<std::size_t> frame_offsets(const std::string& bytes) {
  std::vector<std::size_t> out;
  for (std::size_t at = 0; at + 20 <= bytes.size();) {
    out.push_back(at);
    std::uint64_t len = 0;
    std::memcpy(&len, bytes.data() + at + 4, 8);
    at += 20 + len;
  }
  return out;
}

const std::string kJournal = "meta/quorvel_staging/journal";
const std::string kRows = "meta/quorvel_staging/rows-000-000";

struct Files {
  std::string journal, rows;
  std::vector<std::size_t> j, r;  // frame offsets
};

// A file's payloads framed again, payload k changed by f (a checksum that matches).
std::string reframed(const std::string& bytes, std::size_t k, const std::function<void(std::string&)>& f) {
  std::string out;
  const auto payloads = detail::unframe(bytes);
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    std::string p(payloads[i]);
    if (i == k) f(p);
    out += detail::frame(p);
  }
  return out;
}

std::string flip(std::string s, std::size_t at, unsigned char bit = 0x10) {
  s[at] = static_cast<char>(s[at] ^ bit);
  return s;
}

// A crash leaves the last frame cut short, or with the part that never
// reached the disk reading as zeros; it writes no other bytes into a frame of
// full length. Every cut and every zero-filled end of the last frame is torn;
// every single changed byte of it is damage, also where its payload ends in
// zeros of its own (as an episode record without videos does), which a
// zero-filled end could otherwise be taken for.
TEST(JournalFrames, OnlyACutOrAZeroFilledEndIsTorn) {
  const std::string first = detail::frame("Dthe declaration");
  std::string payload = "Eone episode, its statistics";
  payload += std::string(8, '\x01') + std::string(16, '\0');
  const std::string bytes = first + detail::frame(payload);
  const std::size_t last = first.size(), end = bytes.size();
  const auto torn = [&](const std::string& b, const std::string& label) {
    const auto f = detail::scan_frames(b);
    EXPECT_FALSE(f.damage) << label << ": " << f.damage.value_or("");
    EXPECT_EQ(f.payloads.size(), 1u) << label;
    EXPECT_EQ(f.end, last) << label;
  };
  for (std::size_t p = last; p < end; ++p) {
    torn(bytes.substr(0, p), "cut at " + std::to_string(p));
    const std::string zeroed = bytes.substr(0, p) + std::string(end - p, '\0');
    if (zeroed != bytes) torn(zeroed, "zeros from " + std::to_string(p));

    std::string changed = bytes;
    const auto b = static_cast<unsigned char>(bytes[p]);
    changed[p] = static_cast<char>((b ^ 0x5a) != 0 ? b ^ 0x5a : b ^ 0xa5);
    const auto f = detail::scan_frames(changed);
    ASSERT_TRUE(f.damage) << "byte " << p << " changed";
    EXPECT_EQ(f.end, last);
    EXPECT_EQ(f.payloads.size(), 1u);
    // Past the magic and the length: the checksum or the payload.
    if (p >= last + 12) {
      EXPECT_EQ(*f.damage, "a record of full length whose checksum does not match") << "byte " << p;
    }
  }
  // An append of which nothing reached the disk.
  for (const std::size_t n : {1, 19, 20, 64}) {
    const auto f = detail::scan_frames(bytes + std::string(n, '\0'));
    EXPECT_FALSE(f.damage) << n << " zeros";
    EXPECT_EQ(f.payloads.size(), 2u);
    EXPECT_EQ(f.end, end);
  }
}

TEST(JournalDamage, OnlyATornTailRecovers) {
  sfs::remove_all(kOut);
  sfs::create_directories(kOut);
  const std::string crashed = kOut + "/crashed";
  record_and_die(crashed);
  if (::testing::Test::HasFatalFailure()) return;
  Files f;
  f.journal = *quorvel::read_file(crashed + "/" + kJournal);
  f.rows = *quorvel::read_file(crashed + "/" + kRows);
  f.j = frame_offsets(f.journal);
  f.r = frame_offsets(f.rows);
  // declaration, episode 0, video statistics, episodes 1 and 2
  ASSERT_EQ(f.j.size(), 5u);
  ASSERT_EQ(f.r.size(), 3u);
  ASSERT_EQ(f.journal[f.j[2] + 20], 'V');

  struct Case {
    std::string name;
    std::function<void(const std::string& root)> mutate;
    int episodes;       // recovered; -1: refused
    std::string file;   // refused: the file named
    std::size_t at;     // and the byte
    std::string what;
  };
  const auto write = [](const std::string& rel, std::function<std::string()> bytes) {
    return [rel, bytes](const std::string& root) { ASSERT_TRUE(quorvel::write_file(root + "/" + rel, bytes()).ok()); };
  };
  const std::size_t last = f.j[4], end = f.journal.size();
  const std::string checksum_then_bytes = "a record whose checksum does not match, with more bytes after it";
  const std::vector<Case> cases = {
      {"untouched", [](const std::string&) {}, 3, "", 0, ""},
      {"journal cut inside its last record", write(kJournal, [&] { return f.journal.substr(0, last + 25); }), 2, "", 0,
       ""},
      {"journal cut inside its last header", write(kJournal, [&] { return f.journal.substr(0, last + 7); }), 2, "", 0,
       ""},
      {"last record's bytes zero-filled to the end",
       write(kJournal, [&] { return f.journal.substr(0, last + 20) + std::string(end - last - 20, '\0'); }), 2, "", 0,
       ""},
      // The save died between its row copy and its journal record.
      {"journal cut before its last record", write(kJournal, [&] { return f.journal.substr(0, last); }), 2, "", 0, ""},
      {"bit flip in the declaration", write(kJournal, [&] { return flip(f.journal, 30); }), -1, kJournal, 0,
       checksum_then_bytes},
      {"bit flip in an episode record", write(kJournal, [&] { return flip(f.journal, f.j[1] + 40); }), -1, kJournal,
       f.j[1], checksum_then_bytes},
      {"bit flip in the video statistics record", write(kJournal, [&] { return flip(f.journal, f.j[2] + 21); }), -1,
       kJournal, f.j[2], checksum_then_bytes},
      {"bit flip in a checksum", write(kJournal, [&] { return flip(f.journal, f.j[3] + 12, 1); }), -1, kJournal, f.j[3],
       checksum_then_bytes},
      {"last record's length made longer", write(kJournal, [&] { return flip(f.journal, last + 6, 1); }), -1,
       kJournal, last, "a record whose stored length does not match its bytes"},
      {"a middle record's length made longer", write(kJournal, [&] { return flip(f.journal, f.j[1] + 10, 1); }), -1,
       kJournal, f.j[1], "a record whose stored length does not match its bytes"},
      {"a middle record's length made longer and its bytes changed",
       write(kJournal, [&] { return flip(flip(f.journal, f.j[1] + 10, 1), f.j[1] + 30); }), -1, kJournal, f.j[1],
       "a record that does not check, with whole records after it"},
      {"a byte inserted between records",
       write(kJournal, [&] { return f.journal.substr(0, f.j[2]) + "x" + f.journal.substr(f.j[2]); }), -1, kJournal,
       f.j[2], "bytes that do not start a record"},
      {"a byte inserted inside a record",
       write(kJournal, [&] { return f.journal.substr(0, f.j[3] + 30) + "x" + f.journal.substr(f.j[3] + 30); }), -1,
       kJournal, f.j[3], checksum_then_bytes},
      {"a byte inserted inside the last record",
       write(kJournal, [&] { return f.journal.substr(0, last + 30) + "x" + f.journal.substr(last + 30); }), -1,
       kJournal, last, checksum_then_bytes},
      // An append of which nothing reached the disk.
      {"zeros after the last record", write(kJournal, [&] { return f.journal + std::string(64, '\0'); }), 3, "", 0,
       ""},
      {"a record of unknown kind with a matching checksum",
       write(kJournal, [&] { return reframed(f.journal, 2, [](std::string& p) { p[0] = 'X'; }); }), -1, kJournal,
       f.j[2], "record 2 has an unknown kind"},
      {"journal cut inside its declaration", write(kJournal, [&] { return f.journal.substr(0, 9); }), -1, kJournal, 0,
       "it commits no declaration, but the staging directory holds rows-000-000"},
      {"journal missing", [](const std::string& root) { sfs::remove(root + "/" + kJournal); }, -1, kJournal, 0,
       "the file is missing, but the staging directory holds rows-000-000"},
      {"journal without its last two records", write(kJournal, [&] { return f.journal.substr(0, f.j[3]); }), -1, kRows,
       f.r[1], "a row copy that no saved episode owns"},
      {"row log cut inside a copy", write(kRows, [&] { return f.rows.substr(0, f.r[1] + 40); }), -1, kRows, f.r[1],
       "the row copy of episode 1 is missing"},
      {"row log cut inside its last copy", write(kRows, [&] { return f.rows.substr(0, f.r[2] + 40); }), -1, kRows,
       f.r[2], "the row copy of episode 2 is missing"},
      {"bit flip in a row copy", write(kRows, [&] { return flip(f.rows, f.r[0] + 30); }), -1, kRows, f.r[0],
       checksum_then_bytes},
      {"row copy of another episode with a matching checksum",
       write(kRows, [&] { return reframed(f.rows, 1, [](std::string& p) { p[0] = 7; }); }), -1, kRows, f.r[1],
       "the row copy of episode 1 does not match its record"},
      {"row copy one frame short with a matching checksum",
       write(kRows, [&] { return reframed(f.rows, 2, [](std::string& p) { p[8] = 2; }); }), -1, kRows, f.r[2],
       "the row copy of episode 2 does not match its record"},
      {"row log missing", [](const std::string& root) { sfs::remove(root + "/" + kRows); }, -1, kRows, 0,
       "the file is missing; it holds the row copy of episode 0"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string root = kOut + "/try";
    sfs::remove_all(root);
    sfs::copy(crashed, root, sfs::copy_options::recursive);
    c.mutate(root);
    const auto before = tree(root);
    auto w = DatasetWriter::create(root, spec());
    ASSERT_FALSE(w.ok());
    const std::string text = w.error().message();
    if (c.episodes >= 0) {
      EXPECT_EQ(text, "writer state: refusing to overwrite existing dataset at " + root);
      EXPECT_FALSE(sfs::exists(root + "/meta/quorvel_staging"));
      auto r = reader::DatasetReader::open(root);
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->episodes().size(), static_cast<std::size_t>(c.episodes));
      for (std::size_t e = 0; e < r->episodes().size(); ++e) {
        auto ep = r->read_episode(e);
        ASSERT_TRUE(ep.ok()) << ep.error().message();
        EXPECT_EQ(ep->timestamps.size(), e + 1);
      }
      continue;
    }
    EXPECT_EQ(w.error().kind(), error::Kind::Journal);
    EXPECT_EQ(text, quorvel::format("journal: cannot finish the interrupted recording in {}: {}/{} is damaged at byte "
                                    "{}: {} — nothing was changed; remove {}/meta/quorvel_staging to discard the "
                                    "recording",
                                    root, root, c.file, c.at, c.what, root));
    // Nothing removed, nothing made: no info.json, no data file, no metadata.
    EXPECT_TRUE(tree(root) == before);
  }
}

// Every episode in a data file of its own, two files a chunk: episode e lands
// in chunk e / 2, file e % 2, and the file closes when the next save rolls it.
DatasetSpec rolling_spec() {
  return DatasetSpec{"arm", {FeatureSpec{"action", Vector{2, std::nullopt}}}, 30, 2, 1e-9};
}

std::string data_file(int e) {
  return quorvel::format("data/chunk-{:03}/file-{:03}.parquet", e / 2, e % 2);
}

// Saves episodes 0 to 4 (episode e has e + 1 frames) and closes; false at the
// first failure.
bool record_rolling(const std::string& root) {
  auto w = DatasetWriter::create(root, rolling_spec());
  if (!w.ok()) return false;
  for (int e = 0; e < 5; ++e) {
    for (int i = 0; i <= e; ++i) {
      const double a[2] = {e + 0.5, i * 0.25};
      const FrameValues vals[1] = {{"action", a}};
      if (!(*w)->add_frame_at_with_images(vals, {}, i / 30.0).ok()) return false;
    }
    if (!(*w)->save_episode("pick").ok()) return false;
  }
  return (*w)->finalize().ok();
}

// A journal cut back anywhere, or cut back to the end of a record whose end is
// zero-filled, reads as a crash; recovery finishes it only where at most the
// record of the last save is lost. Here episodes 0 to 3 were saved and the
// save of episode 4 had closed episode 3's data file when the process died:
// just after that file reached its final path (its row log still there), or
// after the log was removed too. Episode 3's finished file shows that its save
// returned, so losing its record is damage as much as losing the record of
// any earlier episode; and a journal cut back to its declaration, with no row
// log left to count, still has the finished files.
TEST(JournalDamage, EveryCutOfTheJournalKeepsTheSavedEpisodesOrIsRefused) {
  namespace fault = quorvel::fs::fault;
  const std::string base = kOut + "/cuts";
  sfs::remove_all(base);
  sfs::create_directories(base);
  fault::arm();
  ASSERT_TRUE(record_rolling(base + "/dry"));
  const auto log = fault::log();
  fault::disarm();
  // The operation after the directory sync that follows op `what` on `path`.
  const auto after_sync = [&](fault::Op what, const std::string& path, const std::string& dir) -> std::uint64_t {
    for (std::size_t i = 0; i < log.size(); ++i) {
      if (log[i].op != what || !log[i].path.ends_with(path)) continue;
      for (std::size_t j = i + 1; j < log.size(); ++j)
        if (log[j].op == fault::Op::kSyncDir && log[j].path.ends_with(dir)) return j + 2;
    }
    return 0;
  };
  struct State {
    std::string name;
    std::uint64_t die_at;
    bool log_left;
  };
  const State states[] = {
      {"file closed", after_sync(fault::Op::kRenameNoReplace, data_file(3), "data/chunk-001"), true},
      {"row log removed", after_sync(fault::Op::kUnlink, "quorvel_staging/rows-001-001", "quorvel_staging"), false},
  };
  const std::string rows3 = "meta/quorvel_staging/rows-001-001";

  for (const auto& st : states) {
    SCOPED_TRACE(st.name);
    ASSERT_GT(st.die_at, 0u);
    const std::string crashed = base + "/crashed";
    sfs::remove_all(crashed);
    const pid_t pid = ::fork();
    if (pid == 0) {
      fault::arm();
      fault::exit_at(st.die_at, 77);
      (void)record_rolling(crashed);
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 77) << status;
    ASSERT_TRUE(sfs::exists(crashed + "/" + data_file(3)));
    ASSERT_EQ(sfs::exists(crashed + "/" + rows3), st.log_left);
    const std::string journal = *quorvel::read_file(crashed + "/" + kJournal);
    std::vector<std::size_t> j = frame_offsets(journal);
    ASSERT_EQ(j.size(), 5u);  // the declaration, episodes 0 to 3
    j.push_back(journal.size());

    std::vector<std::size_t> cuts = {journal.size()};
    for (std::size_t k = 0; k < 5; ++k)
      for (const std::size_t at : {j[k], j[k] + 1, j[k] + 7, j[k] + 20, (j[k] + 20 + j[k + 1]) / 2, j[k + 1] - 1})
        cuts.push_back(at);
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());

    for (const std::size_t at : cuts) {
      for (const bool zeros : {false, true}) {
        const std::string label = (zeros ? "zeros from " : "cut at ") + std::to_string(at);
        SCOPED_TRACE(label);
        // The record the cut falls in ends early, or its end reads as zeros.
        std::size_t record_end = at;
        for (std::size_t k = 0; k < 5; ++k)
          if (j[k] <= at && at < j[k + 1]) record_end = j[k + 1];
        const std::string bytes = journal.substr(0, at) + std::string(zeros ? record_end - at : 0, '\0');
        // Whole episode records left (-1: not even the declaration).
        int kept = -1;
        for (std::size_t k = 1; k < 6; ++k)
          if (bytes.size() >= j[k] && bytes.compare(0, j[k], journal, 0, j[k]) == 0) kept = static_cast<int>(k) - 1;
        const std::string root = base + "/try";
        sfs::remove_all(root);
        sfs::copy(crashed, root, sfs::copy_options::recursive);
        ASSERT_TRUE(quorvel::write_file(root + "/" + kJournal, bytes).ok());
        const auto before = tree(root);
        auto w = DatasetWriter::create(root, rolling_spec());
        ASSERT_FALSE(w.ok());
        const std::string text = w.error().message();
        if (kept == 4) {
          EXPECT_EQ(text, "writer state: refusing to overwrite existing dataset at " + root);
          auto r = reader::DatasetReader::open(root);
          ASSERT_TRUE(r.ok()) << r.error().message();
          ASSERT_EQ(r->episodes().size(), 4u);
          for (std::size_t e = 0; e < 4; ++e) {
            auto ep = r->read_episode(e);
            ASSERT_TRUE(ep.ok()) << ep.error().message();
            EXPECT_EQ(ep->timestamps.size(), e + 1);
          }
          std::set<std::string> files;
          for (const auto& [rel, bytes] : tree(root))
            if (rel.starts_with("data/") && bytes != "<dir>") files.insert(rel);
          EXPECT_EQ(files, (std::set<std::string>{data_file(0), data_file(1), data_file(2), data_file(3)}));
          continue;
        }
        std::string file = kJournal, what;
        std::size_t byte = kept < 0 ? 0 : j[kept + 1];
        if (kept < 0) {
          what = st.log_left
                     ? "it commits no declaration, but the staging directory holds rows-001-001"
                     : "it commits no declaration, but " + data_file(0) + " holds rows that no saved episode owns";
        } else if (kept < 3 && st.log_left) {
          // Episode 3's row copy, with episode `kept` the next to be saved.
          file = rows3;
          byte = 0;
          what = "a row copy that no saved episode owns";
        } else {
          what = data_file(kept) + " holds rows that no saved episode owns";
        }
        EXPECT_EQ(w.error().kind(), error::Kind::Journal);
        EXPECT_EQ(text, quorvel::format("journal: cannot finish the interrupted recording in {}: {}/{} is damaged at "
                                        "byte {}: {} — nothing was changed; remove {}/meta/quorvel_staging to "
                                        "discard the recording",
                                        root, root, file, byte, what, root));
        EXPECT_TRUE(tree(root) == before);
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
  }
  sfs::remove_all(base);
}

}  // namespace
