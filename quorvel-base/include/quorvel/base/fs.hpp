#pragma once
// The engine's one file-system layer for files it writes: durable whole-file
// writes, streaming writes through a temporary sibling, exclusive creation,
// directory creation and syncing, directory exchange, tree walks that never
// follow links, and a directory lock. Every operation counts for the fault
// seam in fs_fault.hpp. Error texts are the operating system's, in the form of
// io.hpp ("No such file or directory (os error 2)").
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/base/result.hpp"

namespace quorvel::fs {

struct Error {
  int code = 0;      // errno; 0 when the failure is not the system's (a NUL in a name, a special file)
  std::string path;  // the path the failing operation was given
  std::string text;  // "<message> (os error <code>)" or the layer's own text
  const std::string& message() const { return text; }
};

template <class T>
using FsResult = Result<T, Error>;

// ---- whole files -----------------------------------------------------------

// Writes data to a temporary sibling, syncs it, renames it over path and
// syncs the directory. Readers see the old file or the new one, never a part.
// On failure the temporary is removed and any old file is left as it was.
// Only a regular file or a symbolic link (the link itself) is replaced: a
// directory at path fails with EISDIR and a device, FIFO or socket with
// kNotRegularFileText (code 0), and the entry stays as it was.
FsResult<void> write_file_durable(const std::string& path, std::string_view data);
// As write_file_durable, but an existing path is never replaced: the call fails
// with EEXIST ("File exists (os error 17)") and the existing file is untouched.
FsResult<void> write_file_new(const std::string& path, std::string_view data);

// Creates path (O_CREAT|O_EXCL|O_NOFOLLOW, bits 0666 before the umask),
// writes data, syncs the file and its directory. An existing path, a link
// included, fails with EEXIST.
FsResult<void> create_exclusive(const std::string& path, std::string_view data = {});

// Removes the temporaries that write_file_durable and WritableFile left beside
// final_path in processes that died before renaming them: the entries named
// exactly ".<name>.<pid>.<seq>.tmp" (digits for pid and seq) whose pid runs
// no process. A live process's temporary (kill(pid, 0) succeeds or fails with
// EPERM) is left alone, and so is every other name. Callers hold whatever
// keeps a second writer of final_path away. The first failure to list or
// remove ends the call.
FsResult<void> remove_dead_temps(const std::string& final_path);

// ---- streaming writes ------------------------------------------------------

// A file written through a temporary sibling of its final path. commit() syncs
// and closes the temporary, renames it onto the final path and syncs the
// directory; abort() (and the destructor of an uncommitted file) removes it.
// The temporary's name starts with '.', ends in ".tmp", and is created
// exclusively, so it never matches a final file's pattern or an existing file.
// kReplace replaces what write_file_durable replaces and refuses the rest,
// whatever took the final path since create().
class WritableFile {
 public:
  enum class Mode { kReplace, kNoReplace };

  static FsResult<WritableFile> create(const std::string& final_path, Mode mode = Mode::kReplace);

  WritableFile(WritableFile&& o) noexcept;
  WritableFile& operator=(WritableFile&& o) noexcept;
  WritableFile(const WritableFile&) = delete;
  WritableFile& operator=(const WritableFile&) = delete;
  ~WritableFile();

  // Writes all of data. After a failed write the file can only be aborted.
  FsResult<void> write(std::string_view data);
  // Bytes written so far.
  std::uint64_t size() const { return size_; }
  bool is_open() const { return fd_ >= 0; }
  FsResult<void> commit();
  // Closes and removes the temporary; harmless when already committed or aborted.
  void abort() noexcept;

  const std::string& final_path() const { return final_; }
  const std::string& temp_path() const { return temp_; }

 private:
  WritableFile() = default;
  int fd_ = -1;
  Mode mode_ = Mode::kReplace;
  bool failed_ = false;
  std::uint64_t size_ = 0;
  std::string final_;
  std::string temp_;
};

// A log that grows by whole records. Each append writes at the end of what
// earlier appends committed (cutting off whatever a failed append left there)
// and syncs, so after a crash the file holds the committed records and at
// most a torn tail.
class LogFile {
 public:
  // Creates path exclusively (O_EXCL|O_NOFOLLOW) and syncs its directory;
  // when that sync fails the new file is removed again.
  static FsResult<LogFile> create(const std::string& path);

  LogFile(LogFile&& o) noexcept;
  LogFile& operator=(LogFile&& o) noexcept;
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  ~LogFile();

  // Writes data after the committed records and syncs the file.
  FsResult<void> append(std::string_view data);
  // Gives up the records committed after size bytes (size at most size()):
  // the next append cuts them off.
  void rewind(std::uint64_t size);
  // Bytes committed.
  std::uint64_t size() const { return size_; }
  const std::string& path() const { return path_; }

 private:
  LogFile() = default;
  int fd_ = -1;
  bool dirty_ = false;  // bytes past size_ may be on disk
  std::uint64_t size_ = 0;
  std::string path_;
};

// ---- directories -----------------------------------------------------------

// Creates one directory (bits 0777 before the umask) and syncs its parent.
// An existing path fails with EEXIST.
FsResult<void> make_dir(const std::string& path);
// As make_dir; made tells whether the directory was created, also when the
// parent's sync failed afterwards (the caller then owns a directory it may
// remove).
FsResult<void> make_dir(const std::string& path, bool& made);
// Creates path and every missing ancestor, syncing the parent of each one
// made. An existing directory (or link to one) is fine; an existing
// non-directory fails with EEXIST at path itself and with ENOTDIR above it.
FsResult<void> make_dirs(const std::string& path);
// Syncs a directory's entries to storage.
FsResult<void> sync_dir(const std::string& path);

// Swaps two directory entries atomically (renameat2 RENAME_EXCHANGE) and syncs
// both parents. Where the kernel or file system cannot exchange, the error's
// code is EINVAL, ENOSYS or EOPNOTSUPP and exchange_unsupported() is true:
// the caller may fall back to a sequence of renames.
FsResult<void> exchange(const std::string& a, const std::string& b);
// As exchange; exchanged tells whether the two entries were swapped, also
// when a directory sync failed afterwards.
FsResult<void> exchange(const std::string& a, const std::string& b, bool& exchanged);
bool exchange_unsupported(const Error& e);

// Renames from onto to, replacing a file there, and syncs the parent of to
// (and of from, when it differs).
FsResult<void> rename_durable(const std::string& from, const std::string& to);
// As rename_durable; renamed tells whether the rename happened, also when a
// directory sync failed afterwards.
FsResult<void> rename_durable(const std::string& from, const std::string& to, bool& renamed);
// Renames without replacing: an existing to fails with EEXIST. Uses
// RENAME_NOREPLACE, or a hard link and unlink where that is not supported.
FsResult<void> rename_no_replace(const std::string& from, const std::string& to);

// Removes one file or link (never its target) or one empty directory.
FsResult<void> remove(const std::string& path);

// ---- trees -----------------------------------------------------------------

enum class Kind : std::uint8_t { kFile, kDir, kLink, kOther };

struct Entry {
  std::string name;  // last component
  std::string rel;   // path below the root, '/' separated ("" for the root)
  std::string path;  // root joined with rel
  Kind kind = Kind::kOther;
  std::uint64_t size = 0;  // files only
};

// The entries of one directory, sorted by name (bytewise), without "." and
// "..". Kinds come from lstat: a link is a link whatever it points to.
FsResult<std::vector<Entry>> list_dir(const std::string& path);

// Visits root and everything below it in pre-order, children sorted by name.
// Links are reported and never entered. The walk keeps one directory open at
// a time and no recursion, so depth is bounded by memory only. A visitor's
// error ends the walk and is returned.
using Visitor = std::function<FsResult<void>(const Entry&)>;
FsResult<void> walk(const std::string& root, const Visitor& visit);

// Copies the tree at src to dst, which must not exist: directories are made,
// regular files copied (permission bits kept) and synced, links recreated as
// links (never followed), and every directory made is synced. Any other kind
// of file fails the copy. On failure dst may be partly made.
FsResult<void> copy_tree(const std::string& src, const std::string& dst);

// Syncs every regular file and directory of the tree at root to storage,
// files before the directory holding them. Links are neither followed nor
// synced; files open without following links.
FsResult<void> sync_tree(const std::string& root);

// Removes path and everything below it; a link is unlinked, never entered.
// Syncs the parent of path at the end. A missing path fails with ENOENT.
FsResult<void> remove_tree(const std::string& path);

// ---- queries ---------------------------------------------------------------

// What a kOther entry is, for messages that name it.
enum class Special : std::uint8_t { kNone, kFifo, kSocket, kCharDevice, kBlockDevice };

// What the system tells of one file: its kind, identity, permission bits, size
// and modification time.
struct Status {
  Kind kind = Kind::kOther;
  Special special = Special::kNone;  // kNone unless kind is kOther
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint32_t permissions = 0;  // mode bits 07777
  std::uint64_t size = 0;         // files only
  // Last modification since the epoch: seconds and nanoseconds within them.
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
  // One file, whatever names (hard links, linked directories, "..") lead to it.
  bool same_file(const Status& o) const { return device == o.device && inode == o.inode; }
};

// The entry at path itself (lstat): a link is reported as kLink, dangling or
// not, and never followed; links among the directories above it are.
FsResult<Status> symlink_status(const std::string& path);
// The file that path leads to, links followed (stat).
FsResult<Status> status(const std::string& path);

// ---- locking ---------------------------------------------------------------

// An exclusive advisory lock (flock) on a directory, held while this object
// lives. The lock belongs to the open file description, so two acquisitions
// in one process exclude each other just as two processes do. A held lock
// fails with EWOULDBLOCK at once.
class DirLock {
 public:
  static FsResult<DirLock> acquire(const std::string& dir);
  DirLock(DirLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  DirLock& operator=(DirLock&& o) noexcept;
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;
  ~DirLock();
  void release() noexcept;
  bool held() const { return fd_ >= 0; }

 private:
  explicit DirLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace quorvel::fs
