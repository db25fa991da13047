#include "quorvel/base/io.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "quorvel/base/text.hpp"

namespace quorvel {
namespace {

// Closes the descriptor on every path out.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The system takes a name up to its first NUL byte; such a name would open
// another file, so it is refused before any call.
bool has_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

}  // namespace

std::string os_error_text(int errnum) {
  return std::generic_category().message(errnum) + " (os error " + std::to_string(errnum) + ")";
}

Result<std::string, std::string> read_file(const std::string& path) {
  if (has_nul(path)) return err(std::string(kNulInFileNameText));
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return err(os_error_text(errno));
  std::string out;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(os_error_text(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Result<std::string, std::string> read_text_file(const std::string& path) {
  auto bytes = read_file(path);
  if (!bytes.ok()) return bytes;
  if (!is_valid_utf8(*bytes)) return err(std::string(kInvalidUtf8Text));
  return bytes;
}

Result<void, std::string> write_file(const std::string& path, std::string_view data) {
  if (has_nul(path)) return err(std::string(kNulInFileNameText));
  Fd f{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
  if (f.fd < 0) return err(os_error_text(errno));
  while (!data.empty()) {
    const ssize_t n = ::write(f.fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(os_error_text(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  const int fd = f.fd;
  f.fd = -1;
  if (::close(fd) != 0) return err(os_error_text(errno));
  return {};
}

}  // namespace quorvel
