// The machine written down: simwin save, and the --state file after every change.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "simwin/machine.h"
#include "simwin/protocol/socket.h"
#include "simwin/server/server.h"

namespace simwin {
namespace server {
namespace {

[[noreturn]] void failWith(const std::string& what, const std::string& path) {
  throw std::runtime_error("cannot write " + path + ": " + what + ": " + std::strerror(errno));
}

std::string folderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

void saveMachine(const std::string& path) {
  const std::string text = formatMachineJson(snapshotMachine()) + "\n";
  // A new file beside the old one, flushed to the disk, then renamed over it: a crash at any point
  // leaves either the old machine or the new one, never a mixture. Each write has a file of its
  // own (mode 0600), so saves to one path at once do not write into each other's.
  std::string name = path + ".new-XXXXXX";
  sock::Fd fd(::mkostemp(&name[0], O_CLOEXEC));
  const std::string temporary = name;
  if (!fd) failWith("make " + temporary, path);
  std::size_t at = 0;
  while (at < text.size()) {
    const ssize_t written = ::write(fd.get(), text.data() + at, text.size() - at);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      ::unlink(temporary.c_str());
      failWith("write " + temporary, path);
    }
    at += static_cast<std::size_t>(written);
  }
  if (::fsync(fd.get()) != 0) {
    ::unlink(temporary.c_str());
    failWith("fsync " + temporary, path);
  }
  fd.reset();
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    failWith("rename " + temporary, path);
  }
  sock::Fd folder(::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder) ::fsync(folder.get());  // the rename itself
}

}  // namespace server
}  // namespace simwin
