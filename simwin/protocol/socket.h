// The machine server's socket: where it lives, who may use it, and one connection over it.
//
// The socket sits in a folder that only its user can enter (owned by the user, mode 0700), which
// is checked, not assumed; the server also checks each peer's credentials (SO_PEERCRED) and
// refuses a process of another user, and a client refuses a server of another user.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>

#include "simwin/protocol/wire.h"

namespace simwin {
namespace sock {

// A socket or folder problem, worded for the user.
class SocketError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The user's default socket: $XDG_RUNTIME_DIR/simwin/machine.sock when XDG_RUNTIME_DIR names a
// private folder of the user's, else ~/.simwin/machine.sock when the home folder is the user's;
// "" when neither is (commands then need --socket or SIMWIN_SERVER).
std::string defaultSocketPath();

// Why folder is not private to the calling user (empty when it is): it must be a folder, not a
// link, owned by the effective user, with no rights for group or others.
std::string folderProblem(const std::string& folder);
// The folder of socketPath, made (mode 0700) when it is missing and create is set. Throws
// SocketError when it is not private or cannot be made.
std::string privateFolderOf(const std::string& socketPath, bool create);

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct Peer {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};
bool peerOf(int fd, Peer& peer);

// A listening socket of the server. open() holds a lock beside the socket for as long as the
// listener lives, so two servers never share a path: a socket file with no lock held is stale
// (its server died) and is replaced; a held lock means a live server, and open() refuses.
class Listener {
 public:
  // notice: set to a line for the user when a stale socket was replaced.
  static Listener open(const std::string& path, std::string& notice);
  Listener(Listener&& other) noexcept { *this = std::move(other); }
  Listener& operator=(Listener&& other) noexcept;
  ~Listener();  // removes the socket file if it is still this listener's
  int fd() const { return socket_.get(); }
  const std::string& path() const { return path_; }
  // A new connection; an empty Fd when none is waiting.
  Fd accept() const;
  // The listening socket, for an event loop that takes it over (and closes it).
  int takeSocket() { return socket_.release(); }
  // Removes the socket file (if it is still this listener's) and lets the lock go.
  void close();

 private:
  Listener() = default;
  std::string path_;
  Fd lock_, socket_;
  bool open_ = false;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

// Connects to the server on path and checks that it runs as the calling user. Throws SocketError
// ("no machine server on PATH", or why it cannot be used).
Fd connectTo(const std::string& path);

// Writes all of data (no SIGPIPE). False when the peer is gone or, with a time-out on the socket,
// when giveUp() answers true while the peer does not read.
bool sendAll(int fd, const void* data, std::size_t size, bool (*giveUp)(void*) = nullptr, void* context = nullptr);

// Reads frames from a socket. False at the end of the stream or when it is malformed; error()
// then says which (empty for a clean end).
class FrameSource {
 public:
  explicit FrameSource(int fd, uint32_t maxFrameSize = wire::kMaxFrameSize) : fd_(fd), reader_(maxFrameSize) {}
  bool next(std::string& body);
  const std::string& error() const { return error_; }

 private:
  int fd_;
  wire::FrameReader reader_;
  std::string error_;
};

}  // namespace sock
}  // namespace simwin
