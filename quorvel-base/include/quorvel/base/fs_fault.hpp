#pragma once
// Fault seam of the file-system layer, for C++ tests only: nothing outside
// the tests includes this header, and no environment variable or Python call
// reaches it. While armed, every operation of the layer is counted and logged
// (kind and path); the k-th operation can be made to fail with a chosen errno
// (without being performed) or to end the process with _exit there.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::fs::fault {

enum class Op : std::uint8_t {
  kOpen,     // open or create a file or directory
  kWrite,
  kRead,
  kFsync,    // a file
  kSyncDir,  // a directory
  kRename,
  kRenameNoReplace,
  kExchange,
  kLink,
  kSymlink,
  kReadLink,
  kUnlink,
  kMkdir,
  kRmdir,
  kStat,
  kList,  // reading a directory's entries
  kLock,
  kTruncate,
};

std::string_view op_name(Op op);

struct Record {
  Op op;
  std::string path;
};

// Starts counting and logging from zero with no fault planned.
void arm();
// The k-th operation from arm() (1-based) fails with errnum.
void fail_at(std::uint64_t k, int errnum);
// The k-th operation ends the process with _exit(status) before it runs.
void exit_at(std::uint64_t k, int status);
// While on, every exchange is refused as unsupported (EINVAL, not performed),
// so callers' rename fallbacks can be exercised. arm() turns it off.
void refuse_exchange(bool on);
// While on, every rename without replacing is refused as unsupported (EINVAL,
// not performed), as on a file system without RENAME_NOREPLACE. arm() turns
// it off.
void refuse_rename_noreplace(bool on);
// Stops counting; the log is kept until the next arm().
void disarm();

std::uint64_t count();
std::vector<Record> log();

}  // namespace quorvel::fs::fault
