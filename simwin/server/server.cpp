#include "simwin/server/server.h"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "simwin/machine.h"
#include "simwin/machine/model.h"
#include "simwin/protocol/socket.h"
#include "simwin/server/stateKeeper.h"
#include "simwin/server/taskThread.h"

namespace simwin {
namespace server {
namespace {

// Problems of the state file's place (exit code 1), and a state of another machine (2).
struct StatePlaceError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct StateRefused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A server serves as many processes as the system lets it have descriptors: its soft limit is
// raised to the hard one.
void raiseDescriptorLimit() {
  rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

std::string descriptorLimit() {
  rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return "?";
  return std::to_string(limit.rlim_cur);
}

}  // namespace

struct Server::Acceptor {
  explicit Acceptor(boost::asio::io_context& loop) : acceptor(loop), retry(loop), signals(loop) {}
  ~Acceptor() {
    if (blocked) pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }
  boost::asio::local::stream_protocol::acceptor acceptor;
  // A descriptor kept back: at the limit it is given up to take the new connection and refuse it
  // with a message, so that connection is not left waiting in the backlog (which would wake the
  // loop again at once, for ever).
  sock::Fd reserve;
  boost::asio::steady_timer retry;
  std::chrono::steady_clock::time_point told{};
  std::unique_ptr<sock::Listener> listener;
  // SIGTERM and SIGINT, blocked in every thread of the server and read from a descriptor on the
  // loop: no handler runs inside whichever thread a signal would have interrupted, so none can
  // be left waiting there (under ThreadSanitizer, which defers a handler to the interrupted
  // thread's next call, one was: the loop never heard of it and the server never stopped).
  boost::asio::posix::stream_descriptor signals;
  signalfd_siginfo caught{};
  sigset_t before{};
  bool blocked = false;
};

Server::Server(Options options)
    : options_(std::move(options)),
      pid_(::getpid()),
      loop_(1),
      lanes_([this](std::function<void()> fn) { onLoop(std::move(fn)); }, [this](const std::string& line) { say(line); }),
      background_(new TaskThread) {}

Server::~Server() {
  lanes_.stop();
  // The machine's pending requests end with the server that holds their answers.
  if (acceptor_) setEmptyMachine();
  if (keeper_) keeper_->stop();
  background_->stop();
}

void Server::say(const std::string& line) {
  std::lock_guard<std::mutex> guard(sayMutex_);
  std::fprintf(stderr, "simwin: %s\n", line.c_str());
  std::fflush(stderr);
}

void Server::onLoop(std::function<void()> fn) { boost::asio::post(loop_, std::move(fn)); }

bool Server::background(std::function<void()> work) { return !stopping_.load() && background_->post(std::move(work)); }

void Server::stop(const std::string& why) {
  if (stopping_.exchange(true)) return;
  boost::asio::post(loop_, [this, why] {
    if (!why.empty() && why[0] != '(') say(why);
    say("stopping" + (why.empty() || why[0] != '(' ? std::string() : " " + why));
    boost::system::error_code ignored;
    acceptor_->acceptor.close(ignored);
    acceptor_->retry.cancel();
    acceptor_->signals.close(ignored);
    loop_.stop();
  });
}

void Server::waitForStopSignal() {
  acceptor_->signals.async_read_some(
      boost::asio::buffer(&acceptor_->caught, sizeof acceptor_->caught),
      [this](const boost::system::error_code& e, std::size_t got) {
        if (e == boost::asio::error::operation_aborted || stopping_.load()) return;
        if (e || got != sizeof acceptor_->caught) {
          say("cannot read the signals that stop the server: " + e.message() + "; stop it with 'simwin stop'");
          return;
        }
        stop(acceptor_->caught.ssi_signo == SIGTERM ? "(SIGTERM)" : "(SIGINT)");
      });
}

std::vector<std::shared_ptr<Session>> Server::sessions() {
  std::lock_guard<std::mutex> guard(sessionsMutex_);
  return sessions_;
}

void Server::remove(const Session& session) {
  std::lock_guard<std::mutex> guard(sessionsMutex_);
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    if (it->get() == &session) {
      sessions_.erase(it);
      return;
    }
  }
}

void Server::announceFaults() {
  for (const auto& s : sessions()) s->faultsChanged();
}

void Server::changed(std::function<void(const std::string&)> then) {
  epoch_.fetch_add(1);
  if (!keeper_) {
    then("");
    return;
  }
  keeper_->keep(std::move(then));
}

void Server::staged(std::size_t device, uint32_t version, uint32_t checksum, std::shared_ptr<std::vector<uint8_t>> image) {
  if (keeper_) keeper_->staged(device, version, checksum, std::move(image));
}

std::string Server::stateProblem() const { return keeper_ ? keeper_->problem() : ""; }

void Server::machineChanged(std::function<void()> queued) {
  wire::MachineChanged message;
  message.structure = structure();
  for (const auto& d : detail::currentMachine()->kestrels) message.presence.push_back(d->present.load() ? 1 : 0);
  auto frame = std::make_shared<const std::string>(wire::encodeFrame(message));
  const std::vector<std::shared_ptr<Session>> all = sessions();
  // The last session to have it queued lets the change be answered.
  auto left = std::make_shared<std::atomic<std::size_t>>(all.size() + 1);
  auto one = [left, queued = std::move(queued)] {
    if (left->fetch_sub(1) == 1) queued();
  };
  for (const auto& s : all) s->machineChanged(frame, one);
  one();
}

Server::Snapshot Server::welcomeSnapshot() {
  const uint64_t epoch = epoch_.load();
  {
    std::lock_guard<std::mutex> guard(snapshotMutex_);
    if (snapshotEpoch_ == epoch && snapshot_.text) return snapshot_;
  }
  // The machine without the bytes of staged images, which no client's replica needs.
  MachineSpec described = detail::describeMachine(false);
  for (NodeSpec& node : described.nodes) node.stagedFirmware.reset();
  Snapshot s;
  s.structure = structure();
  s.firstDevInst = detail::currentMachine()->firstDevInst;
  for (const auto& d : detail::currentMachine()->kestrels) s.presence.push_back(d->present.load() ? 1 : 0);
  s.text = std::make_shared<std::string>(formatMachineJson(described));  // throws for what JSON cannot carry
  std::lock_guard<std::mutex> guard(snapshotMutex_);
  snapshotEpoch_ = epoch;
  snapshot_ = s;
  return s;
}

void Server::loadMachine() {
  const MachineSpec given = options_.machineFile.empty() ? defaultMachine() : loadMachineFile(options_.machineFile);
  if (options_.stateFile.empty()) {
    setMachine(given);
    return;
  }
  const std::string& state = options_.stateFile;
  try {
    StateKeeper::checkPlace(state);
  } catch (const std::runtime_error& e) {
    throw StatePlaceError(e.what());
  }
  const std::string began = options_.machineFile.empty() ? "the built-in machine" : options_.machineFile;
  const std::string mine = StateKeeper::fingerprint(given);
  std::string origin = StateKeeper::originLine(began, mine);
  struct stat st;
  if (::stat(state.c_str(), &st) == 0 && !options_.reset) {
    const std::string recorded = StateKeeper::recordedFingerprint(state);
    if (!options_.machineFile.empty() && recorded != mine) {
      const std::string said = StateKeeper::recordedOrigin(state);
      throw StateRefused("the state file " + state + " was not kept for the machine of " + options_.machineFile +
                         (said.empty() ? " (it does not say which machine it began as)" : " (it says: " + said + ")") +
                         "; to start again from " + options_.machineFile +
                         " give --reset as well (the state file is then replaced), or leave --machine out to go on "
                         "with the state as it is");
    }
    const MachineSpec kept = loadMachineFile(state);
    setMachine(kept);
    const std::string said = StateKeeper::recordedOrigin(state);
    if (!recorded.empty()) origin = said;  // what it began as stays what it began as
    keeper_.reset(new StateKeeper(state, origin, [this](const std::string& line) { say(line); }));
    keeper_->adopt(kept);
    return;
  }
  setMachine(given);
  keeper_.reset(new StateKeeper(state, origin, [this](const std::string& line) { say(line); }));
  keeper_->adopt(given);
  const std::string problem = keeper_->writeNow();  // says what the state began as from now on
  if (!problem.empty()) say("cannot write the state file: " + problem);
}

void Server::acceptNext() {
  if (stopping_.load()) return;
  acceptor_->acceptor.async_accept(boost::asio::make_strand(loop_), [this](const boost::system::error_code& ec,
                                                                          Session::Socket socket) {
    if (stopping_.load() || ec == boost::asio::error::operation_aborted) return;
    if (!ec) {
      admit(std::move(socket));
      acceptNext();
      return;
    }
    const int error = ec.value();
    if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
      atDescriptorLimit(error);
      return;
    }
    say("cannot take a connection: " + ec.message());
    // Not again at once: an error that stays would otherwise keep the loop busy.
    acceptor_->retry.expires_after(std::chrono::milliseconds(100));
    acceptor_->retry.async_wait([this](const boost::system::error_code& e) {
      if (!e) acceptNext();
    });
  });
}

void Server::atDescriptorLimit(int error) {
  const auto now = std::chrono::steady_clock::now();
  const std::string why = std::string(error == ENFILE ? "the system has" : "the server has") +
                          " no file descriptor left for another connection (" + std::strerror(error) +
                          "; the server's limit is " + descriptorLimit() + ")";
  if (now - acceptor_->told > std::chrono::seconds(1)) {
    say(why + "; refusing new connections until descriptors are free");
    acceptor_->told = now;
  }
  if (acceptor_->reserve) {
    acceptor_->reserve.reset();
    sock::Fd refused(::accept4(acceptor_->acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (refused) {
      wire::Refused message;
      message.reason = "simwin: the machine server on " + options_.socket + " refused this process: " + why;
      const std::string framed = wire::encodeFrame(message);
      ::send(refused.get(), framed.data(), framed.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    refused.reset();
    acceptor_->reserve.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  }
  if (acceptor_->reserve) {
    // At the limit an accept fails whether or not a process waits: take the next one only once
    // one does.
    acceptor_->acceptor.async_wait(boost::asio::socket_base::wait_read, [this](const boost::system::error_code& e) {
      if (!e) acceptNext();
    });
    return;
  }
  // No descriptor to refuse with: wait a little, never spin.
  acceptor_->retry.expires_after(std::chrono::milliseconds(100));
  acceptor_->retry.async_wait([this](const boost::system::error_code& e) {
    if (e) return;
    if (!acceptor_->reserve) acceptor_->reserve.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    acceptNext();
  });
}

void Server::admit(Session::Socket socket) {
  sock::Peer peer;
  if (!sock::peerOf(socket.native_handle(), peer) || peer.uid != ::geteuid()) {
    // The folder keeps other users out; this is the second lock on the door.
    wire::Refused refused;
    refused.reason = "simwin: the machine server of user " + std::to_string(::geteuid()) +
                     " does not serve processes of user " + std::to_string(peer.uid);
    say("refused a process of user " + std::to_string(peer.uid) + " (pid " + std::to_string(peer.pid) + ")");
    const std::string framed = wire::encodeFrame(refused);
    ::send(socket.native_handle(), framed.data(), framed.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return;
  }
  auto session = std::make_shared<Session>(*this, std::move(socket), peer, nextSession_++);
  {
    std::lock_guard<std::mutex> guard(sessionsMutex_);
    sessions_.push_back(session);
  }
  session->start();
}

int Server::prepare() {
  ::signal(SIGPIPE, SIG_IGN);
#if defined(__GLIBC__)
  // Every block of a megabyte or more (a frame's body, a large answer) is the system's own and goes
  // back to it when freed, instead of staying with the allocator after a peer has gone.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
  raiseDescriptorLimit();
  if (options_.socket.empty()) options_.socket = sock::defaultSocketPath();
  if (options_.socket.empty()) {
    say("no socket for the machine server: XDG_RUNTIME_DIR and HOME name no folder of this user's; give --socket");
    return 1;
  }
  try {
    loadMachine();
  } catch (const StatePlaceError& e) {
    say(e.what());
    return 1;
  } catch (const std::system_error& e) {
    say(std::string("cannot start the state file's thread: ") + e.what());
    return 1;
  } catch (const std::exception& e) {
    say(e.what());
    return 2;
  }
  acceptor_.reset(new Acceptor(loop_));
  return 0;
}

void Server::adopt(int fd) {
  Session::Socket socket(boost::asio::make_strand(loop_));
  boost::system::error_code ec;
  socket.assign(boost::asio::local::stream_protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  admit(std::move(socket));
}

int Server::run(const std::function<void(const std::string& socket)>& ready) {
  if (const int code = prepare()) return code;
  std::string notice;
  try {
    acceptor_->listener.reset(new sock::Listener(sock::Listener::open(options_.socket, notice)));
  } catch (const sock::SocketError& e) {
    say(e.what());
    return 1;
  }
  if (!notice.empty()) say(notice);
  boost::system::error_code ec;
  acceptor_->acceptor.assign(boost::asio::local::stream_protocol(), acceptor_->listener->takeSocket(), ec);
  if (ec) {
    say("cannot listen on " + options_.socket + ": " + ec.message());
    return 1;
  }
  acceptor_->reserve.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  acceptor_->blocked = pthread_sigmask(SIG_BLOCK, &stops, &acceptor_->before) == 0;
  const int caught = ::signalfd(-1, &stops, SFD_NONBLOCK | SFD_CLOEXEC);
  if (!acceptor_->blocked || caught < 0) {
    say(std::string("cannot wait for SIGTERM and SIGINT: ") + std::strerror(errno));
    return 1;
  }
  acceptor_->signals.assign(caught, ec);
  waitForStopSignal();
  std::printf("simwin: machine server on %s (pid %d)\n", options_.socket.c_str(), static_cast<int>(pid_));
  std::fflush(stdout);
  if (ready) ready(options_.socket);
  acceptNext();

  std::vector<std::thread> threads;
  for (unsigned i = 1; i < options_.threads; ++i) {
    try {
      threads.emplace_back([this] { loop_.run(); });
    } catch (const std::system_error& e) {
      say(std::string("serving on fewer threads: cannot make another (") + e.what() + ")");
      break;
    }
  }
  loop_.run();
  for (auto& t : threads) t.join();

  // The loop has ended: no handler runs any more. Connections end now, devices' threads and the
  // state's thread after what they are doing; the machine's pending requests end with it.
  acceptor_->listener->close();
  for (const auto& s : sessions()) s->closeNow();
  lanes_.stop();
  if (keeper_) keeper_->stop();
  background_->stop();
  {
    std::lock_guard<std::mutex> guard(sessionsMutex_);
    sessions_.clear();
  }
  return 0;
}

}  // namespace server
}  // namespace simwin
