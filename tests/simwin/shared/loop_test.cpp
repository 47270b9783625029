// The machine server on its event loop, as hostile and careless processes use it: many short
// sessions on one processor, a process that never reads, never greets, stops in the middle of a
// message or never answers; a thousand idle connections; the descriptor and thread limits. Each
// time the server goes on serving the others, says why it dropped one, and still stops.
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <pwd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "codegen/kestrelProtocol.h"
#include "simwin/kestrelDriver.h"
#include "simwin/machine.h"
#include "simwin/protocol/messages.h"
#include "simwin/server.h"
#include "tests/simwin/shared/processes.h"
#include "tests/simwin/shared/rawClient.h"

namespace {

using simwin_test::Child;
using simwin_test::Launch;
using simwin_test::Outcome;
using simwin_test::RawClient;
using simwin_test::Server;
using simwin_test::TempFolder;
using simwin_test::simwinCommand;
using Clock = std::chrono::steady_clock;
namespace wire = simwin::wire;

std::vector<std::string> on(const Server& server) { return {"SIMWIN_SERVER=" + server.socket(), "SIMWIN_MACHINE"}; }

Outcome kestrelctl(const Server& server, const std::vector<std::string>& args, int timeoutSeconds = 60) {
  return simwin_test::run(KESTRELCTL_PROGRAM, args, on(server), timeoutSeconds);
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The machine clients the server still has (its control connections aside).
std::size_t machineClients(const std::string& socket) {
  simwin::ServerControl control(socket, "test");
  std::size_t n = 0;
  for (const auto& c : control.status().clients) n += c.role == static_cast<uint8_t>(wire::Role::machine) ? 1 : 0;
  return n;
}

bool waitUntil(const std::function<bool()>& done, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// An open of the built-in machine's device 0x0010 and a get of its alias, answered at once.
struct OpenDevice {
  uint64_t file = 0;
  bool open(RawClient& c, const std::string& path) {
    wire::Open open;
    open.call = 1;
    open.path = path;
    c.send(open);
    wire::OpenReply reply;
    if (!wire::decode(c.next(), reply) || reply.error != 0) return false;
    file = reply.file;
    return true;
  }
};

std::string pathOf0x0010(const std::string& socket) {
  simwin::ServerControl control(socket, "test");
  for (const auto& d : control.status().devices) {
    if (d.identifier == 0x0010) return d.interfacePath;
  }
  return "";
}

// Sessions that end while their answers are on their way, on a server that has one processor:
// each ends, the server has none of them left, and it still stops at SIGTERM at once. The two
// kestrelctl runs are the sessions a lost wake-up kept for ever.
TEST(ServerLoop, ShortSessionsOnOneProcessorAllEndAndTheServerStops) {
  TempFolder folder;
  Launch oneCore;
  oneCore.cpus = {0};
  Server server(folder.file("machine.sock"), {}, oneCore);
  ASSERT_TRUE(server.ready()) << server.err();
  for (int i = 0; i < 2; ++i) {
    const Outcome get = kestrelctl(server, {"get", "0x0010", "alias"});
    ASSERT_EQ(get.exitStatus, 0) << get.err;
  }
  const std::string path = pathOf0x0010(server.socket());
  const auto start = Clock::now();
  int rounds = 0;
  for (; secondsSince(start) < 6; ++rounds) {
    RawClient c(server.socket());
    ASSERT_TRUE(c.greet()) << "round " << rounds;
    OpenDevice device;
    ASSERT_TRUE(device.open(c, path)) << "round " << rounds;
    std::string requests;
    for (int i = 0; i < 16; ++i) {
      wire::Io io;
      io.call = static_cast<uint64_t>(i + 2);
      io.file = device.file;
      io.code = KESTREL_IOCTL_GET_ATTRIBUTE;
      io.input.assign(16, 0);  // too short: refused at once
      io.outputSize = 8;
      requests += wire::frame(wire::encode(io));
    }
    c.send(requests);
    if (rounds % 2 == 0) {
      shutdown(c.fd.get(), SHUT_WR);  // done, still reading; else gone at once
      ASSERT_TRUE(c.closedByServer()) << "round " << rounds << ": the session did not end";
    }
  }
  EXPECT_GT(rounds, 100);
  EXPECT_TRUE(waitUntil([&] { return machineClients(server.socket()) == 0; }, 10000))
      << machineClients(server.socket()) << " sessions left";
  const auto stopping = Clock::now();
  EXPECT_EQ(server.stop(SIGTERM), 0) << server.err();
  EXPECT_LT(secondsSince(stopping), 5.0);
}

// While failures are armed and cleared all the time, every process that connects gets its welcome
// first, and the last list of armed calls it is sent is the server's.
TEST(ServerLoop, TheWelcomeComesBeforeAnyBroadcast) {
  TempFolder folder;
  Server server(folder.file("machine.sock"));
  ASSERT_TRUE(server.ready()) << server.err();
  std::atomic<bool> done{false};
  std::thread flipper([&] {
    simwin::ServerControl control(server.socket(), "flipper");
    for (int i = 0; !done.load(); ++i) {
      if (i % 2 == 0) {
        control.fail("CM_Get_Parent", CR_FAILURE, 1000, 0);
      } else {
        control.clearFaults();
      }
    }
    control.clearFaults();
  });
  const auto start = Clock::now();
  int rounds = 0;
  struct Kept {
    std::unique_ptr<RawClient> client;
    std::vector<std::string> armed;  // as it was last told
  };
  std::vector<Kept> kept;
  for (; secondsSince(start) < 4; ++rounds) {
    auto c = std::make_unique<RawClient>(server.socket());
    c->hello(wire::kProtocolVersion, wire::Role::machine);
    const std::string first = c->next();
    wire::Welcome welcome;
    ASSERT_TRUE(wire::decode(first, welcome))
        << "round " << rounds << ": a " << wire::typeName(wire::typeOf(first)) << " came first";
    // A few stay connected without reading, less long than the server waits for a reader.
    if (rounds % 100 == 0 && kept.size() < 8) kept.push_back({std::move(c), welcome.armedCalls});
  }
  done.store(true);
  flipper.join();
  EXPECT_GT(rounds, 200);
  // The failures are cleared at the end: every client kept is told so last, whatever it was told
  // on the way (a newer list replaces one it has not read; an older one never comes after).
  for (Kept& k : kept) {
    for (;;) {
      pollfd p{k.client->fd.get(), POLLIN, 0};
      if (!k.client->reader.ready() && poll(&p, 1, 200) != 1) break;
      wire::FaultsArmed armed;
      const std::string body = k.client->next();
      ASSERT_TRUE(wire::decode(body, armed)) << "a " << wire::typeName(wire::typeOf(body)) << " message\n"
                                             << server.err();
      k.armed = armed.functions;
    }
    EXPECT_TRUE(k.armed.empty()) << k.armed.size() << " calls armed: " << (k.armed.empty() ? "" : k.armed[0]);
  }
}

// A process that sends requests and never reads their answers is dropped once they fill what
// the server keeps for it, with a line in the log; the server keeps serving others, and what it
// held for the dropped one is given back.
TEST(ServerLoop, AClientThatNeverReadsIsDroppedAndTheOthersAreServed) {
  TempFolder folder;
  Server server(folder.file("machine.sock"));
  ASSERT_TRUE(server.ready()) << server.err();
  const long before = simwin_test::residentKiB(server.pid());
  RawClient deaf(server.socket());
  ASSERT_TRUE(deaf.greet());
  // Small requests with large answers: each status answer carries the whole machine.
  std::string burst;
  for (int i = 0; i < 256; ++i) {
    wire::Log log;
    log.call = static_cast<uint64_t>(i + 1);
    burst += wire::frame(wire::encode(log));
  }
  const auto start = Clock::now();
  bool dropped = false;
  long most = 0;
  while (secondsSince(start) < 30 && !dropped) {
    dropped = !deaf.send(burst);
    most = std::max(most, simwin_test::residentKiB(server.pid()));
    EXPECT_NO_THROW(simwin::ServerControl(server.socket(), "bystander").status());
  }
  if (!dropped) dropped = waitUntil([&] { return server.err().find("does not read") != std::string::npos ||
                                                 server.err().find("has not read") != std::string::npos; }, 15000);
  EXPECT_TRUE(dropped) << "the server kept taking requests it could not answer";
  EXPECT_TRUE(server.err().find("does not read") != std::string::npos ||
              server.err().find("has not read") != std::string::npos)
      << server.err();
  if (!simwin_test::kSanitized) {
    EXPECT_LT(most - before, 64 * 1024) << "KiB held for a client that does not read";
  }
  const Outcome get = kestrelctl(server, {"get", "0x0010", "alias"});
  EXPECT_EQ(get.exitStatus, 0) << get.err;
}

// A process that connects and says nothing is closed after ten seconds; one that starts a message
// and stops is closed ten seconds after its last byte; neither holds anyone else up meanwhile.
TEST(ServerLoop, ASilentOrStalledPeerIsClosedAfterItsTimeOut) {
  TempFolder folder;
  Server server(folder.file("machine.sock"));
  ASSERT_TRUE(server.ready()) << server.err();
  RawClient silent(server.socket());
  RawClient stalled(server.socket());
  ASSERT_TRUE(stalled.greet());
  std::string header(4, '\0');
  const uint32_t size = 1000;
  for (int i = 0; i < 4; ++i) header[i] = static_cast<char>((size >> (8 * i)) & 0xFF);
  stalled.send(header + "only a part");
  const auto start = Clock::now();
  const Outcome get = kestrelctl(server, {"get", "0x0010", "alias"});
  EXPECT_EQ(get.exitStatus, 0) << get.err;
  EXPECT_LT(secondsSince(start), 5.0) << "served while two peers say nothing";
  EXPECT_TRUE(silent.closedByServer(15000));
  EXPECT_TRUE(stalled.closedByServer(15000));
  EXPECT_GT(secondsSince(start), 8.0) << "not before their time";
  const std::string said = server.err();
  EXPECT_NE(said.find("connected and did not greet within 10 s"), std::string::npos) << said;
  EXPECT_NE(said.find("sent part of a message and nothing more for 10 s"), std::string::npos) << said;
}

// Peers that start the largest message and stop halfway hold no more than what they sent, and
// give it back when they go.
TEST(ServerLoop, APartialMessageHoldsOnlyWhatCame) {
  TempFolder folder;
  Server server(folder.file("machine.sock"));
  ASSERT_TRUE(server.ready()) << server.err();
  const long before = simwin_test::residentKiB(server.pid());
  constexpr int kPeers = 8;
  constexpr std::size_t kSent = 4u << 20;
  std::vector<std::unique_ptr<RawClient>> peers;
  std::string header(4, '\0');
  for (int i = 0; i < 4; ++i) header[i] = static_cast<char>((wire::kMaxFrameSize >> (8 * i)) & 0xFF);
  for (int p = 0; p < kPeers; ++p) {
    peers.push_back(std::make_unique<RawClient>(server.socket()));
    ASSERT_TRUE(peers.back()->greet());
    ASSERT_TRUE(peers.back()->send(header + std::string(kSent, 'x')));
  }
  ASSERT_TRUE(simwin::ServerControl(server.socket(), "test").status().devices.size() == 3);  // all taken in
  const long holding = simwin_test::residentKiB(server.pid()) - before;
  if (!simwin_test::kSanitized) {
    EXPECT_LT(holding, static_cast<long>(kPeers * kSent / 1024 * 5 / 4 + 8 * 1024))
        << "KiB held for " << kPeers << " peers that sent " << kSent << " bytes each";
  }
  peers.clear();
  ASSERT_TRUE(waitUntil([&] { return machineClients(server.socket()) == 0; }, 10000));
  // Large blocks go back to the system at once; what is left is the allocator's.
  if (!simwin_test::kSanitized) {
    EXPECT_LT(simwin_test::residentKiB(server.pid()) - before, 16 * 1024);
  }
  EXPECT_NO_THROW(simwin::ServerControl(server.socket(), "test").status());
}

// A thousand processes that connect and do nothing cost the server little, and it serves others
// beside them as fast as alone.
TEST(ServerLoop, AThousandIdleConnectionsCostLittle) {
  rlimit files;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_max < 1100) GTEST_SKIP() << "needs 1100 descriptors, the hard limit is " << files.rlim_max;
  if (files.rlim_cur < 1100) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
  }
  TempFolder folder;
  Server server(folder.file("machine.sock"));
  ASSERT_TRUE(server.ready()) << server.err();
  const long before = simwin_test::residentKiB(server.pid());
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 1000; ++i) {
    idle.push_back(std::make_unique<RawClient>(server.socket()));
    ASSERT_TRUE(idle.back()->greet()) << "connection " << i;
  }
  const long perConnection = (simwin_test::residentKiB(server.pid()) - before) * 1024 / 1000;
  if (!simwin_test::kSanitized) {
    EXPECT_LT(perConnection, 16 * 1024) << "bytes per idle connection";
  }
  const auto start = Clock::now();
  const Outcome get = kestrelctl(server, {"get", "0x0010", "alias"});
  EXPECT_EQ(get.exitStatus, 0) << get.err;
  EXPECT_LT(secondsSince(start), 5.0);
  EXPECT_EQ(machineClients(server.socket()), 1000u);
  idle.clear();
  EXPECT_TRUE(waitUntil([&] { return machineClients(server.socket()) == 0; }, 10000));
}

// At the descriptor limit a new process is refused with the reason, the server says so once and
// does not spin, the processes it has go on, and once descriptors are free it takes new ones.
TEST(ServerLoop, AtTheDescriptorLimitANewProcessIsRefusedWithTheReason) {
  TempFolder folder;
  Launch few;
  few.files = 48;
  Server server(folder.file("machine.sock"), {}, few);
  ASSERT_TRUE(server.ready()) << server.err();
  std::vector<std::unique_ptr<RawClient>> held;
  std::string refusal;
  for (int i = 0; i < 100 && refusal.empty(); ++i) {
    auto c = std::make_unique<RawClient>(server.socket());
    c->hello(wire::kProtocolVersion, wire::Role::machine);
    const std::string first = c->next();
    wire::Refused refused;
    if (wire::decode(first, refused)) {
      refusal = refused.reason;
    } else {
      ASSERT_EQ(wire::typeOf(first), static_cast<uint8_t>(wire::Type::welcome)) << "connection " << i;
      held.push_back(std::move(c));
    }
  }
  ASSERT_FALSE(refusal.empty()) << "no refusal after " << held.size() << " connections";
  EXPECT_NE(refusal.find("no file descriptor left"), std::string::npos) << refusal;
  // Processes keep knocking at the limit; the server does not spin meanwhile.
  const double cpuBefore = simwin_test::cpuSeconds(server.pid());
  const auto start = Clock::now();
  for (int i = 0; i < 20; ++i) {
    RawClient knock(server.socket());
    knock.hello(wire::kProtocolVersion, wire::Role::machine);
    wire::Refused refused;
    EXPECT_TRUE(wire::decode(knock.next(), refused)) << "knock " << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const double busy = (simwin_test::cpuSeconds(server.pid()) - cpuBefore) / secondsSince(start);
  EXPECT_LT(busy, 0.2) << "of a processor while at the limit";
  const Outcome atLimit = kestrelctl(server, {"list"});
  EXPECT_NE(atLimit.exitStatus, 0);
  EXPECT_NE(atLimit.err.find("no file descriptor left"), std::string::npos) << atLimit.err;
  // The connections it has are served.
  wire::Epoch epoch;
  epoch.call = 7;
  held.front()->send(epoch);
  wire::EpochReply reply;
  EXPECT_TRUE(wire::decode(held.front()->next(), reply));
  const std::string said = server.err();
  EXPECT_NE(said.find("no file descriptor left for another connection"), std::string::npos) << said;
  EXPECT_LT(std::count(said.begin(), said.end(), '\n'), 10) << "said once a second, not per refusal: " << said;
  // Descriptors free again: new processes are welcome.
  held.resize(held.size() - 8);
  EXPECT_TRUE(waitUntil([&] {
    RawClient next(server.socket());
    next.hello(wire::kProtocolVersion, wire::Role::machine);
    return wire::typeOf(next.next()) == static_cast<uint8_t>(wire::Type::welcome);
  }, 5000));
  held.clear();
  EXPECT_EQ(server.stop(SIGTERM), 0) << server.err();
}

// A process that asks the driver to read memory it did not send (and would never answer for)
// holds no device: its requests fail at once as an unreachable buffer would, and another process
// on the same device is served at once.
TEST(ServerLoop, AClientThatNeverAnswersHoldsNoDevice) {
  TempFolder folder;
  Server server(folder.file("machine.sock"));
  ASSERT_TRUE(server.ready()) << server.err();
  RawClient mute(server.socket());
  ASSERT_TRUE(mute.greet());
  OpenDevice device;
  ASSERT_TRUE(device.open(mute, pathOf0x0010(server.socket())));
  std::string sets;
  for (int i = 0; i < 3; ++i) {
    kestrelAttributeRequest in{};
    in.attribute = simwin::attribute::kAlias;
    in.buffer = 0x7f0000001000ull;  // memory the server would have to ask this process for
    in.size = 8;
    wire::Io io;
    io.call = static_cast<uint64_t>(10 + i);
    io.file = device.file;
    io.code = KESTREL_IOCTL_SET_ATTRIBUTE;
    io.input.assign(reinterpret_cast<const uint8_t*>(&in), reinterpret_cast<const uint8_t*>(&in) + sizeof in);
    io.outputSize = sizeof(kestrelStatusReply);
    sets += wire::frame(wire::encode(io));
  }
  mute.send(sets);
  const auto start = Clock::now();
  const Outcome get = kestrelctl(server, {"get", "0x0010", "alias"});
  EXPECT_EQ(get.exitStatus, 0) << get.err;
  EXPECT_LT(secondsSince(start), 3.0) << "another process waited for the device";
  for (int i = 0; i < 3; ++i) {
    wire::IoDone done;
    ASSERT_TRUE(wire::decode(mute.next(), done));
    EXPECT_EQ(done.error, static_cast<uint32_t>(ERROR_INVALID_USER_BUFFER));
  }
}

// A device with a latency keeps its requests in order, one at a time, on a thread of its own:
// another device's requests go on beside it at their own pace. The pace is measured first with
// the slow device idle, so a slow build (a sanitizer) or a busy machine does not count: through
// a shared queue each of the fast runs' requests would wait for a slow one, a second in all.
TEST(ServerLoop, ASlowDeviceHoldsNoOtherDevice) {
  TempFolder folder;
  simwin::MachineSpec machine = simwin::defaultMachine();
  bool first = true;
  for (auto& node : machine.nodes) {
    if (node.kind != simwin::NodeKind::kestrel) continue;
    if (first) node.requestLatencyUs = 400000;  // 0x0100, first in interface order
    first = false;
  }
  const std::string description = folder.file("slow.json");
  std::ofstream(description) << simwin::formatMachineJson(machine);
  Server server(folder.file("machine.sock"), {"--machine", description});
  ASSERT_TRUE(server.ready()) << server.err();
  auto fastRuns = [&] {
    const auto start = Clock::now();
    for (int i = 0; i < 5; ++i) {
      const Outcome fast = kestrelctl(server, {"get", "0x0010", "alias"});
      EXPECT_EQ(fast.exitStatus, 0) << fast.err;
    }
    return secondsSince(start);
  };
  const double alone = fastRuns();
  std::vector<std::string> steps{"open:0", "wait"};
  for (int i = 0; i < 12; ++i) steps.push_back("get");
  Child slow(MACHINE_CLIENT_PROGRAM, steps, on(server));
  ASSERT_EQ(slow.line(), "open 0") << slow.err();
  ASSERT_EQ(slow.line(), "waiting");
  slow.send("go");
  ASSERT_EQ(slow.line(60).rfind("get 0", 0), 0u);  // the slow device is busy from here on
  const double beside = fastRuns();
  EXPECT_LT(beside, alone * 1.5 + 0.5) << "five runs on another device beside the slow one's queue, against "
                                       << alone << " s with it idle";
  for (int i = 1; i < 12; ++i) EXPECT_EQ(slow.line(60).rfind("get 0", 0), 0u);
  EXPECT_EQ(slow.wait(), 0);
}

// A server that cannot make a thread (the limit of its user's processes and threads) fails the
// requests that need one, says why once, and goes on serving everything else, new processes too.
TEST(ServerLoop, AtTheThreadLimitOnlyTheRequestsThatNeedAThreadFail) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the server as another user with a process limit";
  const passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
  TempFolder folder;
  ASSERT_EQ(chown(folder.path().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  simwin::MachineSpec machine = simwin::defaultMachine();
  bool first = true;
  for (auto& node : machine.nodes) {
    if (node.kind != simwin::NodeKind::kestrel) continue;
    if (first) node.requestLatencyUs = 1000;  // 0x0100: served on a thread of its own
    first = false;
  }
  const std::string description = folder.file("slow.json");
  std::ofstream(description) << simwin::formatMachineJson(machine);
  ASSERT_EQ(chmod(description.c_str(), 0644), 0);
  Launch limited;
  limited.user = nobody->pw_uid;
  limited.group = nobody->pw_gid;
  limited.processes = 1;  // the server's own thread, and no other of its user's
  // A leak check at its exit would need a thread of its own too.
  limited.environment = {"ASAN_OPTIONS=detect_leaks=0"};
  Server server(folder.file("machine.sock"), {"--machine", description}, limited);
  ASSERT_TRUE(server.ready()) << server.err();
  Launch asNobody;
  asNobody.user = nobody->pw_uid;
  asNobody.group = nobody->pw_gid;
  auto get = [&](const std::string& device) {
    return simwin_test::run(KESTRELCTL_PROGRAM, {"get", device, "alias"}, on(server), 60, asNobody);
  };
  const Outcome slow = get("0x0100");
  EXPECT_NE(slow.exitStatus, 0) << slow.out;
  for (int i = 0; i < 3; ++i) {
    const Outcome fast = get("0x0010");
    EXPECT_EQ(fast.exitStatus, 0) << fast.err;
  }
  const std::string said = server.err();
  EXPECT_NE(said.find("cannot make a thread for device"), std::string::npos) << said;
  EXPECT_EQ(said.find("cannot make a thread for device"), said.rfind("cannot make a thread for device")) << said;
  EXPECT_EQ(server.stop(SIGTERM), 0) << said;
}

}  // namespace
