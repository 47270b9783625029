#include "simwin/protocol/socket.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace simwin {
namespace sock {
namespace {

std::string errnoText(int error) { return std::strerror(error); }

std::string octal(unsigned mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", mode & 07777);
  return text;
}

std::string folderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool addressOf(const std::string& path, sockaddr_un& address, socklen_t& length) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return true;
}

void checkLength(const std::string& path) {
  sockaddr_un address;
  socklen_t length = 0;
  if (!addressOf(path, address, length)) {
    throw SocketError("socket path '" + path + "' is " + (path.empty() ? "empty" : "too long") + " (at most " +
                      std::to_string(sizeof address.sun_path - 1) + " characters)");
  }
}

// A plain connect, without the server checks of connectTo; errno is kept for the caller.
Fd rawConnect(const std::string& path) {
  sockaddr_un address;
  socklen_t length = 0;
  if (!addressOf(path, address, length)) {
    errno = ENAMETOOLONG;
    return Fd();
  }
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Fd();
  while (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    if (errno == EINTR) continue;
    return Fd();
  }
  return fd;
}

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::string defaultSocketPath() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/' && folderProblem(runtime).empty()) {
    return std::string(runtime) + "/simwin/machine.sock";
  }
  // Never a folder in a place every user can write, such as /tmp: another user could make it
  // first. The user's home folder is the user's.
  std::string home;
  if (const char* h = std::getenv("HOME")) home = h;
  if (home.empty()) {
    if (const passwd* user = ::getpwuid(geteuid())) home = user->pw_dir ? user->pw_dir : "";
  }
  struct stat st;
  if (home.empty() || home[0] != '/' || ::stat(home.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
    return "";
  }
  return (home == "/" ? std::string() : home) + "/.simwin/machine.sock";
}

std::string folderProblem(const std::string& folder) {
  struct stat st;
  if (::lstat(folder.c_str(), &st) != 0) return "folder '" + folder + "': " + errnoText(errno);
  if (S_ISLNK(st.st_mode)) return "folder '" + folder + "' is a symbolic link";
  if (!S_ISDIR(st.st_mode)) return "'" + folder + "' is not a folder";
  if (st.st_uid != geteuid()) {
    return "folder '" + folder + "' belongs to user " + std::to_string(st.st_uid) + ", not to user " +
           std::to_string(geteuid());
  }
  if ((st.st_mode & 077) != 0) {
    return "folder '" + folder + "' can be entered by other users (mode " + octal(st.st_mode) + ", needs 0700)";
  }
  return "";
}

std::string privateFolderOf(const std::string& socketPath, bool create) {
  checkLength(socketPath);
  const std::string folder = folderOf(socketPath);
  if (create && ::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    throw SocketError("cannot make the socket folder '" + folder + "': " + errnoText(errno));
  }
  const std::string problem = folderProblem(folder);
  if (!problem.empty()) throw SocketError("the socket must be in a folder only its user can enter: " + problem);
  return folder;
}

bool peerOf(int fd, Peer& peer) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof credentials) return false;
  peer.pid = credentials.pid;
  peer.uid = credentials.uid;
  peer.gid = credentials.gid;
  return true;
}

Listener Listener::open(const std::string& path, std::string& notice) {
  privateFolderOf(path, true);
  Listener l;
  l.path_ = path;
  const std::string lockPath = path + ".lock";
  // The lock file is never removed: removing it would let two servers lock two different files.
  l.lock_.reset(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!l.lock_) throw SocketError("cannot open the lock file '" + lockPath + "': " + errnoText(errno));
  if (::flock(l.lock_.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) throw SocketError("cannot lock '" + lockPath + "': " + errnoText(errno));
    Fd live = rawConnect(path);
    Peer peer;
    if (live && peerOf(live.get(), peer)) {
      throw SocketError("a machine server is already running on " + path + " (pid " + std::to_string(peer.pid) +
                        "); stop it with 'simwin stop' or choose another --socket");
    }
    throw SocketError("a machine server is starting or stopping on " + path + "; try again");
  }
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) throw SocketError("'" + path + "' exists and is not a socket; not replacing it");
    // The lock is ours, yet a server answers: its lock file was replaced under it. Never two.
    Fd live = rawConnect(path);
    Peer peer;
    if (live && peerOf(live.get(), peer)) {
      throw SocketError("a machine server is already running on " + path + " (pid " + std::to_string(peer.pid) +
                        "), though its lock file '" + lockPath + "' was replaced; stop it with 'simwin stop'");
    }
    // Nobody holds the lock, so the server that made this socket is gone.
    if (::unlink(path.c_str()) != 0) throw SocketError("cannot remove the stale socket '" + path + "': " + errnoText(errno));
    notice = "replaced the stale socket " + path + " of a server that is gone";
  }
  l.socket_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!l.socket_) throw SocketError("cannot make a socket: " + errnoText(errno));
  sockaddr_un address;
  socklen_t length = 0;
  addressOf(path, address, length);
  const mode_t old = ::umask(0177);  // the socket itself: the user only, too
  const int bound = ::bind(l.socket_.get(), reinterpret_cast<const sockaddr*>(&address), length);
  const int bindError = errno;
  ::umask(old);
  if (bound != 0) throw SocketError("cannot bind " + path + ": " + errnoText(bindError));
  if (::listen(l.socket_.get(), 64) != 0) throw SocketError("cannot listen on " + path + ": " + errnoText(errno));
  if (::lstat(path.c_str(), &st) == 0) {
    l.device_ = st.st_dev;
    l.inode_ = st.st_ino;
  }
  l.open_ = true;
  return l;
}

Fd Listener::accept() const {
  for (;;) {
    const int fd = ::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return Fd(fd);
    if (errno != EINTR) return Fd();
  }
}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this == &other) return *this;
  close();
  path_ = std::move(other.path_);
  lock_ = std::move(other.lock_);
  socket_ = std::move(other.socket_);
  open_ = other.open_;
  device_ = other.device_;
  inode_ = other.inode_;
  other.open_ = false;  // the socket file is this listener's now
  return *this;
}

void Listener::close() {
  if (!open_) return;
  open_ = false;
  socket_.reset();
  struct stat st;
  if (!path_.empty() && ::lstat(path_.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_) {
    ::unlink(path_.c_str());
  }
  lock_.reset();
}

Listener::~Listener() { close(); }

Fd connectTo(const std::string& path) {
  checkLength(path);
  Fd fd = rawConnect(path);
  if (!fd) {
    const int error = errno;
    if (error == ENOENT || error == ECONNREFUSED) {
      throw SocketError("no machine server on " + path + " (start one with 'simwin serve')");
    }
    throw SocketError("cannot reach the machine server on " + path + ": " + errnoText(error));
  }
  Peer peer;
  if (!peerOf(fd.get(), peer)) throw SocketError("cannot check the machine server on " + path + ": " + errnoText(errno));
  if (peer.uid != geteuid()) {
    throw SocketError("the machine server on " + path + " runs as user " + std::to_string(peer.uid) +
                      ", not as user " + std::to_string(geteuid()) + "; not using it");
  }
  return fd;
}

bool sendAll(int fd, const void* data, std::size_t size, bool (*giveUp)(void*), void* context) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t sent = ::send(fd, p, size, MSG_NOSIGNAL);
    if (sent > 0) {
      p += sent;
      size -= static_cast<std::size_t>(sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A time-out on the socket: the peer is not reading. Wait on, unless told to give up.
      if (giveUp != nullptr && giveUp(context)) return false;
      pollfd p1{fd, POLLOUT, 0};
      ::poll(&p1, 1, 100);
      continue;
    }
    return false;
  }
  return true;
}

bool FrameSource::next(std::string& body) {
  for (;;) {
    if (reader_.next(body)) return true;
    if (reader_.failed()) {
      error_ = reader_.error();
      return false;
    }
    char buffer[64 * 1024];
    const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    if (got > 0) {
      if (!reader_.feed(buffer, static_cast<std::size_t>(got))) {
        error_ = reader_.error();
        return false;
      }
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno != ECONNRESET) {
      error_ = "read failed: " + errnoText(errno);
    } else if (reader_.partial()) {
      error_ = "the stream ended inside a frame (truncated message)";
    }
    return false;
  }
}

}  // namespace sock
}  // namespace simwin
