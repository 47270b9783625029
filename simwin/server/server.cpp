#include "simwin/server/server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>

#include "simwin/machine.h"

namespace simwin {
namespace server {

// ---------------------------------------------------------------------------------------------
// Session

Session::Session(Server& server, sock::Fd fd, const sock::Peer& peer, uint64_t number)
    : server_(server), fd_(std::move(fd)), peer_(peer), number_(number) {}

Session::~Session() { join(); }

void Session::start() {
  // A peer that stops reading must not hold the writer for ever once the server stops.
  timeval timeout{0, 200 * 1000};
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  writer_ = std::thread([this] { writeLoop(); });
  worker_ = std::thread([this] { workLoop(); });
  reader_ = std::thread([this] { readLoop(); });
}

void Session::post(std::string body) {
  std::string framed = wire::frame(body);
  std::unique_lock<std::mutex> lock(outMutex_);
  if (writerDone_) return;
  if (sending_ || !outgoing_.empty()) {
    outgoing_.push_back(std::move(framed));
    lock.unlock();
    outReady_.notify_one();
    return;
  }
  // Nothing is waiting to go out: try at once, without waiting for the peer (an answer nearly
  // always fits the socket's buffer); the writer takes over whatever does not go.
  sending_ = true;
  lock.unlock();
  ssize_t sent;
  do {
    sent = ::send(fd_.get(), framed.data(), framed.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) sent = 0;  // would block, or the peer is gone: the writer finds out which
  lock.lock();
  sending_ = false;
  if (static_cast<std::size_t>(sent) < framed.size()) outgoing_.push_front(framed.substr(static_cast<std::size_t>(sent)));
  lock.unlock();
  // The writer waits for sending_ to clear, also to finish (writerDone_ set meanwhile): wake it
  // whenever it clears, not only when something is left to send.
  outReady_.notify_one();
}

void Session::close() {
  if (closing_.exchange(true)) return;
  ::shutdown(fd_.get(), SHUT_RD);  // wakes the reader; what is queued still goes out
}

void Session::join() {
  if (reader_.joinable()) reader_.join();
}

bool Session::greet(const std::string& body) {
  wire::Hello hello;
  if (!wire::decode(body, hello) || hello.magic != wire::kMagic) {
    server_.say("a process (pid " + std::to_string(peer_.pid) + ") that does not speak the machine protocol connected; closing it");
    return false;
  }
  program_ = hello.program.substr(0, 64);
  role_ = hello.role == static_cast<uint8_t>(wire::Role::machine) ? wire::Role::machine : wire::Role::control;
  if (hello.version != wire::kProtocolVersion) {
    refuse("simwin: this process speaks version " + std::to_string(hello.version) +
           " of the machine protocol and the server version " + std::to_string(wire::kProtocolVersion) +
           "; use simwin and libsimwin of one build");
    return false;
  }
  wire::Welcome welcome;
  welcome.serverPid = static_cast<uint32_t>(server_.pid());
  welcome.armedCalls = server_.faults().armed();  // they apply from the process's first call on
  post(wire::encode(welcome));
  return true;
}

void Session::refuse(const std::string& reason) {
  wire::Refused refused;
  refused.reason = reason;
  post(wire::encode(refused));
}

void Session::readLoop() {
  sock::FrameSource source(fd_.get());
  std::string body;
  bool greeted = false;
  std::string problem;
  while (source.next(body)) {
    if (!greeted) {
      if (!greet(body)) break;
      greeted = true;
      continue;
    }
    if (!wire::wellFormed(body)) {
      problem = "malformed " + std::string(wire::typeName(wire::typeOf(body))) + " message";
      break;
    }
    if (memory_.answer(body)) continue;  // the driver is waiting for it
    // Requests that never wait (they queue on a device or answer at once) skip the worker.
    try {
      if (handleOnReader(server_, *this, body)) continue;
    } catch (const std::exception& e) {
      problem = e.what();
      break;
    }
    {
      std::lock_guard<std::mutex> guard(jobMutex_);
      jobs_.push_back(std::move(body));
    }
    jobReady_.notify_one();
  }
  if (problem.empty() && !closing_.load()) problem = source.error();
  if (!problem.empty()) {
    server_.say("client pid " + std::to_string(peer_.pid) + (program_.empty() ? "" : " (" + program_ + ")") + ": " +
                problem + "; closing its connection");
  }
  {
    std::lock_guard<std::mutex> guard(jobMutex_);
    workerDone_ = true;
  }
  jobReady_.notify_one();
  worker_.join();
  release();
  {
    std::lock_guard<std::mutex> guard(outMutex_);
    writerDone_ = true;
  }
  outReady_.notify_one();
  writer_.join();
  ::shutdown(fd_.get(), SHUT_RDWR);
  finished_.store(true);
  server_.wake();
}

void Session::addFile(std::shared_ptr<ServerFile> file) {
  std::lock_guard<std::mutex> guard(filesMutex_);
  files_[file->id] = std::move(file);
}

std::shared_ptr<ServerFile> Session::file(uint64_t id) {
  std::lock_guard<std::mutex> guard(filesMutex_);
  auto it = files_.find(id);
  return it == files_.end() ? nullptr : it->second;
}

void Session::removeFile(uint64_t id) {
  std::lock_guard<std::mutex> guard(filesMutex_);
  files_.erase(id);
}

std::vector<std::shared_ptr<ServerFile>> Session::files() {
  std::lock_guard<std::mutex> guard(filesMutex_);
  std::vector<std::shared_ptr<ServerFile>> all;
  for (const auto& f : files_) all.push_back(f.second);
  return all;
}

void Session::release() {
  // The driver gets no more answers from this process; then its files are closed in their
  // devices' queues, after the requests already queued, which cancels what they have pending.
  memory_.release();
  std::map<uint64_t, std::shared_ptr<ServerFile>> files;
  {
    std::lock_guard<std::mutex> guard(filesMutex_);
    files.swap(files_);
  }
  for (auto& f : files) {
    std::shared_ptr<ServerFile> file = f.second;
    server_.queues().post(file->device.get(), [file] { closeInDriver(*file); });
  }
}

void Session::workLoop() {
  for (;;) {
    std::string body;
    {
      std::unique_lock<std::mutex> lock(jobMutex_);
      jobReady_.wait(lock, [this] { return !jobs_.empty() || workerDone_; });
      if (jobs_.empty()) return;
      body = std::move(jobs_.front());
      jobs_.pop_front();
    }
    if (closing_.load() && server_.stopping_.load()) continue;  // the server is going: drop the rest
    try {
      server_.handle(*this, body);
    } catch (const std::exception& e) {
      server_.say("client pid " + std::to_string(peer_.pid) + ": " + e.what() + "; closing its connection");
      close();
    }
  }
}

void Session::writeLoop() {
  auto giveUp = [](void* self) { return static_cast<Session*>(self)->closing_.load(); };
  for (;;) {
    std::string framed;
    {
      std::unique_lock<std::mutex> lock(outMutex_);
      outReady_.wait(lock, [this] { return !sending_ && (!outgoing_.empty() || writerDone_); });
      if (outgoing_.empty()) return;
      // Everything queued goes out in one write (a completion and the memory writes before it).
      while (!outgoing_.empty() && framed.size() < (1u << 20)) {
        framed += outgoing_.front();
        outgoing_.pop_front();
      }
      sending_ = true;
    }
    const bool sent = sock::sendAll(fd_.get(), framed.data(), framed.size(), giveUp, this);
    {
      std::lock_guard<std::mutex> guard(outMutex_);
      sending_ = false;
    }
    if (!sent) {
      // The peer is gone or does not read while the server stops: drop what is left.
      std::lock_guard<std::mutex> guard(outMutex_);
      writerDone_ = true;
      outgoing_.clear();
      closing_.store(true);
      ::shutdown(fd_.get(), SHUT_RDWR);
      return;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Server

Server::Server(Options options) : options_(std::move(options)), pid_(::getpid()) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    wakeRead_.reset(fds[0]);
    wakeWrite_.reset(fds[1]);
  }
}

Server::~Server() { reap(true); }

void Server::say(const std::string& line) {
  std::lock_guard<std::mutex> guard(sayMutex_);
  std::fprintf(stderr, "simwin: %s\n", line.c_str());
  std::fflush(stderr);
}

void Server::wake() {
  const char byte = 1;
  ssize_t ignored = ::write(wakeWrite_.get(), &byte, 1);
  (void)ignored;
}

void Server::stop() {
  stopping_.store(true);
  wake();
}

std::vector<std::shared_ptr<Session>> Server::sessions() {
  std::lock_guard<std::mutex> guard(sessionsMutex_);
  return sessions_;
}

void Server::broadcast(const std::string& body) {
  for (const auto& s : sessions()) {
    if (s->role() == wire::Role::machine) s->post(body);
  }
}

void Server::reap(bool all) {
  std::vector<std::shared_ptr<Session>> done;
  {
    std::lock_guard<std::mutex> guard(sessionsMutex_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (all || (*it)->finished()) {
        done.push_back(*it);
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& s : done) {
    s->close();
    s->join();
  }
}

void Server::loadMachine() {
  struct stat st;
  if (!options_.stateFile.empty() && ::stat(options_.stateFile.c_str(), &st) == 0) {
    // The machine as the last server left it.
    setMachine(loadMachineFile(options_.stateFile));
    return;
  }
  if (!options_.machineFile.empty()) {
    setMachine(loadMachineFile(options_.machineFile));
  } else {
    setMachine(defaultMachine());
  }
}

void Server::announceFaults() {
  wire::FaultsArmed message;
  message.functions = faults_.armed();
  broadcast(wire::encode(message));
}

void Server::changed() {
  epoch_.fetch_add(1);
  if (options_.stateFile.empty()) return;
  std::lock_guard<std::mutex> guard(stateMutex_);
  try {
    saveMachine(options_.stateFile);
  } catch (const std::exception& e) {
    say("cannot write the state file: " + std::string(e.what()));
  }
}

void Server::handle(Session& session, const std::string& body) {
  if (handleControl(*this, session, body)) return;
  if (handleMachine(*this, session, body)) return;
  say("client pid " + std::to_string(session.pid()) + " sent a " + wire::typeName(wire::typeOf(body)) +
      " message, which a client never sends; closing its connection");
  session.close();
}

int Server::run(const std::function<void(const std::string& socket)>& ready) {
  // SIGTERM and SIGINT arrive through a descriptor the loop below waits on; threads started
  // from here on inherit the mask.
  sigset_t signals, previous;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, &previous);
  struct RestoreMask {
    sigset_t mask;
    ~RestoreMask() { pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
  } restore{previous};
  sock::Fd signalFd(::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK));
  ::signal(SIGPIPE, SIG_IGN);

  if (options_.socket.empty()) options_.socket = sock::defaultSocketPath();
  try {
    loadMachine();
  } catch (const std::exception& e) {
    say(e.what());
    return 2;
  }
  std::string notice;
  std::unique_ptr<sock::Listener> listener;
  try {
    listener.reset(new sock::Listener(sock::Listener::open(options_.socket, notice)));
  } catch (const sock::SocketError& e) {
    say(e.what());
    return 1;
  }
  if (!notice.empty()) say(notice);
  std::printf("simwin: machine server on %s (pid %d)\n", options_.socket.c_str(), static_cast<int>(pid_));
  std::fflush(stdout);
  if (ready) ready(options_.socket);

  std::string why;
  while (!stopping_.load()) {
    pollfd fds[3] = {{listener->fd(), POLLIN, 0}, {signalFd.get(), POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) continue;  // EINTR
    if (fds[1].revents & POLLIN) {
      signalfd_siginfo info;
      if (::read(signalFd.get(), &info, sizeof info) == sizeof info) {
        why = info.ssi_signo == SIGTERM ? "SIGTERM" : "SIGINT";
        stopping_.store(true);
      }
    }
    if (fds[2].revents & POLLIN) {
      char drain[64];
      while (::read(wakeRead_.get(), drain, sizeof drain) > 0) {
      }
      reap(false);
    }
    if (stopping_.load()) break;
    if (fds[0].revents & POLLIN) {
      sock::Fd fd = listener->accept();
      if (!fd) continue;
      sock::Peer peer;
      if (!sock::peerOf(fd.get(), peer) || peer.uid != ::geteuid()) {
        // The folder keeps other users out; this is the second lock on the door.
        wire::Refused refused;
        refused.reason = "simwin: the machine server of user " + std::to_string(::geteuid()) +
                         " does not serve processes of user " + std::to_string(peer.uid);
        say("refused a process of user " + std::to_string(peer.uid) + " (pid " + std::to_string(peer.pid) + ")");
        const std::string framed = wire::frame(wire::encode(refused));
        ::send(fd.get(), framed.data(), framed.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        continue;
      }
      auto session = std::make_shared<Session>(*this, std::move(fd), peer, nextSession_++);
      {
        std::lock_guard<std::mutex> guard(sessionsMutex_);
        sessions_.push_back(session);
      }
      session->start();
    }
  }
  say("stopping" + (why.empty() ? std::string() : " (" + why + ")"));
  listener->close();
  reap(true);
  queues_.stop();
  return 0;
}

}  // namespace server
}  // namespace simwin
