// Many processes on one machine, as real processes: each test starts a server of its own and
// runs kestrelctl and the machine client against it.
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "simwin/kestrelDriver.h"
#include "simwin/machine.h"
#include "simwin/protocol/messages.h"
#include "simwin/protocol/socket.h"
#include "simwin/server.h"
#include "tests/simwin/shared/processes.h"

namespace {

using simwin_test::Child;
using simwin_test::Outcome;
using simwin_test::Server;
using simwin_test::TempFolder;
using simwin_test::simwinCommand;
using Clock = std::chrono::steady_clock;

// Every client started with this environment meets on the same server's socket, which is what lets
// separate processes share one machine.
std::vector<std::string> on(const Server& server) { return {"SIMWIN_SERVER=" + server.socket(), "SIMWIN_MACHINE"}; }

Outcome kestrelctl(const Server& server, const std::vector<std::string>& args) {
  return simwin_test::run(KESTRELCTL_PROGRAM, args, on(server));
}

// The clients of a status, as "pid:handles" words.
std::string clientsOf(const Server& server) {
  // Each call opens a control connection of its own and asks anew, so a polling loop sees changes
  // between two calls.
  simwin::ServerControl control(server.socket(), "test");
  std::string all;
  for (const auto& c : control.status().clients) {
    // Clients in other roles are left out, because the tests look only for processes that use the
    // machine.
    if (c.role == static_cast<uint8_t>(simwin::wire::Role::machine)) {
      // A client with pid 4242 and one open handle adds "4242:1 ". Callers search for the pid with
      // its colon to ask whether it is connected, and with ":1" to check its handle count as well.
      all += std::to_string(c.pid) + ":" + std::to_string(c.files.size()) + " ";
    }
  }
  return all;
}

// The steps run in order, and the tests read what they print with line(). The step "wait" prints
// "waiting" and holds the client until the test sends "go", so a test can bring several processes
// to a known point before it acts.
Child client(const Server& server, const std::vector<std::string>& steps) {
  return Child(MACHINE_CLIENT_PROGRAM, steps, on(server));
}

TEST(SharedMachine, AValueSetByOneProcessIsReadByTheNext) {
  TempFolder folder;
  Server server(folder.file("machine.sock"));
  ASSERT_TRUE(server.ready()) << server.err();
  const Outcome set = kestrelctl(server, {"set", "0x0010", "alias", "rack4"});
  ASSERT_EQ(set.exitStatus, 0) << set.err;
  const Outcome get = kestrelctl(server, {"get", "0x0010", "alias"});
  ASSERT_EQ(get.exitStatus, 0) << get.err;
  EXPECT_NE(get.out.find("rack4"), std::string::npos) << get.out;

  // Firmware loaded by one run is applied by the next.
  const std::string image = folder.file("image.bin");
  std::vector<uint8_t> bytes(4096);
  // The cast keeps the low byte, so i = 37 gives 259 and is stored as 3. The varied bytes give the
  // checksum something other than zeros to cover.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  std::ofstream(image, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // The version and checksum are computed with simwin's own functions and passed as decimal text.
  // Version (2, 5, 0) has to come back as "2.5.0" once the image is applied.
  const std::string version = std::to_string(simwin::firmware::version(2, 5, 0));
  const std::string checksum = std::to_string(simwin::firmware::checksum(bytes.data(), bytes.size()));
  const Outcome load = kestrelctl(server, {"firmware", "load", "0x0010", image, "--values", version, checksum});
  ASSERT_EQ(load.exitStatus, 0) << load.err;
  // A different process from the one that loaded the image, so the loaded image has to be held by
  // the server between the two runs.
  const Outcome apply = kestrelctl(server, {"firmware", "apply", "0x0010"});
  ASSERT_EQ(apply.exitStatus, 0) << apply.err;
  EXPECT_NE(kestrelctl(server, {"get", "0x0010", "firmware-version"}).out.find("2.5.0"), std::string::npos);
  EXPECT_EQ(kestrelctl(server, {"get", "0x0100", "alias"}).out.find("rack4"), std::string::npos) << "another device";

  // The log names each request with the process that sent it.
  const Outcome log = simwinCommand({"log", "0x0010", "--socket", server.socket()});
  EXPECT_EQ(log.exitStatus, 0) << log.err;
  EXPECT_NE(log.out.find("set attribute"), std::string::npos) << log.out;
  EXPECT_NE(log.out.find("load firmware"), std::string::npos) << log.out;
  EXPECT_NE(log.out.find("apply firmware"), std::string::npos) << log.out;
  EXPECT_NE(log.out.find("driver status 0"), std::string::npos) << log.out;
}

TEST(SharedMachine, RequestsOfTwoProcessesToOneDeviceAreServedOneAtATime) {
  TempFolder folder;
  simwin::MachineSpec machine = simwin::defaultMachine();
  for (auto& node : machine.nodes) {
    // 20000 microseconds are 20 ms for each request, long enough for the waiting to outweigh the
    // cost of the messages in the time measured below.
    if (node.kind == simwin::NodeKind::kestrel) node.requestLatencyUs = 20000;
  }
  const std::string description = folder.file("slow.json");
  std::ofstream(description) << simwin::formatMachineJson(machine);
  Server server(folder.file("machine.sock"), {"--machine", description});
  ASSERT_TRUE(server.ready()) << server.err();
  constexpr int kRequests = 10;
  // The open comes before the wait, so process start and opening stay outside the measured time.
  std::vector<std::string> steps{"open:1", "wait"};
  for (int i = 0; i < kRequests; ++i) steps.push_back("get");
  Child a = client(server, steps);
  Child b = client(server, steps);
  ASSERT_EQ(a.line(), "open 0") << a.err();
  ASSERT_EQ(b.line(), "open 0") << b.err();
  ASSERT_EQ(a.line(), "waiting");
  ASSERT_EQ(b.line(), "waiting");
  // Both clients have reported "waiting" by now, so the clock covers only the requests.
  const auto start = Clock::now();
  a.send("go");
  b.send("go");
  for (int i = 0; i < kRequests; ++i) {
    // A search from position 0 that must return 0 is a prefix test; whatever the client prints
    // after the status is left open.
    EXPECT_EQ(a.line().rfind("get 0 status 0", 0), 0u);
    EXPECT_EQ(b.line().rfind("get 0 status 0", 0), 0u);
  }
  // The clock stops when the last answer of both clients has been read. Reading them in turn does
  // not distort this, since the loop has to wait for the slower one anyway.
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  // Served side by side they would take 10 latencies; one at a time, 20.
  EXPECT_GE(took, 2 * kRequests * 20 - 5) << "requests of two processes overlapped in the driver";
  const pid_t pids[] = {a.pid(), b.pid()};
  EXPECT_EQ(a.wait(), 0);
  EXPECT_EQ(b.wait(), 0);
  const Outcome log = simwinCommand({"log", "0x0010", "--json", "--socket", server.socket()});
  // Both clients have exited by now, so this also requires the log to keep the pids of processes
  // that are gone.
  for (pid_t pid : pids) EXPECT_NE(log.out.find("\"pid\": " + std::to_string(pid)), std::string::npos) << log.out;
}

TEST(SharedMachine, AnUnplugIsSeenByTheNextEnumerationOfEveryProcess) {
  TempFolder folder;
  Server server(folder.file("machine.sock"));
  ASSERT_TRUE(server.ready()) << server.err();
  // Both clients count and open before the unplug and again look at the machine after it. Only
  // this one opens index 1 a second time, to see how the list has moved up.
  Child a = client(server, {"count", "open:1", "wait", "count", "get", "open:1", "close"});
  Child b = client(server, {"count", "open:1", "wait", "count", "get", "close"});
  for (Child* c : {&a, &b}) {
    EXPECT_EQ(c->line(), "count 3") << c->err();
    EXPECT_EQ(c->line(), "open 0");
    EXPECT_EQ(c->line(), "waiting");
  }
  const Outcome unplug = simwinCommand({"unplug", "0x0010", "--socket", server.socket()});
  ASSERT_EQ(unplug.exitStatus, 0) << unplug.err;
  for (Child* c : {&a, &b}) {
    // The unplug has already been answered, so whatever the client does from here on must see the
    // changed machine.
    c->send("go");
    EXPECT_EQ(c->line(), "count 2");
    // The handle was opened before the unplug and is still open. The request itself fails with the
    // Windows error, so the line has no "status" part.
    EXPECT_EQ(c->line(), "get " + std::to_string(ERROR_DEVICE_REMOVED)) << "a request on a handle of the unplugged device";
  }
  // Index 1 is now the third device, which opens.
  EXPECT_EQ(a.line(), "open 0");
  EXPECT_EQ(a.line(), "close");
  EXPECT_EQ(b.line(), "close");
  EXPECT_EQ(a.wait(), 0);
  EXPECT_EQ(b.wait(), 0);
}

TEST(SharedMachine, AKilledClientLosesItsHandlesAndTheOthersGoOn) {
  TempFolder folder;
  Server server(folder.file("machine.sock"));
  ASSERT_TRUE(server.ready()) << server.err();
  Child doomed = client(server, {"open:1", "async", "hold"});
  ASSERT_EQ(doomed.line(), "open 0") << doomed.err();
  ASSERT_EQ(doomed.line(), "async pending");
  ASSERT_EQ(doomed.line(), "holding");
  Child survivor = client(server, {"open:1", "async", "wait", "get", "close", "counts"});
  ASSERT_EQ(survivor.line(), "open 0") << survivor.err();
  ASSERT_EQ(survivor.line(), "async pending");
  ASSERT_EQ(survivor.line(), "waiting");
  {
    simwin::ServerControl control(server.socket(), "test");
    const auto status = control.status();
    int pendingOfDoomed = -1;
    for (const auto& c : status.clients) {
      if (c.pid == static_cast<uint32_t>(doomed.pid()) && c.files.size() == 1) pendingOfDoomed = c.files[0].pending;
    }
    EXPECT_EQ(pendingOfDoomed, 1) << "the killed client's call is pending in the server";
  }

  const pid_t gone = doomed.pid();
  doomed.kill(SIGKILL);
  EXPECT_EQ(doomed.wait(), -1);
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (clientsOf(server).find(std::to_string(gone) + ":") != std::string::npos && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(clientsOf(server).find(std::to_string(gone) + ":"), std::string::npos) << "its handles are gone";
  EXPECT_NE(clientsOf(server).find(std::to_string(survivor.pid()) + ":1"), std::string::npos) << clientsOf(server);
  // The killed client's call, pending in the driver, is cancelled; the survivor's stays.
  auto startOf = [&server](pid_t pid) {
    std::istringstream lines(simwinCommand({"log", "--socket", server.socket()}).out);
    for (std::string line; std::getline(lines, line);) {
      if (line.find(" " + std::to_string(pid) + " ") != std::string::npos && line.find("start call") != std::string::npos) {
        return line;
      }
    }
    return std::string("no start call of pid ") + std::to_string(pid);
  };
  const std::string aborted = "ERROR_OPERATION_ABORTED (995)";
  while (startOf(gone).find(aborted) == std::string::npos && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(startOf(gone).find(aborted), std::string::npos) << startOf(gone);
  EXPECT_NE(startOf(survivor.pid()).find("pending"), std::string::npos) << startOf(survivor.pid());

  survivor.send("go");
  EXPECT_EQ(survivor.line().rfind("get 0 status 0", 0), 0u) << survivor.err();
  EXPECT_EQ(survivor.line(), "close");
  EXPECT_EQ(survivor.line(), "counts 0 0 0 0 0");
  EXPECT_EQ(survivor.wait(), 0);
  EXPECT_EQ(server.err().find("malformed"), std::string::npos) << server.err();
}

TEST(SharedMachine, AKilledServerFailsItsClientsAsIfEveryDeviceWereRemoved) {
  TempFolder folder;
  Server server(folder.file("machine.sock"));
  ASSERT_TRUE(server.ready()) << server.err();
  Child c = client(server, {"open:1", "async", "wait", "await", "count", "get", "open", "close"});
  ASSERT_EQ(c.line(), "open 0") << c.err();
  ASSERT_EQ(c.line(), "async pending");
  ASSERT_EQ(c.line(), "waiting");
  // The client has a call pending and is idle at "wait", so the server dies with that call
  // unanswered.
  EXPECT_EQ(server.stop(SIGKILL), -1);
  c.send("go");
  // The pending call has to complete with an error here; if it were left pending, the client would
  // never get past "await".
  EXPECT_EQ(c.line(), "await " + std::to_string(ERROR_DEVICE_REMOVED)) << c.err();
  EXPECT_EQ(c.line(), "count 0");
  EXPECT_EQ(c.line(), "get " + std::to_string(ERROR_DEVICE_REMOVED));
  // With the server gone the device list is empty, so opening finds no device. This differs from
  // the old handle, whose requests report a removed device.
  EXPECT_EQ(c.line(), "open " + std::to_string(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(c.line(), "close");
  EXPECT_EQ(c.wait(), 0);
  const std::string err = c.err();
  const std::string said = "simwin: lost the machine server on " + server.socket();
  EXPECT_NE(err.find(said), std::string::npos) << err;
  // The first and the last occurrence are at the same place, so the message appears once, although
  // several steps in a row ran into the lost server.
  EXPECT_EQ(err.find(said), err.rfind(said)) << "said once: " << err;
  // A single newline means that the message is all the client wrote to its error output.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

// A server that welcomes one process with its machine and is gone at once: the process has its
// machine in hand just as the server goes. Its first enumeration may still see the machine as the
// welcome showed it (the server went after that); once the end has come, no device of the gone
// server is listed or opened, and the loss is said once.
TEST(SharedMachine, AServerGoneRightAfterItsWelcomeLeavesNoDevices) {
  namespace wire = simwin::wire;
  TempFolder folder;
  const std::string socket = folder.file("machine.sock");
  std::string notice;
  simwin::sock::Listener listener = simwin::sock::Listener::open(socket, notice);
  std::string problem;
  std::thread server([&] {
    pollfd waiting{listener.fd(), POLLIN, 0};
    if (poll(&waiting, 1, 30000) != 1) {
      problem = "nobody connected";
      return;
    }
    simwin::sock::Fd fd = listener.accept();
    simwin::sock::FrameSource source(fd.get());
    std::string body;
    wire::Hello hello;
    if (!source.next(body) || !wire::decode(body, hello)) {
      problem = "no hello";
      return;
    }
    wire::Welcome welcome;
    welcome.structure = 1;
    welcome.firstDevInst = 1;
    const std::string text = simwin::formatMachineJson(simwin::defaultMachine());
    welcome.snapshot.assign(text.begin(), text.end());
    const std::string welcomed = wire::frame(wire::encode(welcome));
    simwin::sock::sendAll(fd.get(), welcomed.data(), welcomed.size());
  });  // the connection closes as the thread ends
  Child c(MACHINE_CLIENT_PROGRAM, {"count", "wait", "count", "open"}, {"SIMWIN_SERVER=" + socket, "SIMWIN_MACHINE"});
  const std::string first = c.line();
  EXPECT_TRUE(first == "count 3" || first == "count 0") << first << "\n" << c.err();
  EXPECT_EQ(c.line(), "waiting");
  server.join();
  c.send("go");
  EXPECT_EQ(c.line(), "count 0") << c.err();
  EXPECT_EQ(c.line(), "open " + std::to_string(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(c.wait(), 0);
  EXPECT_EQ(problem, "");
  const std::string err = c.err();
  const std::string said = "simwin: lost the machine server on " + socket;
  EXPECT_NE(err.find(said), std::string::npos) << err;
  EXPECT_EQ(err.find(said), err.rfind(said)) << "said once: " << err;
}

TEST(SharedMachine, FailuresArmedInTheServerReachEveryProcess) {
  TempFolder folder;
  Server server(folder.file("machine.sock"));
  ASSERT_TRUE(server.ready()) << server.err();
  // With skip 1 and count 1, the first CreateFileA passes, the second fails and the third passes
  // again. Each of these calls comes from a different process, so the counting has to happen in
  // the server.
  ASSERT_EQ(simwinCommand({"fail", "CreateFileA", "--count", "1", "--skip", "1", "--error", "ERROR_ACCESS_DENIED",
                           "--socket", server.socket()})
                .exitStatus,
            0);
  Child first = client(server, {"open"});
  EXPECT_EQ(first.line(), "open 0") << "skipped";
  Child second = client(server, {"open"});
  EXPECT_EQ(second.line(), "open " + std::to_string(ERROR_ACCESS_DENIED)) << second.err();
  Child third = client(server, {"open"});
  EXPECT_EQ(third.line(), "open 0") << "used up";
  // An armed failure that has been used up must also vanish from the status.
  EXPECT_EQ(simwinCommand({"status", "--socket", server.socket()}).out.find("armed calls"), std::string::npos);
}

TEST(SharedMachine, TheStateSurvivesARestart) {
  TempFolder folder;
  const std::string socket = folder.file("machine.sock");
  const std::string state = folder.file("state.json");
  {
    // The block ends the first server's lifetime before another one is started on the same socket
    // and state file.
    Server server(socket, {"--state", state});
    ASSERT_TRUE(server.ready()) << server.err();
    ASSERT_EQ(kestrelctl(server, {"set", "0x0010", "alias", "kept"}).exitStatus, 0);
    ASSERT_EQ(simwinCommand({"unplug", "0x8011", "--socket", socket}).exitStatus, 0);
    // Written before the change was answered: even a killed server leaves it.
    EXPECT_EQ(server.stop(SIGKILL), -1);
  }
  struct stat st;
  ASSERT_EQ(stat(state.c_str(), &st), 0);
  // The mask 077 selects the permissions of group and others: mode 0600 gives 0, while 0644 would
  // give 044.
  EXPECT_EQ(st.st_mode & 077, 0u);
  // SIGKILL gave the first server no chance to tidy up, so this one has to start on the path its
  // predecessor was using.
  Server again(socket, {"--state", state});
  ASSERT_TRUE(again.ready()) << again.err();
  EXPECT_NE(kestrelctl(again, {"get", "0x0010", "alias"}).out.find("kept"), std::string::npos);
  EXPECT_NE(simwinCommand({"status", "--socket", socket}).out.find("0x8011  80:02.1  unplugged"), std::string::npos);

  // save writes what serve --machine takes again.
  const std::string saved = folder.file("saved.json");
  ASSERT_EQ(simwinCommand({"save", saved, "--socket", socket}).exitStatus, 0);
  // Stopped by SIGTERM, the server exits in order with status 0, where SIGKILL gave -1.
  EXPECT_EQ(again.stop(SIGTERM), 0);
  // Started without --state, so the alias can only have come from the saved file.
  Server fromSave(socket, {"--machine", saved});
  ASSERT_TRUE(fromSave.ready()) << fromSave.err();
  EXPECT_NE(kestrelctl(fromSave, {"get", "0x0010", "alias"}).out.find("kept"), std::string::npos);
}

TEST(SharedMachine, TheStateFileIsNeverHalfWritten) {
  TempFolder folder;
  const std::string socket = folder.file("machine.sock");
  const std::string state = folder.file("state.json");
  for (int round = 0; round < 5; ++round) {
    Server server(socket, {"--state", state});
    ASSERT_TRUE(server.ready()) << server.err();
    std::vector<std::string> steps{"open:1"};
    // Round 2, step 17 sets "value-2-17", so every write changes the state.
    for (int i = 0; i < 200; ++i) steps.push_back("set:value-" + std::to_string(round) + "-" + std::to_string(i));
    Child writer = client(server, steps);
    ASSERT_EQ(writer.line(), "open 0");
    // The rounds read 20, 50, 80, 110 and 140 of the 200 answers before the kill, which moves it
    // to a different point each time.
    for (int i = 0; i < 20 + 30 * round; ++i) writer.line();
    server.stop(SIGKILL);  // in the middle of the writes
    // The status is not checked, since the writer loses its server partway through its steps.
    writer.wait();
    EXPECT_NO_THROW(simwin::loadMachineFile(state)) << "round " << round;
  }

  // A kill rarely lands inside a write, so a write is also cut short on purpose: the server is
  // started with a file size limit below the state's size (SIGXFSZ ignored, so the write fails
  // with EFBIG as on a full disk). The state file keeps the machine as it was before.
  auto aliases = [&state] {
    // Reads the file and not the server, so the result shows what reached the disk. One node with
    // the alias "before" gives "before ".
    std::string all;
    for (const auto& node : simwin::loadMachineFile(state).nodes) {
      if (node.alias) all += *node.alias + " ";
    }
    return all;
  };
  {
    Server server(socket, {"--state", state});
    ASSERT_TRUE(server.ready()) << server.err();
    ASSERT_EQ(kestrelctl(server, {"set", "0x0010", "alias", "before"}).exitStatus, 0);
  }
  ASSERT_EQ(aliases(), "before ");
  struct stat st;
  ASSERT_EQ(stat(state.c_str(), &st), 0);
  rlimit unlimited;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &unlimited), 0);
  rlimit limited = unlimited;
  // Only the soft limit is lowered. The hard limit stays, so the test process may raise the soft
  // one again afterwards.
  limited.rlim_cur = static_cast<rlim_t>(st.st_size / 2);
  struct sigaction ignore {}, saved {};
  ignore.sa_handler = SIG_IGN;
  // Left at its default action, SIGXFSZ would kill the server at the first oversized write. An
  // ignored signal stays ignored across exec, so the server inherits this.
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &saved), 0);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  Server cut(socket, {"--state", state});  // inherits both
  // Limit and signal action are put back as soon as the server is started, so that they do not
  // affect the test process's own files.
  setrlimit(RLIMIT_FSIZE, &unlimited);
  sigaction(SIGXFSZ, &saved, nullptr);
  ASSERT_TRUE(cut.ready()) << cut.err();
  // The command still succeeds: the change is made in the running machine even though the state
  // file could not be written.
  EXPECT_EQ(kestrelctl(cut, {"set", "0x0010", "alias", "after"}).exitStatus, 0);
  EXPECT_EQ(cut.stop(SIGTERM), 0);
  EXPECT_NE(cut.err().find("cannot write the state file"), std::string::npos) << cut.err();
  EXPECT_EQ(aliases(), "before ") << "the state file after a write cut short";
}

TEST(SharedMachine, SavesToOneFileAtOnceAllSucceed) {
  TempFolder folder;
  const std::string socket = folder.file("machine.sock");
  const std::string saved = folder.file("saved.json");
  Server server(socket);
  ASSERT_TRUE(server.ready()) << server.err();
  // Each save runs on its own connection's worker in the server, so they overlap there.
  constexpr int kSavers = 8, kSaves = 20;
  // 8 threads with 20 saves each make 160 saves to the same path; not one may fail.
  std::atomic<int> failed{0};
  std::string firstFailure;
  std::mutex mutex;
  std::vector<std::thread> savers;
  for (int i = 0; i < kSavers; ++i) {
    savers.emplace_back([&] {
      simwin::ServerControl control(socket, "saver");
      for (int n = 0; n < kSaves; ++n) {
        try {
          control.save(saved);
        } catch (const simwin::ServerError& e) {
          std::lock_guard<std::mutex> guard(mutex);
          // The counter is tested and raised under the mutex, so only the first failure stores its
          // message.
          if (failed++ == 0) firstFailure = e.what();
        }
      }
    });
  }
  for (auto& t : savers) t.join();
  EXPECT_EQ(failed.load(), 0) << firstFailure;
  // After all the overlapping saves the file must still be one complete description.
  EXPECT_NO_THROW(simwin::loadMachineFile(saved));
}

TEST(SharedMachine, TheDefaultSocketIsUsedUnlessTheProcessAsksForItsOwnMachine) {
  TempFolder runtime;
  ASSERT_EQ(mkdir(runtime.file("simwin").c_str(), 0700), 0);
  Server server(runtime.file("simwin/machine.sock"));
  ASSERT_TRUE(server.ready()) << server.err();
  const std::vector<std::string> defaultUser{"XDG_RUNTIME_DIR=" + runtime.path(), "SIMWIN_SERVER", "SIMWIN_MACHINE"};
  ASSERT_EQ(simwin_test::run(KESTRELCTL_PROGRAM, {"set", "0x0010", "alias", "shared"}, defaultUser).exitStatus, 0);
  EXPECT_NE(simwin_test::run(KESTRELCTL_PROGRAM, {"get", "0x0010", "alias"}, defaultUser).out.find("shared"),
            std::string::npos);
  // SIMWIN_SERVER=off, or a machine description of its own, keeps the machine in the process.
  auto own = defaultUser;
  own.push_back("SIMWIN_SERVER=off");
  EXPECT_EQ(simwin_test::run(KESTRELCTL_PROGRAM, {"get", "0x0010", "alias"}, own).out.find("shared"), std::string::npos);
  // A chosen server that is not there fails the library's call, and says so naming the socket.
  const std::string none = runtime.file("none.sock");
  const Outcome missing = simwin_test::run(KESTRELCTL_PROGRAM, {"list"}, {"SIMWIN_SERVER=" + none, "SIMWIN_MACHINE"});
  EXPECT_EQ(missing.exitStatus, 1);
  EXPECT_NE(missing.err.find("simwin: SIMWIN_SERVER=" + none + ": no machine server on " + none), std::string::npos)
      << missing.err;
  EXPECT_NE(missing.err.find("-52010"), std::string::npos) << missing.err;
}

}  // namespace
