#include "quorvel/base/fs.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "quorvel/base/fs_fault.hpp"
#include "quorvel/base/io.hpp"
#include "quorvel/base/parse.hpp"
#include "quorvel/base/path.hpp"

namespace quorvel::fs {

// ---------------------------------------------------------------- fault seam

namespace fault {
namespace {

struct Seam {
  std::mutex mu;
  std::uint64_t count = 0;
  std::uint64_t fail_k = 0;
  int fail_errno = 0;
  std::uint64_t exit_k = 0;
  int exit_status = 0;
  std::vector<Record> log;
};

std::atomic<bool> g_refuse_exchange{false};
std::atomic<bool> g_refuse_noreplace{false};

std::atomic<bool> g_armed{false};

Seam& seam() {
  static Seam s;
  return s;
}

}  // namespace

std::string_view op_name(Op op) {
  switch (op) {
    case Op::kOpen: return "open";
    case Op::kWrite: return "write";
    case Op::kRead: return "read";
    case Op::kFsync: return "fsync";
    case Op::kSyncDir: return "sync_dir";
    case Op::kRename: return "rename";
    case Op::kRenameNoReplace: return "rename_noreplace";
    case Op::kExchange: return "exchange";
    case Op::kLink: return "link";
    case Op::kSymlink: return "symlink";
    case Op::kReadLink: return "readlink";
    case Op::kUnlink: return "unlink";
    case Op::kMkdir: return "mkdir";
    case Op::kRmdir: return "rmdir";
    case Op::kStat: return "stat";
    case Op::kList: return "list";
    case Op::kLock: return "lock";
    case Op::kTruncate: return "truncate";
  }
  return "?";
}

void arm() {
  Seam& s = seam();
  std::lock_guard<std::mutex> g(s.mu);
  s.count = 0;
  s.fail_k = 0;
  s.exit_k = 0;
  s.log.clear();
  g_refuse_exchange.store(false);
  g_refuse_noreplace.store(false);
  g_armed.store(true);
}

void fail_at(std::uint64_t k, int errnum) {
  Seam& s = seam();
  std::lock_guard<std::mutex> g(s.mu);
  s.fail_k = k;
  s.fail_errno = errnum;
}

void exit_at(std::uint64_t k, int status) {
  Seam& s = seam();
  std::lock_guard<std::mutex> g(s.mu);
  s.exit_k = k;
  s.exit_status = status;
}

void refuse_exchange(bool on) { g_refuse_exchange.store(on); }

void refuse_rename_noreplace(bool on) { g_refuse_noreplace.store(on); }

void disarm() { g_armed.store(false); }

std::uint64_t count() {
  Seam& s = seam();
  std::lock_guard<std::mutex> g(s.mu);
  return s.count;
}

std::vector<Record> log() {
  Seam& s = seam();
  std::lock_guard<std::mutex> g(s.mu);
  return s.log;
}

}  // namespace fault

namespace {

using fault::Op;

// Called before every operation: counts it and, when it is the planned one,
// fails it (errno set, true returned) or ends the process.
bool injected(Op op, const std::string& path) {
  if (!fault::g_armed.load(std::memory_order_relaxed)) return false;
  fault::Seam& s = fault::seam();
  std::lock_guard<std::mutex> g(s.mu);
  ++s.count;
  s.log.push_back({op, path});
  if (s.count == s.exit_k) ::_exit(s.exit_status);
  if (s.count == s.fail_k) {
    errno = s.fail_errno;
    return true;
  }
  return false;
}

Error os_err(int code, const std::string& path) { return Error{code, path, os_error_text(code)}; }
Err<Error> fail(const std::string& path) { return err(os_err(errno, path)); }
Err<Error> fail_code(int code, const std::string& path) { return err(os_err(code, path)); }

// The system takes a name up to its first NUL byte; such a name would reach
// another file, so it is refused before any call.
bool has_nul(std::string_view p) { return p.find('\0') != std::string_view::npos; }
Err<Error> nul_err(const std::string& path) { return err(Error{0, path, std::string(kNulInFileNameText)}); }

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int release() { return std::exchange(fd, -1); }
};

// ---- counted system calls (log path names the object for the seam and errors)

int c_openat(int dirfd, const char* name, int flags, mode_t mode, const std::string& logp) {
  if (injected(Op::kOpen, logp)) return -1;
  for (;;) {
    const int fd = ::openat(dirfd, name, flags | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

int c_write_all(int fd, std::string_view data, const std::string& logp) {
  if (injected(Op::kWrite, logp)) return -1;
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

ssize_t c_read(int fd, char* buf, std::size_t n, const std::string& logp) {
  if (injected(Op::kRead, logp)) return -1;
  for (;;) {
    const ssize_t r = ::read(fd, buf, n);
    if (r >= 0 || errno != EINTR) return r;
  }
}

int c_fsync(int fd, const std::string& logp) {
  if (injected(Op::kFsync, logp)) return -1;
  return ::fsync(fd);
}

int c_fstatat(int dirfd, const char* name, struct stat* st, int flags, const std::string& logp) {
  if (injected(Op::kStat, logp)) return -1;
  return ::fstatat(dirfd, name, st, flags);
}

int c_mkdirat(int dirfd, const char* name, mode_t mode, const std::string& logp) {
  if (injected(Op::kMkdir, logp)) return -1;
  return ::mkdirat(dirfd, name, mode);
}

int c_unlinkat(int dirfd, const char* name, int flags, const std::string& logp) {
  if (injected((flags & AT_REMOVEDIR) ? Op::kRmdir : Op::kUnlink, logp)) return -1;
  return ::unlinkat(dirfd, name, flags);
}

// Syncs the directory open at fd. A file system that cannot sync directories
// answers EINVAL; its entries are as durable as it makes them.
int sync_dir_fd(int fd, const std::string& logp) {
  if (injected(Op::kSyncDir, logp)) return -1;
  if (::fsync(fd) != 0 && errno != EINVAL) return -1;
  return 0;
}

// The directory holding path ("." for a bare name).
std::string parent_of(const std::string& path) {
  auto p = path_parent(path);
  if (!p || p->empty()) return ".";
  return *p;
}

std::string base_name(const std::string& path) {
  auto n = path_file_name(path);
  return n ? std::string(*n) : path;
}

FsResult<void> sync_dir_at(const std::string& dir) {
  Fd fd(c_openat(AT_FDCWD, dir.c_str(), O_RDONLY | O_DIRECTORY, 0, dir));
  if (fd.fd < 0) return fail(dir);
  if (sync_dir_fd(fd.fd, dir) != 0) return fail(dir);
  return {};
}

// renameat2 with RENAME_NOREPLACE; the fault seam can make it unsupported.
int rename_noreplace_sys(const std::string& from, const std::string& to) {
  if (fault::g_refuse_noreplace.load(std::memory_order_relaxed)) {
    errno = EINVAL;
    return -1;
  }
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
}

// Renames without replacing. RENAME_NOREPLACE where the file system has it,
// otherwise a hard link (which never replaces) and removal of the old name.
FsResult<void> rename_noreplace_raw(const std::string& from, const std::string& to) {
  // An injected EINVAL stands for a file system without the flag, so the
  // fallback below is reachable from tests.
  const int rc = injected(Op::kRenameNoReplace, to) ? -1 : rename_noreplace_sys(from, to);
  if (rc == 0) return {};
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return fail(to);
  if (injected(Op::kLink, to) || ::link(from.c_str(), to.c_str()) != 0) return fail(to);
  if (c_unlinkat(AT_FDCWD, from.c_str(), 0, from) != 0) return fail(from);
  return {};
}

// The rename of a replacing write, one operation for the fault seam: from
// goes onto to when to is free, a regular file or a symbolic link (the link
// itself); a directory fails with EISDIR and any other kind with
// kNotRegularFileText, and stays. The entry is looked at without being
// opened (lstat: opening a FIFO blocks). A free name is taken with
// RENAME_NOREPLACE, so a node made there since the look is never replaced.
// An existing file is renamed over after the look: in between it can still be
// swapped for a special file, but only by someone with write access to the
// directory, who could as well remove that entry themselves. Where the file
// system has no RENAME_NOREPLACE, a free name is renamed onto after the look
// too.
FsResult<void> rename_over_file(const std::string& from, const std::string& to) {
  if (injected(Op::kRename, to)) return fail(to);
  for (int tries = 0;; ++tries) {
    struct stat st {};
    if (::fstatat(AT_FDCWD, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISDIR(st.st_mode)) return fail_code(EISDIR, to);
      if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return err(Error{0, to, std::string(kNotRegularFileText)});
    } else if (errno != ENOENT) {
      return fail(to);
    } else if (rename_noreplace_sys(from, to) == 0) {
      return {};
    } else if (errno == EEXIST) {
      // Made since the look: look again.
      if (tries < 8) continue;
      return fail(to);
    } else if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
      return fail(to);
    }
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(to);
    return {};
  }
}

std::atomic<std::uint64_t> g_temp_seq{0};

// The name part of a temporary: the final name cut so that the whole stays
// within the 255-byte limit of one component.
std::string temp_stem(const std::string& final_path) {
  std::string name = base_name(final_path);
  if (name.size() > 200) name.resize(200);
  return name;
}

// ".<name>.<pid>.<seq>.tmp" beside the final path.
std::string temp_sibling(const std::string& final_path) {
  const std::string name = temp_stem(final_path);
  const std::string tmp = "." + name + "." + std::to_string(::getpid()) + "." +
                          std::to_string(g_temp_seq.fetch_add(1)) + ".tmp";
  auto p = path_parent(final_path);
  return (!p || p->empty()) ? tmp : path_join(*p, tmp);
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The pid of a temporary of `stem` named ".<stem>.<pid>.<seq>.tmp", or 0 when
// the name has another form or the pid is out of a pid's range.
pid_t temp_owner(std::string_view name, std::string_view stem) {
  constexpr std::string_view kSuffix = ".tmp";
  if (name.size() < stem.size() + 2 + kSuffix.size() || name[0] != '.' || name.substr(1, stem.size()) != stem ||
      name[stem.size() + 1] != '.' || name.substr(name.size() - kSuffix.size()) != kSuffix) {
    return 0;
  }
  const std::string_view mid = name.substr(stem.size() + 2, name.size() - stem.size() - 2 - kSuffix.size());
  const std::size_t dot = mid.find('.');
  if (dot == std::string_view::npos || !all_digits(mid.substr(0, dot)) || !all_digits(mid.substr(dot + 1))) return 0;
  // temp_sibling writes no leading zeros: such a name is not one of ours.
  const std::string_view pid = mid.substr(0, dot);
  if (pid.front() == '0') return 0;
  const auto v = parse_u64(pid);  // nothing beyond 2^64 - 1
  if (!v || *v > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) return 0;
  return static_cast<pid_t>(*v);
}

// Whether a process with this pid exists: EPERM means it does, owned by
// another user.
bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

FsResult<void> remove_dead_temps(const std::string& final_path) {
  if (has_nul(final_path)) return nul_err(final_path);
  const std::string stem = temp_stem(final_path);
  QV_TRY(entries, list_dir(parent_of(final_path)));
  for (const Entry& e : *entries) {
    if (e.kind != Kind::kFile) continue;
    const pid_t owner = temp_owner(e.name, stem);
    if (owner == 0 || process_alive(owner)) continue;
    QV_TRY(gone, remove(e.path));
  }
  return {};
}

// ---------------------------------------------------------------- WritableFile

FsResult<WritableFile> WritableFile::create(const std::string& final_path, Mode mode) {
  if (has_nul(final_path)) return nul_err(final_path);
  if (!path_file_name(final_path)) return fail_code(EISDIR, final_path);
  WritableFile f;
  f.final_ = final_path;
  f.mode_ = mode;
  // A leftover temporary of a crashed writer with the same pid and sequence
  // is possible: the next sequence number is tried.
  for (int tries = 0;; ++tries) {
    f.temp_ = temp_sibling(final_path);
    f.fd_ = c_openat(AT_FDCWD, f.temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666, f.temp_);
    if (f.fd_ >= 0) break;
    if (errno != EEXIST || tries >= 100) {
      f.temp_.clear();
      return fail(final_path);
    }
  }
  return f;
}

WritableFile::WritableFile(WritableFile&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      mode_(o.mode_),
      failed_(o.failed_),
      size_(o.size_),
      final_(std::move(o.final_)),
      temp_(std::exchange(o.temp_, std::string())) {}

WritableFile& WritableFile::operator=(WritableFile&& o) noexcept {
  if (this != &o) {
    abort();
    fd_ = std::exchange(o.fd_, -1);
    mode_ = o.mode_;
    failed_ = o.failed_;
    size_ = o.size_;
    final_ = std::move(o.final_);
    temp_ = std::exchange(o.temp_, std::string());
  }
  return *this;
}

WritableFile::~WritableFile() { abort(); }

FsResult<void> WritableFile::write(std::string_view data) {
  if (fd_ < 0 || failed_) return fail_code(EBADF, temp_);
  if (c_write_all(fd_, data, temp_) != 0) {
    failed_ = true;
    return fail(temp_);
  }
  size_ += data.size();
  return {};
}

FsResult<void> WritableFile::commit() {
  if (fd_ < 0 || failed_) {
    abort();
    return fail_code(EBADF, temp_);
  }
  if (c_fsync(fd_, temp_) != 0) {
    const Error e = os_err(errno, temp_);
    abort();
    return err(e);
  }
  // close can report a deferred write error (network file systems).
  if (::close(std::exchange(fd_, -1)) != 0) {
    const Error e = os_err(errno, temp_);
    abort();
    return err(e);
  }
  FsResult<void> moved = mode_ == Mode::kReplace ? rename_over_file(temp_, final_) : rename_noreplace_raw(temp_, final_);
  if (!moved.ok()) {
    abort();
    return moved;
  }
  temp_.clear();
  return sync_dir_at(parent_of(final_));
}

void WritableFile::abort() noexcept {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (!temp_.empty()) {
    // Best effort: a temporary that cannot be removed is named so that no
    // reader takes it for a final file.
    (void)c_unlinkat(AT_FDCWD, temp_.c_str(), 0, temp_);
    temp_.clear();
  }
}

// ---------------------------------------------------------------- LogFile

FsResult<LogFile> LogFile::create(const std::string& path) {
  if (has_nul(path)) return nul_err(path);
  Fd fd(c_openat(AT_FDCWD, path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666, path));
  if (fd.fd < 0) return fail(path);
  if (auto s = sync_dir_at(parent_of(path)); !s.ok()) {
    // Not known to be durable: the name goes, so a second attempt can make it.
    fd.reset();
    (void)c_unlinkat(AT_FDCWD, path.c_str(), 0, path);
    return err(s.error());
  }
  LogFile f;
  f.path_ = path;
  f.fd_ = fd.release();
  return f;
}

LogFile::LogFile(LogFile&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), dirty_(o.dirty_), size_(o.size_), path_(std::move(o.path_)) {}

LogFile& LogFile::operator=(LogFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    dirty_ = o.dirty_;
    size_ = o.size_;
    path_ = std::move(o.path_);
  }
  return *this;
}

LogFile::~LogFile() {
  if (fd_ >= 0) ::close(fd_);
}

void LogFile::rewind(std::uint64_t size) {
  if (size < size_) {
    size_ = size;
    dirty_ = true;
  }
}

FsResult<void> LogFile::append(std::string_view data) {
  if (fd_ < 0) return fail_code(EBADF, path_);
  // Whatever follows the committed records is a failed append's: cut it off
  // first, so no reader finds it after the next record.
  if (dirty_ && (injected(Op::kTruncate, path_) || ::ftruncate(fd_, static_cast<off_t>(size_)) != 0))
    return fail(path_);
  dirty_ = true;
  if (injected(Op::kWrite, path_)) return fail(path_);
  std::uint64_t at = size_;
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd_, data.data(), data.size(), static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(path_);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
    at += static_cast<std::uint64_t>(n);
  }
  if (c_fsync(fd_, path_) != 0) return fail(path_);
  size_ = at;
  dirty_ = false;
  return {};
}

// ---------------------------------------------------------------- whole files

namespace {
FsResult<void> write_whole(const std::string& path, std::string_view data, WritableFile::Mode mode) {
  QV_TRY(f, WritableFile::create(path, mode));
  QV_TRY(w, f->write(data));
  return f->commit();
}
}  // namespace

FsResult<void> write_file_durable(const std::string& path, std::string_view data) {
  return write_whole(path, data, WritableFile::Mode::kReplace);
}

FsResult<void> write_file_new(const std::string& path, std::string_view data) {
  return write_whole(path, data, WritableFile::Mode::kNoReplace);
}

FsResult<void> create_exclusive(const std::string& path, std::string_view data) {
  if (has_nul(path)) return nul_err(path);
  Fd fd(c_openat(AT_FDCWD, path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666, path));
  if (fd.fd < 0) return fail(path);
  if (c_write_all(fd.fd, data, path) != 0 || c_fsync(fd.fd, path) != 0) {
    const Error e = os_err(errno, path);
    fd.reset();
    (void)c_unlinkat(AT_FDCWD, path.c_str(), 0, path);
    return err(e);
  }
  if (::close(fd.release()) != 0) return fail(path);
  return sync_dir_at(parent_of(path));
}

// ---------------------------------------------------------------- directories

FsResult<void> sync_dir(const std::string& path) {
  if (has_nul(path)) return nul_err(path);
  return sync_dir_at(path);
}

FsResult<void> make_dir(const std::string& path) {
  bool made = false;
  return make_dir(path, made);
}

FsResult<void> make_dir(const std::string& path, bool& made) {
  made = false;
  if (has_nul(path)) return nul_err(path);
  if (c_mkdirat(AT_FDCWD, path.c_str(), 0777, path) != 0) return fail(path);
  made = true;
  return sync_dir_at(parent_of(path));
}

FsResult<void> make_dirs(const std::string& path) {
  if (has_nul(path)) return nul_err(path);
  if (path.empty()) return fail_code(ENOENT, path);
  // Each prefix ending before a separator, then the whole path.
  std::vector<std::string> prefixes;
  for (std::size_t i = 1; i < path.size(); ++i) {
    if (path[i] == '/' && path[i - 1] != '/') prefixes.push_back(path.substr(0, i));
  }
  prefixes.push_back(path);
  for (std::size_t i = 0; i < prefixes.size(); ++i) {
    const std::string& p = prefixes[i];
    struct stat st {};
    // Follows links, as mkdir -p does: the caller's own path may pass through them.
    if (c_fstatat(AT_FDCWD, p.c_str(), &st, 0, p) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      // A file where a directory is wanted: the path itself exists as
      // something else; below it nothing can be made.
      if (i + 1 == prefixes.size()) return fail_code(EEXIST, p);
      return fail_code(ENOTDIR, prefixes[i + 1]);
    }
    if (errno != ENOENT) return fail(p);
    if (c_mkdirat(AT_FDCWD, p.c_str(), 0777, p) != 0) {
      // Made by someone else meanwhile: fine when it is a directory.
      if (errno == EEXIST && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return fail(p);
    }
    QV_TRY(s, sync_dir_at(parent_of(p)));
  }
  return {};
}

bool exchange_unsupported(const Error& e) {
  return e.code == EINVAL || e.code == ENOSYS || e.code == EOPNOTSUPP;
}

FsResult<void> exchange(const std::string& a, const std::string& b) {
  bool exchanged = false;
  return exchange(a, b, exchanged);
}

FsResult<void> exchange(const std::string& a, const std::string& b, bool& exchanged) {
  exchanged = false;
  if (has_nul(a)) return nul_err(a);
  if (has_nul(b)) return nul_err(b);
  if (injected(Op::kExchange, a + " <-> " + b)) return fail(a);
  if (fault::g_refuse_exchange.load(std::memory_order_relaxed)) return fail_code(EINVAL, a);
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) return fail(a);
  exchanged = true;
  const std::string pa = parent_of(a), pb = parent_of(b);
  QV_TRY(s1, sync_dir_at(pa));
  if (pb != pa) {
    QV_TRY(s2, sync_dir_at(pb));
  }
  return {};
}

FsResult<void> rename_durable(const std::string& from, const std::string& to) {
  bool renamed = false;
  return rename_durable(from, to, renamed);
}

FsResult<void> rename_durable(const std::string& from, const std::string& to, bool& renamed) {
  renamed = false;
  if (has_nul(from)) return nul_err(from);
  if (has_nul(to)) return nul_err(to);
  if (injected(Op::kRename, to) || ::rename(from.c_str(), to.c_str()) != 0) return fail(to);
  renamed = true;
  const std::string pf = parent_of(from), pt = parent_of(to);
  QV_TRY(s1, sync_dir_at(pt));
  if (pf != pt) {
    QV_TRY(s2, sync_dir_at(pf));
  }
  return {};
}

FsResult<void> rename_no_replace(const std::string& from, const std::string& to) {
  if (has_nul(from)) return nul_err(from);
  if (has_nul(to)) return nul_err(to);
  QV_TRY(m, rename_noreplace_raw(from, to));
  const std::string pf = parent_of(from), pt = parent_of(to);
  QV_TRY(s1, sync_dir_at(pt));
  if (pf != pt) {
    QV_TRY(s2, sync_dir_at(pf));
  }
  return {};
}

FsResult<void> remove(const std::string& path) {
  if (has_nul(path)) return nul_err(path);
  struct stat st {};
  if (c_fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW, path) != 0) return fail(path);
  const int flags = S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0;
  if (c_unlinkat(AT_FDCWD, path.c_str(), flags, path) != 0) return fail(path);
  return {};
}

// ---------------------------------------------------------------- trees

namespace {

Kind kind_of(mode_t m) {
  if (S_ISREG(m)) return Kind::kFile;
  if (S_ISDIR(m)) return Kind::kDir;
  if (S_ISLNK(m)) return Kind::kLink;
  return Kind::kOther;
}

struct Item {
  Entry e;
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t mode = 0;
};

std::string join_rel(const std::string& rel, const std::string& name) {
  return rel.empty() ? name : rel + "/" + name;
}

// The entries of the directory open at fd, sorted by name.
FsResult<std::vector<Item>> list_fd(int fd, const std::string& dir_path, const std::string& dir_rel) {
  if (injected(Op::kList, dir_path)) return fail(dir_path);
  // A second descriptor for the stream: closedir closes it, not fd.
  const int sfd = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (sfd < 0) return fail(dir_path);
  DIR* d = ::fdopendir(sfd);
  if (d == nullptr) {
    const int e = errno;
    ::close(sfd);
    return fail_code(e, dir_path);
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* de = ::readdir(d);
    if (de == nullptr) {
      if (errno != 0) {
        const int e = errno;
        ::closedir(d);
        return fail_code(e, dir_path);
      }
      break;
    }
    const std::string_view n(de->d_name);
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  std::vector<Item> out;
  out.reserve(names.size());
  for (std::string& n : names) {
    Item it;
    it.e.rel = join_rel(dir_rel, n);
    it.e.path = path_join(dir_path, n);
    struct stat st {};
    if (c_fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW, it.e.path) != 0) {
      // Removed since the listing: nothing left to visit.
      if (errno == ENOENT) continue;
      return fail(it.e.path);
    }
    it.e.name = std::move(n);
    it.e.kind = kind_of(st.st_mode);
    it.e.size = it.e.kind == Kind::kFile ? static_cast<std::uint64_t>(st.st_size) : 0;
    it.dev = st.st_dev;
    it.ino = st.st_ino;
    it.mode = st.st_mode;
    out.push_back(std::move(it));
  }
  return out;
}

// A directory opened by name under dirfd without following a link, checked to
// be the directory that was listed (not swapped since).
FsResult<Fd> open_dir_checked(int dirfd, const char* name, dev_t dev, ino_t ino, const std::string& logp) {
  Fd fd(c_openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, logp));
  if (fd.fd < 0) return fail(logp);
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0) return fail(logp);
  if (st.st_dev != dev || st.st_ino != ino) return fail_code(ESTALE, logp);
  return fd;
}

// What a tree operation does at each step. visit: every entry, before a
// directory is entered (parent_fd holds the entry; for the root it is
// AT_FDCWD and the name is the root path). leave: after a directory's last
// child, while it is still open at dir_fd. after: once the walk is back in
// the parent.
struct TreeOps {
  virtual ~TreeOps() = default;
  virtual FsResult<void> visit(const Item&, int parent_fd, const char* name) = 0;
  virtual FsResult<void> leave(const Item&, int /*dir_fd*/) { return {}; }
  virtual FsResult<void> after(const Item&, int /*parent_fd*/, const char* /*name*/) { return {}; }
};

// Pre-order walk with an explicit stack. One directory is open at a time:
// going down opens the child by name (never through a link), going up opens
// ".." and checks it is the directory the walk came from.
FsResult<void> run_tree(const std::string& root, TreeOps& ops) {
  if (has_nul(root)) return nul_err(root);
  Item top;
  top.e.path = root;
  top.e.name = base_name(root);
  struct stat st {};
  if (c_fstatat(AT_FDCWD, root.c_str(), &st, AT_SYMLINK_NOFOLLOW, root) != 0) return fail(root);
  top.e.kind = kind_of(st.st_mode);
  top.e.size = top.e.kind == Kind::kFile ? static_cast<std::uint64_t>(st.st_size) : 0;
  top.dev = st.st_dev;
  top.ino = st.st_ino;
  top.mode = st.st_mode;
  QV_TRY(v0, ops.visit(top, AT_FDCWD, root.c_str()));
  if (top.e.kind != Kind::kDir) return {};

  struct Frame {
    Item self;
    std::vector<Item> children;
    std::size_t next = 0;
  };
  std::vector<Frame> stack;
  QV_TRY(rootfd, open_dir_checked(AT_FDCWD, root.c_str(), top.dev, top.ino, root));
  Fd cur = std::move(*rootfd);
  {
    QV_TRY(kids, list_fd(cur.fd, root, ""));
    stack.push_back(Frame{std::move(top), std::move(*kids), 0});
  }
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next < f.children.size()) {
      Item child = std::move(f.children[f.next++]);
      QV_TRY(v, ops.visit(child, cur.fd, child.e.name.c_str()));
      if (child.e.kind != Kind::kDir) continue;
      QV_TRY(down, open_dir_checked(cur.fd, child.e.name.c_str(), child.dev, child.ino, child.e.path));
      QV_TRY(kids, list_fd(down->fd, child.e.path, child.e.rel));
      cur = std::move(*down);
      stack.push_back(Frame{std::move(child), std::move(*kids), 0});
      continue;
    }
    QV_TRY(l, ops.leave(f.self, cur.fd));
    Item done = std::move(f.self);
    stack.pop_back();
    if (stack.empty()) {
      cur.reset();
      QV_TRY(a, ops.after(done, AT_FDCWD, root.c_str()));
      break;
    }
    const Item& parent = stack.back().self;
    QV_TRY(up, open_dir_checked(cur.fd, "..", parent.dev, parent.ino, parent.e.path));
    cur = std::move(*up);
    QV_TRY(a, ops.after(done, cur.fd, done.e.name.c_str()));
  }
  return {};
}

}  // namespace

FsResult<std::vector<Entry>> list_dir(const std::string& path) {
  if (has_nul(path)) return nul_err(path);
  Fd fd(c_openat(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY, 0, path));
  if (fd.fd < 0) return fail(path);
  QV_TRY(items, list_fd(fd.fd, path, ""));
  std::vector<Entry> out;
  out.reserve(items->size());
  for (Item& it : *items) out.push_back(std::move(it.e));
  return out;
}

FsResult<void> walk(const std::string& root, const Visitor& visit) {
  struct Ops : TreeOps {
    const Visitor& v;
    explicit Ops(const Visitor& vis) : v(vis) {}
    FsResult<void> visit(const Item& it, int, const char*) override { return v(it.e); }
  } ops(visit);
  return run_tree(root, ops);
}

namespace {

// Copies the open regular file src to a new file name under dst_dirfd.
FsResult<void> copy_file_fd(int src, int dst_dirfd, const char* name, mode_t mode, const std::string& src_path,
                            const std::string& dst_path) {
  Fd out(c_openat(dst_dirfd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode & 07777, dst_path));
  if (out.fd < 0) return fail(dst_path);
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = c_read(src, buf, sizeof buf, src_path);
    if (n < 0) return fail(src_path);
    if (n == 0) break;
    if (c_write_all(out.fd, std::string_view(buf, static_cast<std::size_t>(n)), dst_path) != 0) return fail(dst_path);
  }
  if (c_fsync(out.fd, dst_path) != 0) return fail(dst_path);
  if (::close(out.release()) != 0) return fail(dst_path);
  return {};
}

struct CopyOps : TreeOps {
  std::string src_root, dst_root;
  Fd dst;  // the destination directory matching the walk's current one
  struct Mark {
    dev_t dev;
    ino_t ino;
  };
  std::vector<Mark> marks;  // identities of the open destination directory's ancestors and itself

  std::string dst_path(const Item& it) const { return it.e.rel.empty() ? dst_root : path_join(dst_root, it.e.rel); }

  FsResult<void> visit(const Item& it, int parent_fd, const char* name) override {
    const std::string to = dst_path(it);
    const bool is_root = it.e.rel.empty();
    const int dst_parent = is_root ? AT_FDCWD : dst.fd;
    const char* dst_name = is_root ? dst_root.c_str() : it.e.name.c_str();
    switch (it.e.kind) {
      case Kind::kDir: {
        // Made writable by its owner while it is filled; leave() gives it the
        // source's bits (a read-only source directory would refuse its children).
        if (c_mkdirat(dst_parent, dst_name, (it.mode & 07777) | S_IRWXU, to) != 0) return fail(to);
        Fd d(c_openat(dst_parent, dst_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, to));
        if (d.fd < 0) return fail(to);
        struct stat st {};
        if (::fstat(d.fd, &st) != 0) return fail(to);
        marks.push_back({st.st_dev, st.st_ino});
        dst = std::move(d);
        return {};
      }
      case Kind::kFile: {
        // O_NONBLOCK: a file swapped for a FIFO since the listing must not block the open.
        Fd in(c_openat(parent_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0, it.e.path));
        if (in.fd < 0) return fail(it.e.path);
        struct stat st {};
        if (::fstat(in.fd, &st) != 0) return fail(it.e.path);
        if (!S_ISREG(st.st_mode)) return err(Error{0, it.e.path, "not a regular file"});
        return copy_file_fd(in.fd, dst_parent, dst_name, st.st_mode, it.e.path, to);
      }
      case Kind::kLink: {
        std::string target(4096, '\0');
        if (injected(Op::kReadLink, it.e.path)) return fail(it.e.path);
        for (;;) {
          const ssize_t n = ::readlinkat(parent_fd, name, target.data(), target.size());
          if (n < 0) return fail(it.e.path);
          if (static_cast<std::size_t>(n) < target.size()) {
            target.resize(static_cast<std::size_t>(n));
            break;
          }
          target.resize(target.size() * 2);
        }
        if (injected(Op::kSymlink, to) || ::symlinkat(target.c_str(), dst_parent, dst_name) != 0) return fail(to);
        return {};
      }
      case Kind::kOther:
        break;
    }
    return err(Error{0, it.e.path, "not a regular file, directory or symbolic link"});
  }

  FsResult<void> leave(const Item& it, int) override {
    const std::string to = dst_path(it);
    if ((it.mode & S_IRWXU) != S_IRWXU && ::fchmod(dst.fd, it.mode & 07777) != 0) return fail(to);
    if (sync_dir_fd(dst.fd, to) != 0) return fail(to);
    marks.pop_back();
    if (marks.empty()) {
      dst.reset();
      return {};
    }
    Fd up(c_openat(dst.fd, "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, to + "/.."));
    if (up.fd < 0) return fail(to);
    struct stat st {};
    if (::fstat(up.fd, &st) != 0) return fail(to);
    if (st.st_dev != marks.back().dev || st.st_ino != marks.back().ino) return fail_code(ESTALE, to);
    dst = std::move(up);
    return {};
  }
};

struct RemoveOps : TreeOps {
  FsResult<void> visit(const Item& it, int parent_fd, const char* name) override {
    if (it.e.kind == Kind::kDir) return {};
    if (c_unlinkat(parent_fd, name, 0, it.e.path) != 0 && errno != ENOENT) return fail(it.e.path);
    return {};
  }
  FsResult<void> after(const Item& it, int parent_fd, const char* name) override {
    if (c_unlinkat(parent_fd, name, AT_REMOVEDIR, it.e.path) != 0 && errno != ENOENT) return fail(it.e.path);
    return {};
  }
};

struct SyncOps : TreeOps {
  FsResult<void> visit(const Item& it, int parent_fd, const char* name) override {
    if (it.e.kind != Kind::kFile) return {};
    // O_NONBLOCK: a file swapped for a FIFO since the listing must not block the open.
    Fd fd(c_openat(parent_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0, it.e.path));
    if (fd.fd < 0) return fail(it.e.path);
    if (c_fsync(fd.fd, it.e.path) != 0) return fail(it.e.path);
    return {};
  }
  FsResult<void> leave(const Item& it, int dir_fd) override {
    if (sync_dir_fd(dir_fd, it.e.path) != 0) return fail(it.e.path);
    return {};
  }
};

}  // namespace

FsResult<void> sync_tree(const std::string& root) {
  SyncOps ops;
  return run_tree(root, ops);
}

FsResult<void> copy_tree(const std::string& src, const std::string& dst) {
  if (has_nul(dst)) return nul_err(dst);
  CopyOps ops;
  ops.src_root = src;
  ops.dst_root = dst;
  QV_TRY(r, run_tree(src, ops));
  return sync_dir_at(parent_of(dst));
}

FsResult<void> remove_tree(const std::string& path) {
  RemoveOps ops;
  QV_TRY(r, run_tree(path, ops));
  return sync_dir_at(parent_of(path));
}

// ---------------------------------------------------------------- queries

namespace {
Special special_of(mode_t m) {
  if (S_ISFIFO(m)) return Special::kFifo;
  if (S_ISSOCK(m)) return Special::kSocket;
  if (S_ISCHR(m)) return Special::kCharDevice;
  if (S_ISBLK(m)) return Special::kBlockDevice;
  return Special::kNone;
}

FsResult<Status> status_at(const std::string& path, int flags) {
  if (has_nul(path)) return nul_err(path);
  struct stat st {};
  if (c_fstatat(AT_FDCWD, path.c_str(), &st, flags, path) != 0) return fail(path);
  Status s;
  s.kind = kind_of(st.st_mode);
  s.special = special_of(st.st_mode);
  s.device = static_cast<std::uint64_t>(st.st_dev);
  s.inode = static_cast<std::uint64_t>(st.st_ino);
  s.permissions = static_cast<std::uint32_t>(st.st_mode & 07777);
  s.size = s.kind == Kind::kFile ? static_cast<std::uint64_t>(st.st_size) : 0;
  s.mtime_sec = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  s.mtime_nsec = static_cast<std::int64_t>(st.st_mtim.tv_nsec);
  return s;
}
}  // namespace

FsResult<Status> symlink_status(const std::string& path) { return status_at(path, AT_SYMLINK_NOFOLLOW); }

FsResult<Status> status(const std::string& path) { return status_at(path, 0); }

// ---------------------------------------------------------------- locking

FsResult<DirLock> DirLock::acquire(const std::string& dir) {
  if (has_nul(dir)) return nul_err(dir);
  Fd fd(c_openat(AT_FDCWD, dir.c_str(), O_RDONLY | O_DIRECTORY, 0, dir));
  if (fd.fd < 0) return fail(dir);
  if (injected(Op::kLock, dir)) return fail(dir);
  for (;;) {
    if (::flock(fd.fd, LOCK_EX | LOCK_NB) == 0) break;
    if (errno != EINTR) return fail(dir);
  }
  return DirLock(fd.release());
}

DirLock& DirLock::operator=(DirLock&& o) noexcept {
  if (this != &o) {
    release();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

DirLock::~DirLock() { release(); }

void DirLock::release() noexcept {
  // Closing the only descriptor of the open file description drops the lock.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

}  // namespace quorvel::fs
