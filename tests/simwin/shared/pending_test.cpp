// Requests the driver keeps on the shared machine, ended by another process while the server is
// still in the driver's dispatch, and a process's asks for the machine with its images that it
// does not read.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "simwin/kestrelDriver.h"
#include "simwin/machine.h"
#include "simwin/protocol/messages.h"
#include "simwin/server.h"
#include "tests/simwin/shared/processes.h"
#include "tests/simwin/shared/rawClient.h"
#include "zyvela/protons/driver/windowsU/asyncCallProtocol.h"

namespace {

using simwin_test::RawClient;
using simwin_test::Server;
using simwin_test::TempFolder;
using Clock = std::chrono::steady_clock;
namespace wire = simwin::wire;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string interfacePathOf(const std::string& socket, uint32_t identifier) {
  simwin::ServerControl control(socket, "test");
  for (const auto& d : control.status().devices) {
    if (d.identifier == identifier) return d.interfacePath;
  }
  return "";
}

// An asynchronous call started while another process unplugs and plugs its device all the time.
// The device has a latency, so the server runs its dispatch on the device's thread while the
// unplug runs on the loop: an unplug can end the call after the driver kept it and before its
// dispatch has returned. That call went pending (the driver published its handle and set its
// event, as a driver that marked a request pending and returned STATUS_PENDING); answered as a
// failure at once, the caller would be told that nothing was written or set.
TEST(PendingRequests, ACallEndedByAnUnplugWhileStillInTheDispatchHasGonePending) {
  TempFolder folder;
  simwin::MachineSpec machine = simwin::defaultMachine();
  for (auto& node : machine.nodes) {
    if (node.kind == simwin::NodeKind::kestrel) node.requestLatencyUs = 1;
  }
  const std::string description = folder.file("slow.json");
  std::ofstream(description) << simwin::formatMachineJson(machine);
  Server server(folder.file("machine.sock"), {"--machine", description});
  ASSERT_TRUE(server.ready()) << server.err();
  const std::string path = interfacePathOf(server.socket(), 0x0010);
  ASSERT_FALSE(path.empty());

  std::atomic<bool> done{false};
  std::thread unplugger([&] {
    simwin::ServerControl control(server.socket(), "unplugger");
    while (!done.load()) {
      control.unplug("0x0010");
      control.plug("0x0010");
    }
  });
  struct Joined {
    std::atomic<bool>& done;
    std::thread& thread;
    ~Joined() {
      done.store(true);
      thread.join();
    }
  } joined{done, unplugger};
  RawClient c(server.socket());
  ASSERT_TRUE(c.greet());
  auto reply = [&c] {  // the next answer, past the machine's changes it is told of
    for (;;) {
      std::string body = c.next();
      if (body.empty() || wire::typeOf(body) != static_cast<uint8_t>(wire::Type::machineChanged)) return body;
    }
  };
  const uint64_t kEvent = 0x4242, kHandleAt = 0x7f0000002000ull;
  int rounds = 0, endedPending = 0;
  uint64_t call = 1;
  const auto start = Clock::now();
  for (; secondsSince(start) < 3; ++rounds) {
    wire::Open open;
    open.call = ++call;
    open.path = path;
    open.overlapped = 1;
    ASSERT_TRUE(c.send(open));
    wire::OpenReply opened;
    const std::string answer = reply();
    ASSERT_TRUE(wire::decode(answer, opened)) << "round " << rounds << ": a message of type " << int(wire::typeOf(answer));
    if (opened.error != 0) continue;  // unplugged just now

    zyvelaAsyncStartRequest in{};
    in.callHandleAddress = kHandleAt;
    in.event = kEvent;
    wire::Io io;
    io.call = ++call;
    io.file = opened.file;
    io.code = ZYVELA_IOCTL_ASYNC_START;
    io.overlapped = 0x1000;
    io.input.assign(reinterpret_cast<const uint8_t*>(&in), reinterpret_cast<const uint8_t*>(&in) + sizeof in);
    io.events.push_back(kEvent);
    ASSERT_TRUE(c.send(io));
    const std::string first = reply();
    ASSERT_FALSE(first.empty());
    bool completed = wire::typeOf(first) == static_cast<uint8_t>(wire::Type::ioDone);
    if (completed) {
      wire::IoDone at;
      ASSERT_TRUE(wire::decode(first, at));
      // At once only when the driver never kept it (the device was gone): nothing written or set.
      ASSERT_TRUE(at.effects.empty()) << "round " << rounds << ": a call answered at once (error " << at.error
                                      << ") with " << at.effects.size() << " things the driver did to its caller";
    } else {
      wire::IoPending pending;
      ASSERT_TRUE(wire::decode(first, pending)) << "round " << rounds;
    }
    wire::Close close;
    close.call = ++call;
    close.file = opened.file;
    ASSERT_TRUE(c.send(close));
    // The call's completion (when it pended) and the close's answer, in either order: an unplug
    // may end the call beside the close.
    bool closed = false;
    while (!completed || !closed) {
      const std::string next = reply();
      ASSERT_FALSE(next.empty());
      if (wire::typeOf(next) == static_cast<uint8_t>(wire::Type::ioDone)) {
        wire::IoDone later;
        ASSERT_TRUE(wire::decode(next, later));
        EXPECT_EQ(later.call, io.call);
        if (later.error == ERROR_DEVICE_REMOVED) ++endedPending;
        completed = true;
      } else if (wire::typeOf(next) == static_cast<uint8_t>(wire::Type::done)) {
        closed = true;
      }
    }
  }
  EXPECT_GT(rounds, 100);
  std::cout << rounds << " calls, " << endedPending << " ended by an unplug after they pended\n";
}

// A process that asks for the machine with its images again and again and reads nothing: the
// server makes and holds a bounded number of those snapshots for it (each is the image as hex,
// twice its size) and refuses the rest with the reason, where it held them all.
TEST(PendingRequests, SnapshotsWithImagesThatAreNotReadAreBounded) {
  TempFolder folder;
  Server server(folder.file("machine.sock"));
  ASSERT_TRUE(server.ready()) << server.err();
  const std::string image = folder.file("image.bin");
  std::ofstream(image, std::ios::binary) << std::string(4u << 20, '\x5a');
  const simwin_test::Outcome load =
      simwin_test::run(KESTRELCTL_PROGRAM, {"firmware", "load", "0x0010", image, "--firmware-version", "2.5.0"},
                       {"SIMWIN_SERVER=" + server.socket(), "SIMWIN_MACHINE"}, 60);
  ASSERT_EQ(load.exitStatus, 0) << load.err;

  RawClient c(server.socket());
  ASSERT_TRUE(c.greet(wire::Role::control));
  constexpr int kAsks = 20;
  constexpr int kHeld = 2;  // the server's bound for one connection
  std::string asks;
  for (int i = 0; i < kAsks; ++i) {
    wire::Snapshot snapshot;
    snapshot.call = static_cast<uint64_t>(i + 1);
    snapshot.images = 1;
    asks += wire::frame(wire::encode(snapshot));
  }
  ASSERT_TRUE(c.send(asks));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // all taken before any is read
  int made = 0, refused = 0;
  while (made + refused < kAsks) {
    const std::string body = c.next(30000);
    ASSERT_FALSE(body.empty()) << made << " made and " << refused << " refused";
    if (wire::typeOf(body) == static_cast<uint8_t>(wire::Type::snapshotPiece)) {
      wire::SnapshotPiece piece;
      ASSERT_TRUE(wire::decode(body, piece));
      made += piece.last ? 1 : 0;
    } else if (wire::typeOf(body) == static_cast<uint8_t>(wire::Type::done)) {
      wire::Done done;
      ASSERT_TRUE(wire::decode(body, done));
      EXPECT_NE(done.message.find("has not read"), std::string::npos) << done.message;
      ++refused;
    }
  }
  EXPECT_EQ(made, kHeld);
  EXPECT_EQ(refused, kAsks - kHeld);
}

}  // namespace
