/*
 * Exercises the file system layer: durable and never-replacing whole-file writes, the streaming
 * WritableFile, status queries, directory creation and removal, directory exchange, tree walk,
 * copy, remove and sync, DirLock, cleanup of temporaries left by dead writers, and the append-only
 * LogFile, plus float32 rounding. Most tests drive a fault seam. arm() records each file system
 * operation in a log and counts it, fail_at(k, code) makes the k-th operation fail, exit_at ends
 * the process there, and arming again starts a fresh log and count. A common pattern runs an
 * operation armed once to learn its count n, then repeats it failing at each k from 1 to n.
 */
#include "quorvel/base/fs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "quorvel/base/float32.hpp"
#include "quorvel/base/fs_fault.hpp"
#include "quorvel/base/io.hpp"

namespace {

namespace sfs = std::filesystem;
namespace qfs = quorvel::fs;
namespace fault = quorvel::fs::fault;
using fault::Op;

// Each test gets its own directory under QUORVEL_TEST_OUT_DIR, named after the test.
class Fs : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = sfs::path(QUORVEL_TEST_OUT_DIR) / "base_fs" / info->name();
    // Wiping the directory first keeps files from earlier runs out of the exact name-set checks.
    sfs::remove_all(dir_);
    sfs::create_directories(dir_);
  }
  // Disarming here stops an assertion that ends a test while armed from leaking faults into the
  // next test.
  void TearDown() override { fault::disarm(); }
  std::string at(const std::string& name) const { return (dir_ / name).string(); }
  // Lists only the direct children by file name, with no recursion, so a leftover temporary shows
  // up in the set.
  std::set<std::string> names(const std::string& d = "") const {
    std::set<std::string> out;
    for (const auto& e : sfs::directory_iterator(d.empty() ? dir_ : sfs::path(d))) out.insert(e.path().filename());
    return out;
  }
  static std::string slurp(const std::string& p) {
    auto r = quorvel::read_file(p);
    // A read failure becomes the text "<missing>", so absence can be compared like content.
    return r.ok() ? *r : std::string("<missing>");
  }
  sfs::path dir_;
};

std::size_t index_of(const std::vector<fault::Record>& log, Op op, std::size_t from = 0) {
  for (std::size_t i = from; i < log.size(); ++i)
    if (log[i].op == op) return i;
  // A search that finds nothing returns log.size(), so comparing a result against log.size() tests
  // whether the operation is present.
  return log.size();
}

TEST_F(Fs, DurableWriteSyncsBeforeRenameAndDirectoryAfter) {
  const std::string final_path = at("info.json");
  ASSERT_TRUE(quorvel::write_file(final_path, "old").ok());
  fault::arm();
  ASSERT_TRUE(qfs::write_file_durable(final_path, "new").ok());
  fault::disarm();
  EXPECT_EQ(slurp(final_path), "new");
  EXPECT_EQ(names(), (std::set<std::string>{"info.json"}));

  const auto log = fault::log();
  const std::size_t open = index_of(log, Op::kOpen), write = index_of(log, Op::kWrite),
                    fsync = index_of(log, Op::kFsync), rename = index_of(log, Op::kRename),
                    sync_dir = index_of(log, Op::kSyncDir);
  // Checked first so the log[sync_dir] access below stays in range.
  ASSERT_LT(sync_dir, log.size());
  EXPECT_LT(open, write);
  EXPECT_LT(write, fsync);
  // The data is synced before the rename, and the directory sync after it, so a crash never leaves
  // the final name pointing at unsynced data.
  EXPECT_LT(fsync, rename);
  EXPECT_LT(rename, sync_dir);
  EXPECT_EQ(log[rename].path, final_path);
  EXPECT_EQ(log[sync_dir].path, dir_.string());
  // The temporary is a hidden sibling that no final-file pattern matches.
  const sfs::path tmp(log[open].path);
  EXPECT_EQ(tmp.parent_path(), dir_);
  const std::string tn = tmp.filename();
  EXPECT_EQ(tn.front(), '.');
  EXPECT_EQ(tn.substr(tn.size() - 4), ".tmp");
}

// Every operation of a replacing write and of a never-replacing write fails
// in turn: the call reports it, the final file is old or new and whole, and no
// temporary is left behind.
TEST_F(Fs, FaultAtEveryOperationLeavesOldOrNewFile) {
  // The replacing case writes over an existing "old" file with write_file_durable. The
  // never-replacing case writes a name that does not exist with write_file_new.
  for (const bool replace : {true, false}) {
    const std::string final_path = at(replace ? "a.parquet" : "b.jsonl");
    sfs::remove_all(dir_);
    sfs::create_directories(dir_);
    if (replace) {
      ASSERT_TRUE(quorvel::write_file(final_path, "old").ok());
    }
    const auto write = [&] {
      return replace ? qfs::write_file_durable(final_path, "new contents")
                     : qfs::write_file_new(final_path, "new contents");
    };
    fault::arm();
    ASSERT_TRUE(write().ok());
    const std::uint64_t n = fault::count();
    // A write needs at least open, write, fsync, rename and a directory sync.
    ASSERT_GE(n, 5u);
    for (std::uint64_t k = 1; k <= n; ++k) {
      SCOPED_TRACE("replace=" + std::to_string(replace) + " k=" + std::to_string(k));
      // The final file is reset before each k, so every failure starts from the same state.
      sfs::remove(final_path);
      if (replace) {
        ASSERT_TRUE(quorvel::write_file(final_path, "old").ok());
      }
      fault::arm();
      fault::fail_at(k, EIO);
      auto r = write();
      const auto log = fault::log();
      fault::disarm();
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().code, EIO);
      EXPECT_EQ(r.error().message(), "Input/output error (os error 5)");
      const std::string now = slurp(final_path);
      // k counts from 1 and the log index from 0, so the rename is operation index + 1. If the
      // rename is at index 3, k = 5 fails the directory sync after it: the file already holds the
      // new contents, yet the call still reports EIO.
      const bool renamed = k > index_of(log, replace ? Op::kRename : Op::kRenameNoReplace) + 1;
      EXPECT_EQ(now, renamed ? "new contents" : (replace ? "old" : "<missing>"));
      std::set<std::string> expected;
      // Only the final name may exist, which proves that every failure removes its temporary.
      if (now != "<missing>") expected.insert(sfs::path(final_path).filename());
      EXPECT_EQ(names(), expected);
    }
  }
}

// The process ends at every operation of a replacing write: whatever is left
// under the final name is the old file or the new one, never a part, and any
// leftover is a hidden temporary.
TEST_F(Fs, CrashAtEveryOperationLeavesOldOrNewFile) {
  const std::string final_path = at("meta.json");
  ASSERT_TRUE(quorvel::write_file(final_path, "old").ok());
  fault::arm();
  // Writing "old" over "old" only measures how many operations a replacing write takes.
  ASSERT_TRUE(qfs::write_file_durable(final_path, "old").ok());
  const std::uint64_t n = fault::count();
  fault::disarm();
  for (std::uint64_t k = 1; k <= n; ++k) {
    SCOPED_TRACE("k=" + std::to_string(k));
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // In the child, the seam ends the process with status 42 at operation k. _exit skips the test
    // framework's teardown in the child.
    if (pid == 0) {
      fault::arm();
      fault::exit_at(k, 42);
      (void)qfs::write_file_durable(final_path, std::string(100000, 'n'));
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 42);
    const std::string now = slurp(final_path);
    // A large payload means any partial content under the final name fails this equality.
    EXPECT_TRUE(now == "old" || now == std::string(100000, 'n'));
    // A leftover must be a hidden .tmp sibling. It is removed so the next k starts with only
    // meta.json.
    for (const std::string& name : names()) {
      if (name == "meta.json") continue;
      EXPECT_EQ(name.front(), '.');
      EXPECT_EQ(name.substr(name.size() - 4), ".tmp");
      sfs::remove(dir_ / name);
    }
    ASSERT_TRUE(quorvel::write_file(final_path, "old").ok());
  }
}

TEST_F(Fs, NeverReplacingWritesAndExclusiveCreationRefuseExistingNames) {
  const std::string target = at("target.txt");
  ASSERT_TRUE(quorvel::write_file(target, "keep").ok());
  // link.json is a link to an existing file, so a name held by a link must count as taken.
  sfs::create_symlink(target, dir_ / "link.json");
  for (const char* name : {"target.txt", "link.json"}) {
    SCOPED_TRACE(name);
    auto w = qfs::write_file_new(at(name), "x");
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().message(), "File exists (os error 17)");
    auto c = qfs::create_exclusive(at(name), "x");
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().code, EEXIST);
  }
  EXPECT_EQ(slurp(target), "keep");
  EXPECT_EQ(names(), (std::set<std::string>{"target.txt", "link.json"}));

  ASSERT_TRUE(qfs::create_exclusive(at("lock"), "1").ok());
  EXPECT_EQ(slurp(at("lock")), "1");
  // A missing parent directory is reported with ENOENT's text.
  auto missing_dir = qfs::write_file_durable(at("no/such/file.json"), "x");
  ASSERT_FALSE(missing_dir.ok());
  EXPECT_EQ(missing_dir.error().message(), "No such file or directory (os error 2)");
  // A name with an embedded NUL is refused with its own message rather than being cut short at the
  // NUL.
  auto nul = qfs::write_file_durable(at("a") + std::string(1, '\0') + "b", "x");
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().message(), quorvel::kNulInFileNameText);
}

// The queries tell a link from what it leads to, and identity survives every
// other name of a file; a durable write onto a link replaces the link itself.
TEST_F(Fs, StatusTellsLinksAndIdentityAndDurableWritesReplaceLinks) {
  ASSERT_TRUE(quorvel::write_file(at("file"), "abc").ok());
  // The mode is set to exactly 0640, so the permissions field must report the mode bits unchanged.
  sfs::permissions(at("file"), sfs::perms::owner_read | sfs::perms::owner_write | sfs::perms::group_read);
  sfs::create_directory(at("d"));
  sfs::create_symlink(at("file"), at("link"));
  sfs::create_symlink(at("gone"), at("dangling"));
  sfs::create_directory_symlink(at("."), at("d/up"));
  sfs::create_hard_link(at("file"), at("hard"));
  auto file = qfs::status(at("file"));
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->kind, qfs::Kind::kFile);
  EXPECT_EQ(file->size, 3u);
  EXPECT_EQ(file->permissions, 0640u);

  // entry is the kind that symlink_status reports for the name itself. same_as_file says whether
  // following the name reaches "file".
  struct Case {
    std::string path;
    qfs::Kind entry;   // symlink_status
    bool same_as_file;  // status, followed
  };
  const std::vector<Case> cases = {
      {at("file"), qfs::Kind::kFile, true},
      {at("link"), qfs::Kind::kLink, true},
      {at("hard"), qfs::Kind::kFile, true},
      {at("d/../file"), qfs::Kind::kFile, true},
      {at("d/up/file"), qfs::Kind::kFile, true},  // through a linked directory
      {at("d/up"), qfs::Kind::kLink, false},
      {at("d"), qfs::Kind::kDir, false},
  };
  // The cases reach the file through a hard link, a ".." path and a linked directory, and identity
  // must match through each of them.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto entry = qfs::symlink_status(c.path);
    auto led = qfs::status(c.path);
    ASSERT_TRUE(entry.ok() && led.ok());
    EXPECT_EQ(entry->kind, c.entry);
    EXPECT_EQ(led->same_file(*file), c.same_as_file);
    // symlink_status on a link describes the link itself, so it never matches the file the link
    // leads to.
    EXPECT_EQ(entry->same_file(*file), c.same_as_file && c.entry != qfs::Kind::kLink);
  }
  // A dangling link still has an entry of its own, while following it fails with ENOENT carrying
  // the path that was asked for.
  auto dangling = qfs::symlink_status(at("dangling"));
  ASSERT_TRUE(dangling.ok());
  EXPECT_EQ(dangling->kind, qfs::Kind::kLink);
  auto followed = qfs::status(at("dangling"));
  ASSERT_FALSE(followed.ok());
  EXPECT_EQ(followed.error().code, ENOENT);
  EXPECT_EQ(followed.error().path, at("dangling"));
  auto nul = qfs::symlink_status(at("a") + std::string(1, '\0'));
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().message(), quorvel::kNulInFileNameText);

  // Both queries count as stat operations for the fault seam.
  fault::arm();
  // Failing the second operation hits only the status call, which shows that each query takes
  // exactly one stat.
  fault::fail_at(2, EACCES);
  EXPECT_TRUE(qfs::symlink_status(at("file")).ok());
  auto failed = qfs::status(at("file"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "Permission denied (os error 13)");
  const auto log = fault::log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].op, Op::kStat);
  EXPECT_EQ(log[1].op, Op::kStat);
  fault::disarm();

  // The durable write replaces the link with a regular file, and the file it pointed to keeps
  // "abc".
  ASSERT_TRUE(qfs::write_file_durable(at("link"), "new").ok());
  EXPECT_FALSE(sfs::is_symlink(at("link")));
  EXPECT_EQ(slurp(at("link")), "new");
  EXPECT_EQ(slurp(at("file")), "abc");
}

// A replacing write replaces a file or a link and nothing else: a directory,
// FIFO, socket or device node at the final name stays as it was (same kind,
// inode and device numbers) and no temporary is left, whether the node was
// there before the write, appeared between create() and commit(), or the
// file system cannot rename without replacing.
TEST_F(Fs, ReplacingWritesReplaceOnlyFilesAndLinks) {
  // The When values place the node before the write, between create() and commit(), or before a
  // write where the seam refuses RENAME_NOREPLACE.
  enum class Node { kNone, kFile, kLink, kDir, kFifo, kSocket, kCharDevice };
  enum class When { kBefore, kAfterCreate, kNoRenameNoReplace };
  struct Case {
    Node node;
    When when;
    std::string want;  // "" for success
  };
  // A directory is reported as EISDIR. The other non-file kinds get kNotRegularFileText with error
  // code 0, as checked below.
  const std::string not_regular(quorvel::kNotRegularFileText), is_dir = "Is a directory (os error 21)";
  std::vector<Case> cases;
  for (const When w : {When::kBefore, When::kAfterCreate, When::kNoRenameNoReplace}) {
    cases.push_back({Node::kNone, w, ""});
    cases.push_back({Node::kFile, w, ""});
    cases.push_back({Node::kLink, w, ""});
    cases.push_back({Node::kDir, w, is_dir});
    cases.push_back({Node::kFifo, w, not_regular});
    cases.push_back({Node::kSocket, w, not_regular});
    cases.push_back({Node::kCharDevice, w, not_regular});
  }
  const std::string target = at("target");
  // Returns false when this process may not make the node (a device without root).
  const auto make = [&](Node n) {
    switch (n) {
      case Node::kNone: return true;
      case Node::kFile: return quorvel::write_file(target, "old").ok();
      // The link points at "elsewhere", whose "theirs" must survive, which proves the link was
      // replaced and not written through.
      case Node::kLink: sfs::create_symlink(at("elsewhere"), target); return true;
      case Node::kDir: sfs::create_directory(target); return quorvel::write_file(target + "/keep", "k").ok();
      case Node::kFifo: return ::mkfifo(target.c_str(), 0600) == 0;
      case Node::kSocket: return ::mknod(target.c_str(), S_IFSOCK | 0600, 0) == 0;
      // A device node is only tried when the effective user is root, so this case returns false
      // without that privilege.
      case Node::kCharDevice: return ::geteuid() == 0 && ::mknod(target.c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0;
    }
    return false;
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE("case " + std::to_string(i));
    sfs::remove_all(dir_);
    sfs::create_directories(dir_);
    ASSERT_TRUE(quorvel::write_file(at("elsewhere"), "theirs").ok());
    // Captured with lstat when the node is made, so matching mode, inode and device numbers
    // afterwards prove the node was left as it was.
    struct stat before {};
    const auto place = [&] {
      const bool made = make(c.node);
      // Only a device node needs a privilege; its rows are left out without it.
      EXPECT_TRUE(made || c.node == Node::kCharDevice);
      // kNone leaves nothing to lstat.
      if (made && c.node != Node::kNone) {
        EXPECT_EQ(::lstat(target.c_str(), &before), 0);
      }
      return made;
    };
    qfs::FsResult<void> r = {};
    if (c.when == When::kAfterCreate) {
      auto f = qfs::WritableFile::create(target);
      ASSERT_TRUE(f.ok());
      ASSERT_TRUE(f->write("new").ok());
      // The node appears only after the temporary exists, so commit() itself must find it. A case
      // whose node cannot be made is skipped.
      if (!place()) continue;
      r = f->commit();
    } else {
      if (!place()) continue;
      fault::arm();
      fault::refuse_rename_noreplace(c.when == When::kNoRenameNoReplace);
      r = qfs::write_file_durable(target, "new");
      const auto log = fault::log();
      fault::disarm();
      fault::refuse_rename_noreplace(false);
      // open, write, fsync, then the one rename, refused or done.
      ASSERT_GE(log.size(), 4u);
      EXPECT_EQ(log[3].op, Op::kRename);
      EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const fault::Record& e) { return e.op == Op::kRename; }), 1);
    }
    // Exactly these two names remain, so no temporary is left after success or refusal.
    EXPECT_EQ(names(), (std::set<std::string>{"elsewhere", "target"}));
    EXPECT_EQ(slurp(at("elsewhere")), "theirs");
    if (c.want.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(slurp(target), "new");
      EXPECT_FALSE(sfs::is_symlink(target));
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_EQ(r.error().code, c.node == Node::kDir ? EISDIR : 0);
    EXPECT_EQ(r.error().path, target);
    struct stat after {};
    ASSERT_EQ(::lstat(target.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_rdev, before.st_rdev);
    if (c.node == Node::kDir) {
      // The directory's contents survive as well as its inode.
      EXPECT_EQ(names(target), (std::set<std::string>{"keep"}));
    }
  }
}

// Where the file system has no RENAME_NOREPLACE, a hard link (which never
// replaces) and the removal of the temporary take its place.
TEST_F(Fs, NeverReplacingRenameFallsBackToLinkAndUnlink) {
  for (const bool exists : {false, true}) {
    SCOPED_TRACE(exists);
    const std::string path = at("tasks.jsonl");
    if (exists) {
      ASSERT_TRUE(quorvel::write_file(path, "old").ok());
    }
    fault::arm();
    // A throwaway durable write measures its operation count, which is then used to aim the next
    // fault.
    ASSERT_TRUE(qfs::write_file_durable(at("probe"), "x").ok());
    const std::uint64_t before = fault::count();
    ASSERT_TRUE(qfs::remove(at("probe")).ok());
    fault::arm();
    // open, write, fsync, then the rename itself.
    fault::fail_at(before - 2, EINVAL);
    auto r = qfs::write_file_new(path, "new");
    const auto log = fault::log();
    fault::disarm();
    ASSERT_EQ(log.size() >= 4 ? log[3].op : Op::kOpen, Op::kRenameNoReplace);
    EXPECT_LT(index_of(log, Op::kLink), log.size());
    // The hard link refuses an existing name with EEXIST, just as the missing rename would have.
    if (exists) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().code, EEXIST);
      EXPECT_EQ(slurp(path), "old");
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(slurp(path), "new");
    }
    // In both cases only the final name remains, so the fallback also removes the temporary.
    EXPECT_EQ(names(), (std::set<std::string>{"tasks.jsonl"}));
    sfs::remove(path);
  }
}

TEST_F(Fs, StreamingFileCommitsOrLeavesNothing) {
  {
    auto f = qfs::WritableFile::create(at("episode.parquet"));
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE(f->write("PAR1").ok());
    ASSERT_TRUE(f->write("body").ok());
    // size() counts the bytes written so far, and the final name stays absent until commit.
    EXPECT_EQ(f->size(), 8u);
    EXPECT_FALSE(sfs::exists(at("episode.parquet")));
    ASSERT_TRUE(f->commit().ok());
    EXPECT_FALSE(sfs::exists(f->temp_path()));
  }
  EXPECT_EQ(slurp(at("episode.parquet")), "PAR1body");
  {
    auto f = qfs::WritableFile::create(at("dropped.parquet"));
    ASSERT_TRUE(f.ok());
    // Going out of scope without commit() must remove the temporary. The name set checked at the
    // end confirms this.
    ASSERT_TRUE(f->write("x").ok());
    // Going out of scope uncommitted removes the temporary.
  }
  {
    auto f = qfs::WritableFile::create(at("aborted.parquet"));
    ASSERT_TRUE(f.ok());
    // Calling abort twice is harmless, and commit after an abort fails.
    f->abort();
    f->abort();
    EXPECT_FALSE(f->commit().ok());
  }
  {
    // A failed write leaves a file that can only be dropped.
    auto f = qfs::WritableFile::create(at("failed.parquet"));
    ASSERT_TRUE(f.ok());
    fault::arm();
    fault::fail_at(1, ENOSPC);
    auto w = f->write("x");
    fault::disarm();
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().message(), "No space left on device (os error 28)");
    // After a failed write, later writes and the commit fail too, so a file with a hole can never
    // be committed.
    EXPECT_FALSE(f->write("y").ok());
    EXPECT_FALSE(f->commit().ok());
  }
  EXPECT_EQ(names(), (std::set<std::string>{"episode.parquet"}));
}

TEST_F(Fs, MakeDirsAndRemove) {
  // Doubled and trailing slashes are accepted, and a second make_dirs on existing directories
  // succeeds. make_dir alone refuses a name that exists.
  ASSERT_TRUE(qfs::make_dirs(at("a/b//c/")).ok());
  EXPECT_TRUE(sfs::is_directory(at("a/b/c")));
  ASSERT_TRUE(qfs::make_dirs(at("a/b/c")).ok());  // existing is fine
  auto again = qfs::make_dir(at("a/b"));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().code, EEXIST);
  ASSERT_TRUE(quorvel::write_file(at("a/file"), "x").ok());
  auto through_file = qfs::make_dirs(at("a/file/d"));
  ASSERT_FALSE(through_file.ok());
  EXPECT_EQ(through_file.error().message(), "Not a directory (os error 20)");
  // The error carries the whole requested path, not just the component that was a file.
  EXPECT_EQ(through_file.error().path, at("a/file/d"));
  auto is_file = qfs::make_dirs(at("a/file"));
  ASSERT_FALSE(is_file.ok());
  // An existing file at the final name is refused rather than treated as a directory.
  EXPECT_EQ(is_file.error().message(), "File exists (os error 17)");

  // Each directory made is followed by a sync of its parent.
  fault::arm();
  ASSERT_TRUE(qfs::make_dirs(at("a/x/y")).ok());
  const auto log = fault::log();
  const std::size_t mk = index_of(log, Op::kMkdir);
  ASSERT_LT(mk, log.size());
  // The first directory made for a/x/y is a/x, and its parent a is synced after it.
  EXPECT_EQ(log[mk].path, at("a/x"));
  const std::size_t sync = index_of(log, Op::kSyncDir, mk);
  ASSERT_LT(sync, log.size());
  EXPECT_EQ(log[sync].path, at("a"));
  fault::disarm();

  ASSERT_TRUE(qfs::remove(at("a/file")).ok());
  ASSERT_TRUE(qfs::remove(at("a/x/y")).ok());
  auto nonempty = qfs::remove(at("a/b"));
  ASSERT_FALSE(nonempty.ok());
  // remove takes files and empty directories and refuses a non-empty one with ENOTEMPTY.
  EXPECT_EQ(nonempty.error().code, ENOTEMPTY);
}

TEST_F(Fs, ExchangeSwapsDirectoriesOrSaysWhyNot) {
  ASSERT_TRUE(qfs::make_dirs(at("live")).ok());
  ASSERT_TRUE(qfs::make_dirs(at("staged")).ok());
  ASSERT_TRUE(qfs::write_file_durable(at("live/mark"), "old").ok());
  ASSERT_TRUE(qfs::write_file_durable(at("staged/mark"), "new").ok());
  auto r = qfs::exchange(at("live"), at("staged"));
  // Skipped where the kernel or file system has no RENAME_EXCHANGE.
  if (!r.ok() && qfs::exchange_unsupported(r.error())) GTEST_SKIP() << "no RENAME_EXCHANGE here";
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(slurp(at("live/mark")), "new");
  EXPECT_EQ(slurp(at("staged/mark")), "old");

  auto missing = qfs::exchange(at("live"), at("absent"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, ENOENT);
  EXPECT_FALSE(qfs::exchange_unsupported(missing.error()));
  // Only the kernel's "cannot exchange here" answers invite a fallback.
  for (const int code : {EINVAL, ENOSYS, EOPNOTSUPP, EXDEV, EIO}) {
    fault::arm();
    fault::fail_at(1, code);
    auto e = qfs::exchange(at("live"), at("staged"));
    fault::disarm();
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().code, code);
    // EXDEV and EIO are real failures, so only the other three codes are reported as unsupported.
    EXPECT_EQ(qfs::exchange_unsupported(e.error()), code == EINVAL || code == ENOSYS || code == EOPNOTSUPP);
  }
  // None of the failed exchanges swapped anything, so live still holds the contents from the first
  // exchange.
  EXPECT_EQ(slurp(at("live/mark")), "new");
}

// A tree holding links to a directory and a file outside it: walks report the
// links without entering them, copies recreate them as links, removal unlinks
// them and leaves their targets alone.
TEST_F(Fs, TreeOperationsNeverFollowLinks) {
  ASSERT_TRUE(qfs::make_dirs(at("outside/deep")).ok());
  ASSERT_TRUE(quorvel::write_file(at("outside/deep/victim"), "v").ok());
  ASSERT_TRUE(qfs::make_dirs(at("tree/sub/empty")).ok());
  ASSERT_TRUE(quorvel::write_file(at("tree/sub/f.bin"), "abc").ok());
  ASSERT_TRUE(quorvel::write_file(at("tree/z"), "").ok());
  sfs::create_directory_symlink(at("outside"), at("tree/sub/dirlink"));
  sfs::create_symlink(at("outside/deep/victim"), at("tree/filelink"));

  std::vector<std::string> seen;
  ASSERT_TRUE(qfs::walk(at("tree"), [&](const qfs::Entry& e) -> qfs::FsResult<void> {
                const char* k = e.kind == qfs::Kind::kDir    ? "d"
                                : e.kind == qfs::Kind::kFile ? "f"
                                : e.kind == qfs::Kind::kLink ? "l"
                                                             : "o";
                seen.push_back(std::string(k) + ":" + e.rel + ":" + std::to_string(e.size));
                EXPECT_EQ(e.path, e.rel.empty() ? at("tree") : at("tree/" + e.rel));
                return {};
              }).ok());
  // The walk is depth-first preorder with names in byte order inside each directory. The root
  // comes first with an empty rel, and links and directories report size 0.
  EXPECT_EQ(seen, (std::vector<std::string>{"d::0", "l:filelink:0", "d:sub:0", "l:sub/dirlink:0", "d:sub/empty:0",
                                            "f:sub/f.bin:3", "f:z:0"}));

  // A visitor's error ends the walk.
  int visits = 0;
  auto stop = qfs::walk(at("tree"), [&](const qfs::Entry&) -> qfs::FsResult<void> {
    if (++visits == 2) return quorvel::err(qfs::Error{0, "", "stop"});
    return {};
  });
  ASSERT_FALSE(stop.ok());
  EXPECT_EQ(stop.error().message(), "stop");
  // The walk stops after the second visit and returns the visitor's error unchanged.
  EXPECT_EQ(visits, 2);

  ASSERT_TRUE(qfs::copy_tree(at("tree"), at("copy")).ok());
  EXPECT_TRUE(sfs::is_symlink(at("copy/sub/dirlink")));
  // The copied link keeps its target text, so it still points outside the tree.
  EXPECT_EQ(sfs::read_symlink(at("copy/filelink")), at("outside/deep/victim"));
  EXPECT_EQ(slurp(at("copy/sub/f.bin")), "abc");
  EXPECT_TRUE(sfs::is_directory(at("copy/sub/empty")));
  auto onto_existing = qfs::copy_tree(at("tree"), at("copy"));
  ASSERT_FALSE(onto_existing.ok());
  // Copying onto an existing destination is refused rather than merged.
  EXPECT_EQ(onto_existing.error().code, EEXIST);

  ASSERT_TRUE(qfs::remove_tree(at("tree")).ok());
  ASSERT_TRUE(qfs::remove_tree(at("copy")).ok());
  // A root that is itself a link is unlinked, not entered.
  sfs::create_directory_symlink(at("outside"), at("rootlink"));
  ASSERT_TRUE(qfs::remove_tree(at("rootlink")).ok());
  EXPECT_EQ(names(), (std::set<std::string>{"outside"}));
  // Removing both trees and the root link left the target of every link intact.
  EXPECT_EQ(slurp(at("outside/deep/victim")), "v");
  auto gone = qfs::remove_tree(at("tree"));
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().code, ENOENT);
}

// A tree deeper than any path the system would take whole: walks go down and
// up by name, one directory open at a time.
TEST_F(Fs, TreesDeeperThanPathMax) {
  const std::string seg(100, 'd');
  const int depth = 60;  // about 6000 bytes of path
  {
    // The tree is built with mkdirat and openat relative to an open descriptor, so no call ever
    // receives the full path of about 6000 bytes.
    int fd = ::open(at("").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(::mkdirat(fd, "deep", 0777), 0);
    int next = ::openat(fd, "deep", O_RDONLY | O_DIRECTORY);
    ::close(fd);
    fd = next;
    for (int i = 0; i < depth; ++i) {
      ASSERT_EQ(::mkdirat(fd, seg.c_str(), 0777), 0);
      next = ::openat(fd, seg.c_str(), O_RDONLY | O_DIRECTORY);
      ASSERT_GE(next, 0);
      ::close(fd);
      fd = next;
    }
    const int f = ::openat(fd, "leaf", O_WRONLY | O_CREAT, 0666);
    ASSERT_GE(f, 0);
    ::close(f);
    ::close(fd);
  }
  int dirs = 0, files = 0;
  ASSERT_TRUE(qfs::walk(at("deep"), [&](const qfs::Entry& e) -> qfs::FsResult<void> {
                (e.kind == qfs::Kind::kDir ? dirs : files)++;
                return {};
              }).ok());
  // The count includes "deep" itself plus the 60 levels below it.
  EXPECT_EQ(dirs, depth + 1);
  EXPECT_EQ(files, 1);
  ASSERT_TRUE(qfs::copy_tree(at("deep"), at("deep2")).ok());
  ASSERT_TRUE(qfs::remove_tree(at("deep")).ok());
  ASSERT_TRUE(qfs::remove_tree(at("deep2")).ok());
  EXPECT_TRUE(names().empty());
}

// Every operation of a copy and of a removal fails in turn: the call reports
// the failure and a clean retry finishes the job.
TEST_F(Fs, TreeFaultsAreReportedAndRetryable) {
  const auto build = [&] {
    ASSERT_TRUE(qfs::make_dirs(at("src/a/b")).ok());
    ASSERT_TRUE(quorvel::write_file(at("src/a/one"), "1").ok());
    ASSERT_TRUE(quorvel::write_file(at("src/a/b/two"), "22").ok());
    // A relative link inside the tree is copied and removed along with the files.
    sfs::create_symlink("one", at("src/a/l"));
  };
  build();
  fault::arm();
  ASSERT_TRUE(qfs::copy_tree(at("src"), at("dst")).ok());
  // Arming again restarts the count, so each total covers one operation alone.
  const std::uint64_t copy_ops = fault::count();
  fault::arm();
  ASSERT_TRUE(qfs::remove_tree(at("dst")).ok());
  const std::uint64_t remove_ops = fault::count();
  fault::disarm();
  for (std::uint64_t k = 1; k <= copy_ops; ++k) {
    SCOPED_TRACE("copy k=" + std::to_string(k));
    fault::arm();
    fault::fail_at(k, EIO);
    auto r = qfs::copy_tree(at("src"), at("dst"));
    fault::disarm();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, EIO);
    // A failed copy may leave a partial destination. It is removed so the next k copies into a
    // fresh name.
    if (sfs::exists(at("dst"))) {
      ASSERT_TRUE(qfs::remove_tree(at("dst")).ok());
    }
  }
  ASSERT_TRUE(qfs::copy_tree(at("src"), at("dst")).ok());
  for (std::uint64_t k = 1; k <= remove_ops; ++k) {
    SCOPED_TRACE("remove k=" + std::to_string(k));
    fault::arm();
    fault::fail_at(k, EIO);
    auto r = qfs::remove_tree(at("dst"));
    fault::disarm();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, EIO);
    // The source is never touched by removing the copy.
    EXPECT_EQ(slurp(at("src/a/b/two")), "22");
    // Failing the final sync of the parent leaves the tree gone already.
    if (k + 2 <= remove_ops) {
      ASSERT_TRUE(qfs::remove_tree(at("dst")).ok());
    }
    EXPECT_FALSE(sfs::exists(at("dst")));
    ASSERT_TRUE(qfs::copy_tree(at("src"), at("dst")).ok());
  }
  EXPECT_EQ(slurp(at("dst/a/b/two")), "22");
}

TEST_F(Fs, DirLockExcludesSecondDescriptorInSameProcess) {
  auto first = qfs::DirLock::acquire(dir_.string());
  ASSERT_TRUE(first.ok());
  auto second = qfs::DirLock::acquire(dir_.string());
  ASSERT_FALSE(second.ok());
  // A second acquire in the same process is refused, so the lock belongs to each acquisition, not
  // to the process.
  EXPECT_EQ(second.error().code, EWOULDBLOCK);
  EXPECT_EQ(second.error().message(), "Resource temporarily unavailable (os error 11)");
  qfs::DirLock moved = std::move(*first);
  // The moved-to lock still holds until release().
  EXPECT_FALSE(qfs::DirLock::acquire(dir_.string()).ok());
  moved.release();
  auto third = qfs::DirLock::acquire(dir_.string());
  ASSERT_TRUE(third.ok());
  EXPECT_TRUE(third->held());
  auto missing = qfs::DirLock::acquire(at("nope"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, ENOENT);
}

TEST_F(Fs, RemoveDeadTempsTakesOnlyTemporariesOfDeadWriters) {
  const std::string tags = at("tags.json");
  // A 240-character name makes its temporary's name too long to carry whole. remove_dead_temps
  // must still recognize the cut form.
  const std::string long_name = at(std::string(240, 'n') + ".json");  // its temporaries carry a cut name
  ASSERT_TRUE(quorvel::write_file(tags, "old").ok());
  // Writers that die between creating their temporary and renaming it.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto a = qfs::WritableFile::create(tags);
    auto b = qfs::WritableFile::create(long_name);
    ::_exit(a.ok() && b.ok() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  const std::set<std::string> before = names();
  ASSERT_EQ(before.size(), 3u);  // tags.json and the two temporaries

  const std::string dead = std::to_string(child);
  const std::string self = std::to_string(::getpid());
  // Each name here must survive. Some belong to live writers (this process and its parent), some
  // vary one part of the hidden name.pid.n.tmp form, and some use pid 0, a pid out of range, or a
  // pid with leading zeros.
  const std::vector<std::string> kept_files = {
      ".tags.json." + self + ".7.tmp",  // a live writer's: this process
      ".tags.json." + std::to_string(::getppid()) + ".0.tmp",
      ".tags.json." + dead + ".x.tmp",
      ".tags.json." + dead + ".tmp",
      ".tags.json." + dead + "..tmp",
      ".tags.json.." + dead + ".tmp",
      ".tags.json.+" + dead + ".0.tmp",
      ".tags.json." + dead + ".0.tmp.bak",
      "tags.json." + dead + ".0.tmp",
      ".tags.jsonx." + dead + ".0.tmp",
      ".other.json." + dead + ".0.tmp",
      ".tags.json.0.0.tmp",
      ".tags.json.99999999999.0.tmp",
      ".tags.json.000000000000000000000000" + dead + ".0.tmp",
  };
  for (const auto& n : kept_files) ASSERT_TRUE(quorvel::write_file(at(n), "x").ok()) << n;
  // This name matches the form exactly but is a directory, so it must also be kept.
  const std::string dir_like = ".tags.json." + dead + ".1.tmp";  // not a file
  sfs::create_directory(dir_ / dir_like);

  ASSERT_TRUE(qfs::remove_dead_temps(tags).ok());
  ASSERT_TRUE(qfs::remove_dead_temps(long_name).ok());
  std::set<std::string> want(kept_files.begin(), kept_files.end());
  want.insert("tags.json");
  want.insert(dir_like);
  // Only the two real temporaries of the dead child are gone.
  EXPECT_EQ(names(), want);
  EXPECT_EQ(slurp(tags), "old");

  auto missing = qfs::remove_dead_temps(at("nope/tags.json"));
  ASSERT_FALSE(missing.ok());
  // A missing parent directory is reported rather than treated as nothing to clean.
  EXPECT_EQ(missing.error().code, ENOENT);
}

TEST(Float32, RoundsBeyondRangeToInfinityAndKeepsNaN) {
  const float inf = std::numeric_limits<float>::infinity();
  const float fmax = std::numeric_limits<float>::max();
  struct Case {
    double in;
    float out;
    bool finite;
  };
  // to_f32 rounds to nearest with ties to even. Halfway between FLT_MAX and the next power of two
  // ties to infinity, while just below halfway rounds down to FLT_MAX. is_finite_f32 reports
  // whether that rounded result is finite.
  const Case cases[] = {
      {0.0, 0.0f, true},
      {1.0 / 3.0, 1.0f / 3.0f, true},
      {double(fmax), fmax, true},
      {0x1.fffffefffffffp127, fmax, true},   // just under halfway: down to FLT_MAX
      {0x1.ffffffp127, inf, false},          // halfway ties to even: infinity
      {0x1p128, inf, false},
      {1e300, inf, false},
      {-1e300, -inf, false},
      {std::numeric_limits<double>::max(), inf, false},
      {-0x1.ffffffp127, -inf, false},
      {std::numeric_limits<double>::infinity(), inf, false},
      {1e-50, 0.0f, true},
      {0x1p-149, 0x1p-149f, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(quorvel::to_f32(c.in), c.out);
    EXPECT_EQ(quorvel::is_finite_f32(c.in), c.finite);
  }
  const float nan = quorvel::to_f32(-std::numeric_limits<double>::quiet_NaN());
  EXPECT_TRUE(std::isnan(nan));
  // The conversion keeps the NaN's sign bit.
  EXPECT_TRUE(std::signbit(nan));
  EXPECT_FALSE(quorvel::is_finite_f32(std::numeric_limits<double>::quiet_NaN()));
}

}  // namespace

namespace {

TEST_F(Fs, SyncTreeSyncsFilesBeforeTheirDirectoryAndNeverFollowsLinks) {
  ASSERT_TRUE(qfs::make_dirs(at("t/sub")).ok());
  ASSERT_TRUE(quorvel::write_file(at("t/sub/f"), "x").ok());
  ASSERT_TRUE(quorvel::write_file(at("outside"), "y").ok());
  sfs::create_symlink(at("outside"), at("t/link"));
  fault::arm();
  ASSERT_TRUE(qfs::sync_tree(at("t")).ok());
  const auto log = fault::log();
  fault::disarm();
  std::vector<std::string> synced;
  for (const auto& r : log)
    if (r.op == Op::kFsync || r.op == Op::kSyncDir) synced.push_back(r.path);
  // Files are synced before the directory holding them, and deeper directories before their
  // parents.
  EXPECT_EQ(synced, (std::vector<std::string>{at("t/sub/f"), at("t/sub"), at("t")}));
  // No record mentions the link's target, so the link was never followed.
  for (const auto& r : log) EXPECT_EQ(r.path.find("outside"), std::string::npos) << r.path;
}

TEST_F(Fs, DoneFlagsTellWhetherTheChangeHappenedBeforeASyncFailed) {
  // Fail the sync that follows each change: the change stands and the flag says so.
  bool made = false;
  fault::arm();
  // The failure hits the parent's sync after the directory exists, so the flag must report that
  // the change happened.
  fault::fail_at(2, EIO);  // mkdir, then the parent's sync
  EXPECT_FALSE(qfs::make_dir(at("d"), made).ok());
  fault::disarm();
  EXPECT_TRUE(made);
  EXPECT_TRUE(sfs::is_directory(at("d")));
  fault::arm();
  fault::fail_at(1, EIO);
  EXPECT_FALSE(qfs::make_dir(at("e"), made).ok());
  fault::disarm();
  // Here mkdir itself fails, so nothing was made and the flag is false.
  EXPECT_FALSE(made);

  bool renamed = false;
  fault::arm();
  fault::fail_at(2, EIO);
  EXPECT_FALSE(qfs::rename_durable(at("d"), at("d2"), renamed).ok());
  fault::disarm();
  EXPECT_TRUE(renamed);
  EXPECT_TRUE(sfs::is_directory(at("d2")));

  ASSERT_TRUE(qfs::make_dir(at("e")).ok());
  ASSERT_TRUE(quorvel::write_file(at("e/mark"), "e").ok());
  bool exchanged = false;
  fault::arm();
  fault::fail_at(2, EIO);
  auto x = qfs::exchange(at("d2"), at("e"), exchanged);
  fault::disarm();
  if (!x.ok() && qfs::exchange_unsupported(x.error())) GTEST_SKIP() << "no RENAME_EXCHANGE here";
  EXPECT_FALSE(x.ok());
  EXPECT_TRUE(exchanged);
  // The swap happened before its sync failed, so the mark now sits under d2.
  EXPECT_TRUE(sfs::exists(at("d2/mark")));

  // A forced refusal looks like a file system without the exchange, and swaps nothing.
  fault::arm();
  // The refusal is reported as unsupported, and exchanged stays false because nothing moved.
  fault::refuse_exchange(true);
  x = qfs::exchange(at("d2"), at("e"), exchanged);
  fault::disarm();
  ASSERT_FALSE(x.ok());
  EXPECT_TRUE(qfs::exchange_unsupported(x.error()));
  EXPECT_FALSE(exchanged);
  EXPECT_TRUE(sfs::exists(at("d2/mark")));
  fault::arm();  // arm() ends the refusal
  // Exchanging again moves the mark from d2 back under e.
  EXPECT_TRUE(qfs::exchange(at("d2"), at("e")).ok());
  fault::disarm();
  EXPECT_TRUE(sfs::exists(at("e/mark")));
}

TEST_F(Fs, CopyTreeFillsAReadOnlyDirectoryAndKeepsItsBits) {
  ASSERT_TRUE(qfs::make_dirs(at("src/ro")).ok());
  ASSERT_TRUE(quorvel::write_file(at("src/ro/f"), "x").ok());
  // src/ro is read-and-search only, so the copy must fill dst/ro before giving it the same bits.
  sfs::permissions(at("src/ro"), sfs::perms::owner_read | sfs::perms::owner_exec);
  auto r = qfs::copy_tree(at("src"), at("dst"));
  // Write permission is restored before the assertion, so even a failure leaves a tree that the
  // next SetUp can wipe.
  sfs::permissions(at("src/ro"), sfs::perms::owner_all);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(slurp(at("dst/ro/f")), "x");
  // The copy ends with dst/ro carrying exactly the source's bits.
  EXPECT_EQ(sfs::status(at("dst/ro")).permissions() & sfs::perms::all,
            sfs::perms::owner_read | sfs::perms::owner_exec);
  sfs::permissions(at("dst/ro"), sfs::perms::owner_all);
}

}  // namespace

namespace {

TEST_F(Fs, LogFileKeepsCommittedRecordsAndCutsOffAFailedAppend) {
  const std::string p = at("log");
  auto f = qfs::LogFile::create(p);
  ASSERT_TRUE(f.ok());
  EXPECT_FALSE(qfs::LogFile::create(p).ok());  // exclusive
  ASSERT_TRUE(f->append("one;").ok());
  // Each kind of step of an append failing: what was committed stays, and the
  // next append lands right after it with nothing of the failed one between.
  for (const Op op : {Op::kWrite, Op::kFsync, Op::kTruncate}) {
    bool hit = false;
    // k walks the first three operations of an append until the k-th is of kind op. Every attempt
    // must fail while size() stays at the 4 committed bytes.
    for (std::uint64_t k = 1; k <= 3 && !hit; ++k) {
      fault::arm();
      fault::fail_at(k, EIO);
      const bool ok = f->append("torn, very long record;").ok();
      const auto log = fault::log();
      fault::disarm();
      ASSERT_FALSE(ok) << "k=" << k;  // an append has at most three operations
      hit = log.size() >= k && log[k - 1].op == op;
      EXPECT_EQ(f->size(), 4u);
    }
    EXPECT_TRUE(hit) << fault::op_name(op);
  }
  // The next append lands right after "one;", with nothing of the failed attempts in between.
  ASSERT_TRUE(f->append("two;").ok());
  EXPECT_EQ(*quorvel::read_file(p), "one;two;");
  // A rewound record is cut off by the next append, even a shorter one.
  ASSERT_TRUE(f->append("three, long;").ok());
  // Rewinding to 8 drops "three, long;" from the logical size but not yet from the file.
  f->rewind(8);
  // This append writes "3;" at offset 8 and cuts the longer leftover tail, leaving 10 bytes.
  ASSERT_TRUE(f->append("3;").ok());
  EXPECT_EQ(*quorvel::read_file(p), "one;two;3;");
  EXPECT_EQ(f->size(), 10u);
}

}  // namespace
