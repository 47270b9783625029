#include "simwin/server/atomicFile.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "simwin/protocol/socket.h"

namespace simwin {
namespace server {
namespace {

[[noreturn]] void failWith(const std::string& what, const std::string& path, int error) {
  throw std::runtime_error("cannot write " + path + ": " + what + ": " + std::strerror(error));
}

// A new file named pattern (ending in XXXXXX) holding data, flushed to the disk; its name.
std::string writeNew(std::string pattern, const std::string& path, const void* data, std::size_t size) {
  sock::Fd fd(::mkostemp(&pattern[0], O_CLOEXEC));
  if (!fd) failWith("make " + pattern, path, errno);
  const auto* bytes = static_cast<const char*>(data);
  std::size_t at = 0;
  while (at < size) {
    const ssize_t written = ::write(fd.get(), bytes + at, size - at);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      const int error = written < 0 ? errno : ENOSPC;
      ::unlink(pattern.c_str());
      failWith("write " + pattern, path, error);
    }
    at += static_cast<std::size_t>(written);
  }
  if (::fsync(fd.get()) != 0) {
    const int error = errno;
    ::unlink(pattern.c_str());
    failWith("fsync " + pattern, path, error);
  }
  return pattern;
}

void syncFolder(const std::string& path) {
  sock::Fd folder(::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder) ::fsync(folder.get());
}

}  // namespace

std::string folderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string fileNameOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void writeFileAtomically(const std::string& path, const void* data, std::size_t size) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      throw std::runtime_error("cannot write " + path + ": it exists and is not a regular file; not replacing it");
    }
    sock::Fd held(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    // A shared lock: a server holds its lock file exclusively, and saves to one file at once
    // must not take each other for one.
    if (held && ::flock(held.get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
      throw std::runtime_error("cannot write " + path +
                               ": a running process holds it locked (the lock file of a machine server?); not "
                               "replacing it");
    }
  }
  const std::string temporary = writeNew(path + ".new-XXXXXX", path, data, size);
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    failWith("rename " + temporary, path, error);
  }
  syncFolder(path);
}

std::string writeNewFileBeside(const std::string& path, const std::string& suffix, const void* data, std::size_t size) {
  const std::string made = writeNew(path + suffix + "XXXXXX", path, data, size);
  syncFolder(path);
  return fileNameOf(made);
}

}  // namespace server
}  // namespace simwin
