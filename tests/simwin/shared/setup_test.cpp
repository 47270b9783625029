// A machine that cannot be set up never ends the process: the library's session fails with a
// platform code (KESTREL_E_NOT_READY), simwin says why once on standard error naming the variable
// and the file or socket, and the next call after the mend works. From the C program on the
// library's exports.
#include <signal.h>

#include <algorithm>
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
  const std::string socket = folder.file("machine.sock");
  const std::string bad = folder.file("bad.json");
  const std::string missing = folder.file("missing.json");
  std::unique_ptr<Server> server;
  struct Case {
    const char* what;
    std::vector<std::string> environment;
    std::function<void()> breakIt;
    std::function<void()> mend;
    std::string said;  // on standard error, once
  };
  const std::string good = simwin::formatMachineJson(simwin::defaultMachine());
  const std::vector<Case> cases = {
      {"a dead server", {"SIMWIN_SERVER=" + socket, "SIMWIN_MACHINE"},
       [&] {
         // Killed, it leaves its socket behind: connecting is refused.
         Server dead(socket);
         ASSERT_TRUE(dead.ready()) << dead.err();
         dead.stop(SIGKILL);
       },
       [&] {
         server.reset(new Server(socket));
         ASSERT_TRUE(server->ready()) << server->err();
       },
       "simwin: SIMWIN_SERVER=" + socket + ": no machine server on " + socket},
      {"a bad machine description", {"SIMWIN_SERVER=off", "SIMWIN_MACHINE=" + bad},
       [&] { std::ofstream(bad) << "{\"devices\": [{\"type\": \"kestrel\", \"device\": 40}]}"; },
       [&] { std::ofstream(bad) << good; }, "simwin: SIMWIN_MACHINE: machine file '" + bad + "': devices[0]"},
      {"a missing machine description", {"SIMWIN_SERVER=off", "SIMWIN_MACHINE=" + missing}, [&] { std::remove(missing.c_str()); },
       [&] { std::ofstream(missing) << good; }, "simwin: SIMWIN_MACHINE: machine file '" + missing + "'"},
  };
  for (const Case& c : cases) {
    c.breakIt();
    Child client(LIBRARY_CLIENT_PROGRAM, {"session", "session", "wait", "session", "list", "close"}, c.environment);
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

}  // namespace
