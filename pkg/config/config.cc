/*
 * Reads a configuration file into memory for the loader and logs the warnings about keys it did
 * not recognise. Parsing happens elsewhere.
 */
#include "pkg/config/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pkg/logger/logger.h"

namespace velto::config::internal {
namespace {

constexpr std::string_view kExtension = ".toml";
constexpr size_t kReadChunk = 64 * 1024;

// The extension of the path's last element: from its last "." on, or "".
std::string_view Extension(std::string_view path) {
  // Searches backwards and stops at the first slash, so a dot in a directory name does not count:
  // "conf.d/velto" has no extension. The index runs one ahead because an unsigned counter cannot
  // go below 0.
  for (size_t i = path.size(); i > 0; --i) {
    const char c = path[i - 1];
    if (c == '/') break;
    if (c == '.') return path.substr(i - 1);
  }
  return {};
}

}  // namespace

Result<std::string> ReadConfigFile(std::string_view path) {
  if (Extension(path) != kExtension) {
    return fault::New("failed to read config: only .toml files are supported");
  }
  const std::string file(path);
  // Takes the error number as an argument, because later calls may change errno.
  auto fail = [&file](std::string_view op, int code) -> Error {
    return fault::Wrap(errors::New(std::string(op) + " " + file + ": " + std::strerror(code)),
                       fault::Internal("failed to read config file: " + file));
  };
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("open", errno);
  std::string data;
  char chunk[kReadChunk];
  while (true) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    // A signal interrupted the read before any data arrived, so it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since close may overwrite errno.
      const int code = errno;
      ::close(fd);
      return fail("read", code);
    }
    if (n == 0) break;
    data.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  logger::Info("using config", "path", file);
  return data;
}

void WarnUnknownKeys(const std::vector<UnknownKey>& keys) {
  for (const UnknownKey& k : keys) {
    logger::Warn("unknown configuration key ignored", "key", k.key, "table",
                 k.table.empty() ? std::string("(top level)") : k.table, "nearest", k.nearest,
                 "line", k.line);
  }
}

}  // namespace velto::config::internal
