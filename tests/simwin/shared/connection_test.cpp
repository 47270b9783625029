// A process's connection to the machine server, cut at each of its points by a server that the
// test plays itself: at the greeting, at a send, in the middle of a call, at a memory read the
// driver asks for. Each call then gives a clear Win32 error, the process has nothing left open and
// ends (no thread of it waits for ever), and the loss is said once.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "codegen/kestrelProtocol.h"
#include "simwin/machine.h"
#include "simwin/protocol/messages.h"
#include "simwin/protocol/socket.h"
#include "simwin/windows.h"
#include "tests/simwin/shared/processes.h"

namespace {

using simwin_test::Child;
using simwin_test::TempFolder;
namespace wire = simwin::wire;
namespace sock = simwin::sock;

enum class Cut {
  atGreeting,      // the hello is read, no welcome comes
  atSend,          // after the welcome the server takes nothing more (a send fails), still sending
  inCall,          // an io is read and never answered
  whilePending,    // an io is answered as pending, then the connection ends
  inAnswer,        // an io's answer (the value the driver writes, and its completion) stops halfway
  onRequest,       // after the welcome the connection ends when the test says so
};

// The welcome of a machine server with the built-in machine.
std::string welcomeFrame() {
  wire::Welcome welcome;
  welcome.structure = 1;
  welcome.firstDevInst = 1;
  const std::string text = simwin::formatMachineJson(simwin::defaultMachine());
  welcome.snapshot.assign(text.begin(), text.end());
  return wire::encode(welcome);
}

// A machine server for one process, with the built-in machine, that cuts the connection at cut.
class FakeServer {
 public:
  FakeServer(const std::string& socket, Cut cut) : cut_(cut) {
    std::string notice;
    listener_.reset(new sock::Listener(sock::Listener::open(socket, notice)));
    // The thread is running before the test forks the process: a fork while a thread is being
    // started can leave the sanitizers' allocator locked in the child.
    std::promise<void> started;
    std::future<void> running = started.get_future();
    thread_ = std::thread([this, &started] {
      started.set_value();
      serve();
    });
    running.wait();
  }
  ~FakeServer() {
    release();
    thread_.join();
  }
  // onRequest: ends the connection now.
  void cutNow() {
    std::unique_lock<std::mutex> lock(mutex_);
    cutting_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return cutDone_; });
  }
  std::string problem() const { return problem_; }

 private:
  void release() {
    std::lock_guard<std::mutex> guard(mutex_);
    cutting_ = true;
    changed_.notify_all();
  }
  bool sendTo(int fd, const std::string& body) {
    const std::string framed = wire::frame(body);
    return sock::sendAll(fd, framed.data(), framed.size());
  }
  void serve() {
    pollfd waiting{listener_->fd(), POLLIN, 0};
    if (poll(&waiting, 1, 30000) != 1) {
      problem_ = "nobody connected";
      return;
    }
    sock::Fd fd = listener_->accept();
    listener_.reset();  // the process's later attempts find no server, at once
    sock::FrameSource source(fd.get());
    std::string body;
    wire::Hello hello;
    if (!source.next(body) || !wire::decode(body, hello)) {
      problem_ = "no hello";
      return;
    }
    if (cut_ == Cut::atGreeting) return;
    // atSend: the process's next send fails; it must end the connection itself (a peer that hung
    // up shows as POLLHUP here). Shut before the welcome goes, so that no send of the process's
    // can come before.
    if (cut_ == Cut::atSend) shutdown(fd.get(), SHUT_RD);
    sendTo(fd.get(), welcomeFrame());
    if (cut_ == Cut::atSend) {
      pollfd p{fd.get(), 0, 0};
      for (int i = 0; i < 300; ++i) {
        if (poll(&p, 1, 100) == 1) return;  // POLLHUP or POLLERR
      }
      problem_ = "the process kept a connection it could no longer send on";
      return;
    }
    if (cut_ == Cut::onRequest) {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [this] { return cutting_; });
      fd.reset();
      cutDone_ = true;
      changed_.notify_all();
      return;
    }
    while (source.next(body)) {
      switch (static_cast<wire::Type>(wire::typeOf(body))) {
        case wire::Type::epoch: {
          wire::Epoch request;
          wire::decode(body, request);
          wire::EpochReply reply;
          reply.call = request.call;
          reply.structure = 1;
          reply.presence.assign(3, 1);
          sendTo(fd.get(), wire::encode(reply));
          break;
        }
        case wire::Type::open: {
          wire::Open request;
          wire::decode(body, request);
          wire::OpenReply reply;
          reply.call = request.call;
          reply.file = 7;
          sendTo(fd.get(), wire::encode(reply));
          break;
        }
        case wire::Type::close: {
          wire::Close request;
          wire::decode(body, request);
          wire::Done done;
          done.call = request.call;
          sendTo(fd.get(), wire::encode(done));
          break;
        }
        case wire::Type::io: {
          wire::Io request;
          wire::decode(body, request);
          if (cut_ == Cut::inCall) return;
          if (cut_ == Cut::whilePending) {
            wire::IoPending pending;
            pending.call = request.call;
            sendTo(fd.get(), wire::encode(pending));
            return;
          }
          if (cut_ == Cut::inAnswer) {
            kestrelAttributeRequest in{};
            std::memcpy(&in, request.input.data(), std::min(sizeof in, request.input.size()));
            wire::IoDone done;
            done.call = request.call;
            done.bytes = request.outputSize;
            done.output.assign(request.outputSize, 0);
            wire::Effect value;
            value.address = in.buffer;
            value.data.assign(in.size, 'x');
            done.effects.push_back(value);
            const std::string framed = wire::frame(wire::encode(done));
            sock::sendAll(fd.get(), framed.data(), framed.size() / 2);
            return;
          }
          break;
        }
        default:
          break;
      }
    }
  }

  const Cut cut_;
  std::unique_ptr<sock::Listener> listener_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool cutting_ = false;
  bool cutDone_ = false;
  std::string problem_;
};

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(ServerConnection, CutAtEachPointGivesAClearErrorAndLeavesNothingOpen) {
  const std::string removed = std::to_string(ERROR_DEVICE_REMOVED);
  const std::string notFound = std::to_string(ERROR_FILE_NOT_FOUND);
  const std::string invalid = std::to_string(ERROR_INVALID_HANDLE);
  struct Case {
    const char* what;
    Cut cut;
    std::vector<std::string> lines;  // what the process prints for count, open, get, close, count, counts
    std::vector<std::string> said;   // on standard error, each once, and nothing else
  };
  const std::vector<Case> cases = {
      {"at the greeting", Cut::atGreeting,
       {"count error " + std::to_string(ERROR_NOT_READY), "open " + notFound, "get " + invalid, "close",
        "count error " + std::to_string(ERROR_NOT_READY), "counts 0 0 0 0 0"},
       // The server is gone by the second call (it listens no more): a new cause, said once too.
       {"closed the connection; the calls that need the machine fail until that is mended",
        "no machine server on"}},
      // The welcome carried the machine, so the first enumeration needs no send.
      {"at a send", Cut::atSend, {"count 3", "open " + notFound, "get " + invalid, "close", "count 0", "counts 0 0 0 0 0"},
       {"sending failed"}},
      {"in the middle of a call", Cut::inCall,
       {"count 3", "open 0", "get " + removed, "close", "count 0", "counts 0 0 0 0 0"}, {"every device counts as removed"}},
      {"while a request is pending", Cut::whilePending,
       {"count 3", "open 0", "get " + removed, "close", "count 0", "counts 0 0 0 0 0"}, {"every device counts as removed"}},
      {"halfway through an answer that writes the caller's memory", Cut::inAnswer,
       {"count 3", "open 0", "get " + removed, "close", "count 0", "counts 0 0 0 0 0"}, {"truncated message"}},
  };
  for (const Case& c : cases) {
    TempFolder folder;
    const std::string socket = folder.file("machine.sock");
    FakeServer server(socket, c.cut);
    Child process(MACHINE_CLIENT_PROGRAM, {"count", "open", "get", "close", "count", "counts"},
                  {"SIMWIN_SERVER=" + socket, "SIMWIN_MACHINE"});
    for (const std::string& expected : c.lines) EXPECT_EQ(process.line(), expected) << c.what << "\n" << process.err();
    EXPECT_EQ(process.wait(), 0) << c.what;
    const std::string err = process.err();
    for (const std::string& said : c.said) EXPECT_EQ(occurrences(err, said), 1u) << c.what << ": " << err;
    EXPECT_NE(err.find(socket), std::string::npos) << c.what << ": naming the socket: " << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), static_cast<std::ptrdiff_t>(c.said.size()))
        << c.what << ": each said once: " << err;
    EXPECT_EQ(server.problem(), "") << c.what;
  }
}

// The server goes while the process waits, then the process enumerates: its enumeration after the
// loss lists nothing, however the end and the enumeration meet. They meet at a different moment
// each round.
TEST(ServerConnection, NoDeviceOfALostServerIsListed) {
  TempFolder folder;
  const std::string socket = folder.file("machine.sock");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(25);
  int rounds = 0;
  for (; rounds < 300 && std::chrono::steady_clock::now() < deadline; ++rounds) {
    FakeServer server(socket, Cut::onRequest);
    Child process(MACHINE_CLIENT_PROGRAM, {"count", "wait", "count"}, {"SIMWIN_SERVER=" + socket, "SIMWIN_MACHINE"});
    ASSERT_EQ(process.line(), "count 3") << "round " << rounds << ": " << process.err() << server.problem();
    ASSERT_EQ(process.line(), "waiting");
    server.cutNow();
    process.send("go");
    ASSERT_EQ(process.line(), "count 0") << "round " << rounds << ": a device of the lost server was listed";
    ASSERT_EQ(process.wait(), 0) << process.err();
  }
  EXPECT_GT(rounds, 20);
}

}  // namespace
