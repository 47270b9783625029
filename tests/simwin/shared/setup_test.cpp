// A machine that cannot be set up never ends the process: the library's session fails with a
// platform code (KESTREL_E_NOT_READY), simwin says why once on standard error naming the variable
// and the file or socket, and the next call after the mend works. From the C program on the
// library's exports.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "include/kestrel.h"
#include "simwin/machine.h"
#include "tests/simwin/shared/processes.h"

namespace {

using simwin_test::Child;
using simwin_test::Server;
using simwin_test::TempFolder;

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(MachineSetUp, FailsTheSessionUntilTheCauseIsMendedAndSaysWhyOnce) {
  TempFolder folder;
  // A path with a space in it, as a user's folder may have.
  const std::string spaced = folder.file("lab machines");
  ASSERT_EQ(mkdir(spaced.c_str(), 0700), 0);
  const std::string socket = spaced + "/machine.sock";
  const std::string bad = folder.file("bad.json");
  const std::string missing = folder.file("missing.json");
  const std::string aFolder = folder.file("machine.d");
  std::unique_ptr<Server> server;
  struct Case {
    const char* what;
    std::vector<std::string> environment;
    std::function<void()> breakIt;
    std::function<void()> mend;
    std::string said;  // on standard error, once
  };
  const std::string good = simwin::formatMachineJson(simwin::defaultMachine());
  auto startServer = [&] {
    server.reset(new Server(socket));
    ASSERT_TRUE(server->ready()) << server->err();
  };
  const std::vector<Case> cases = {
      {"a dead server", {"SIMWIN_SERVER=" + socket, "SIMWIN_MACHINE"},
       [&] {
         // Killed, it leaves its socket behind: connecting is refused.
         Server dead(socket);
         ASSERT_TRUE(dead.ready()) << dead.err();
         dead.stop(SIGKILL);
       },
       startServer, "simwin: SIMWIN_SERVER=" + socket + ": no machine server on " + socket},
      {"a regular file where the socket should be", {"SIMWIN_SERVER=" + socket, "SIMWIN_MACHINE"},
       [&] { std::ofstream(socket) << "not a socket"; },
       [&] {
         std::remove(socket.c_str());
         startServer();
       },
       "simwin: SIMWIN_SERVER=" + socket + ": '" + socket + "' is not a socket"},
      {"a folder where the socket should be", {"SIMWIN_SERVER=" + spaced, "SIMWIN_MACHINE"}, [] {},
       [&] {
         // The variable cannot change in the running program: a server in that folder's place.
         ASSERT_EQ(std::system(("rm -rf '" + spaced + "'").c_str()), 0);
         server.reset(new Server(spaced));
         ASSERT_TRUE(server->ready()) << server->err();
       },
       "simwin: SIMWIN_SERVER=" + spaced + ": '" + spaced + "' is a folder"},
      {"a bad machine description", {"SIMWIN_SERVER=off", "SIMWIN_MACHINE=" + bad},
       [&] { std::ofstream(bad) << "{\"devices\": [{\"type\": \"kestrel\", \"device\": 40}]}"; },
       [&] { std::ofstream(bad) << good; }, "simwin: SIMWIN_MACHINE: machine file '" + bad + "': devices[0]"},
      {"a missing machine description", {"SIMWIN_SERVER=off", "SIMWIN_MACHINE=" + missing}, [&] { std::remove(missing.c_str()); },
       [&] { std::ofstream(missing) << good; },
       "simwin: SIMWIN_MACHINE: machine file '" + missing + "': cannot be opened: No such file or directory"},
      {"a folder as the machine description", {"SIMWIN_SERVER=off", "SIMWIN_MACHINE=" + aFolder},
       [&] { ASSERT_EQ(mkdir(aFolder.c_str(), 0700), 0); },
       [&] {
         ASSERT_EQ(rmdir(aFolder.c_str()), 0);
         std::ofstream(aFolder) << good;
       },
       "simwin: SIMWIN_MACHINE: machine file '" + aFolder + "': is a folder"},
  };
  for (const Case& c : cases) {
    c.breakIt();
    Child client(LIBRARY_CLIENT_PROGRAM, {"wait", "session", "session", "wait", "session", "list", "close"},
                 c.environment);
    // Loading the library makes the process's first calls, which need no machine: nothing is
    // said until a call fails, so the message stands beside the failure it explains.
    EXPECT_EQ(client.line(), "waiting") << c.what;
    EXPECT_EQ(client.err(), "") << c.what << ": said before any call failed";
    client.send("go");
    const std::string notReady = "session " + std::to_string(KESTREL_E_NOT_READY);
    EXPECT_EQ(client.line(), notReady) << c.what << ": " << client.err();
    EXPECT_EQ(client.line(), notReady) << c.what << ": tried again";
    EXPECT_EQ(client.line(), "waiting") << c.what;
    c.mend();
    client.send("go");
    EXPECT_EQ(client.line(), "session 0") << c.what << ": after the mend\n" << client.err();
    EXPECT_EQ(client.line(), "list 0 3") << c.what;
    EXPECT_EQ(client.line(), "close") << c.what;
    EXPECT_EQ(client.wait(), 0) << c.what;
    const std::string err = client.err();
    EXPECT_EQ(occurrences(err, c.said), 1u) << c.what << ": " << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.what << ": one line: " << err;
    server.reset();
  }
}

TEST(MachineSetUp, SaysEachCauseOnceAsItChanges) {
  // A machine file written while the process retries: first missing, then half right. Each cause
  // is said once, when a call first fails of it.
  TempFolder folder;
  const std::string file = folder.file("machine.json");
  Child client(LIBRARY_CLIENT_PROGRAM, {"session", "session", "wait", "session", "session", "wait", "session", "close"},
               {"SIMWIN_SERVER=off", "SIMWIN_MACHINE=" + file});
  const std::string notReady = "session " + std::to_string(KESTREL_E_NOT_READY);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(client.line(), notReady) << client.err();
  EXPECT_EQ(client.line(), "waiting");
  std::ofstream(file) << "{\"devices\": [{\"type\": \"kestrel\"}]}";
  client.send("go");
  for (int i = 0; i < 2; ++i) EXPECT_EQ(client.line(), notReady) << client.err();
  EXPECT_EQ(client.line(), "waiting");
  std::ofstream(file) << simwin::formatMachineJson(simwin::defaultMachine());
  client.send("go");
  EXPECT_EQ(client.line(), "session 0") << client.err();
  EXPECT_EQ(client.line(), "close");
  EXPECT_EQ(client.wait(), 0);
  const std::string err = client.err();
  EXPECT_EQ(occurrences(err, "machine file '" + file + "': cannot be opened"), 1u) << err;
  EXPECT_EQ(occurrences(err, "machine file '" + file + "': devices[0]"), 1u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
}

TEST(MachineSetUp, AServerThatNeverAnswersIsExplainedWhereItsWaitIsFelt) {
  // A server stopped (in a debugger, say) takes connections and never greets: the library's load
  // waits for the greeting's time, and says why there; the session then fails with the cause.
  TempFolder folder;
  Server server(folder.file("machine.sock"));
  ASSERT_TRUE(server.ready()) << server.err();
  ASSERT_EQ(kill(server.pid(), SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { kill(pid, SIGCONT); }  // on every path, so that the server can be stopped
  } resume{server.pid()};
  Child client(LIBRARY_CLIENT_PROGRAM, {"wait", "session", "wait", "session", "close"},
               {"SIMWIN_SERVER=" + server.socket(), "SIMWIN_MACHINE"});
  EXPECT_EQ(client.line(40), "waiting");
  const std::string silent = "simwin: SIMWIN_SERVER=" + server.socket() + ": the machine server on " + server.socket() +
                             " did not answer within 10 s; ";
  EXPECT_EQ(client.err(), silent + "the calls that need the machine try again\n");
  client.send("go");
  EXPECT_EQ(client.line(40), "session " + std::to_string(KESTREL_E_NOT_READY));
  EXPECT_EQ(client.line(), "waiting");
  ASSERT_EQ(kill(server.pid(), SIGCONT), 0);
  client.send("go");
  EXPECT_EQ(client.line(), "session 0") << client.err();
  EXPECT_EQ(client.line(), "close");
  EXPECT_EQ(client.wait(), 0);
  EXPECT_EQ(client.err(), silent + "the calls that need the machine try again\n" + silent +
                              "the calls that need the machine fail until that is mended\n");
}

TEST(MachineSetUp, KestrelctlShowsSimwinsCauseAboveItsOwnLine) {
  TempFolder folder;
  const std::string socket = folder.file("machine.sock");
  {
    Server dead(socket);
    ASSERT_TRUE(dead.ready()) << dead.err();
    dead.stop(SIGKILL);
  }
  const std::vector<std::string> environment{"SIMWIN_SERVER=" + socket, "SIMWIN_MACHINE"};
  for (bool json : {false, true}) {
    std::vector<std::string> args{"list"};
    if (json) args.push_back("--json");
    simwin_test::Outcome listed = simwin_test::run(KESTRELCTL_PROGRAM, args, environment);
    EXPECT_EQ(listed.exitStatus, 1);
    // simwin's cause first, then kestrelctl's line, whose hint sends the user to it as well as
    // to a device that has not started (the driver's answer of the same code).
    const std::string said = "simwin: SIMWIN_SERVER=" + socket + ": no machine server on " + socket;
    EXPECT_EQ(listed.err.rfind(said, 0), 0u) << listed.err;
    EXPECT_NE(listed.err.find("\nkestrelctl: open session: -52010 KESTREL_E_NOT_READY (the device is not ready); try: "
                              "wait until the device has started, then retry; if simwin said above that the machine "
                              "cannot be set up, mend SIMWIN_SERVER or SIMWIN_MACHINE first\n"),
              std::string::npos)
        << listed.err;
    EXPECT_EQ(std::count(listed.err.begin(), listed.err.end(), '\n'), 2) << listed.err;
  }
  // A run that needs no machine says nothing of it.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"--help"}, {"list", "--no-such"}}) {
    simwin_test::Outcome run = simwin_test::run(KESTRELCTL_PROGRAM, args, environment);
    EXPECT_NE(run.exitStatus, 1) << args.back();
    EXPECT_EQ(run.err.find("simwin:"), std::string::npos) << args.back() << ": " << run.err;
  }
}

}  // namespace
