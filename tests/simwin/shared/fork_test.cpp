// fork on the shared machine: a program in C on the library's exports forks after it has used the
// library, and the child exits, or uses the library as a new process would, also while another
// thread of the parent has a request pending in the server. Nothing hangs, the child never speaks
// on its parent's connection, and the parent's session and device go on working.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "simwin/machine.h"
#include "tests/simwin/shared/processes.h"

namespace {

using simwin_test::Child;
using simwin_test::Server;
using simwin_test::TempFolder;

// ThreadSanitizer refuses a fork of a process with threads unless told.
std::string tsanAllowingFork() {
  std::string tsan = "die_after_fork=0";
  if (const char* given = std::getenv("TSAN_OPTIONS")) tsan = std::string(given) + ":" + tsan;
  return "TSAN_OPTIONS=" + tsan;
}

std::vector<std::string> on(const Server& server) {
  // The child starts a thread (its connection's receiver) after the fork of a process with
  // threads.
  return {"SIMWIN_SERVER=" + server.socket(), "SIMWIN_MACHINE", tsanAllowingFork()};
}

Child program(const Server& server, const std::vector<std::string>& steps) {
  return Child(LIBRARY_CLIENT_PROGRAM, steps, on(server));
}

// ThreadSanitizer does not follow threads started in the child of a fork of a process with
// threads (it may take a new thread for one of the parent's and stop the child): the children
// that use the library are left to the other builds there.
#if defined(__SANITIZE_THREAD__)
#define SKIP_UNDER_THREAD_SANITIZER() GTEST_SKIP() << "a child that starts threads after a fork"
#else
#define SKIP_UNDER_THREAD_SANITIZER() (void)0
#endif

TEST(Fork, AChildThatOnlyExitsLeavesItsParentsConnectionAlone) {
  TempFolder folder;
  Server server(folder.file("machine.sock"));
  ASSERT_TRUE(server.ready()) << server.err();
  // The second child closes the parent's device and session before it exits, as a library's
  // teardown at exit does: that is the child's own business, never the parent's file.
  Child c = program(server, {"session", "open", "set:parent", "fork", "fork:close", "get", "close"});
  for (const char* expected : {"session 0", "open 0", "set 0", "fork 0", "child: close", "fork 0", "get 0 parent", "close"}) {
    EXPECT_EQ(c.line(), expected) << c.err();
  }
  EXPECT_EQ(c.wait(), 0) << c.err();
  EXPECT_EQ(c.err(), "") << "closing what the parent opened is said nowhere";
}

TEST(Fork, AChildUsesTheLibraryAsANewProcessOfTheMachine) {
  SKIP_UNDER_THREAD_SANITIZER();
  TempFolder folder;
  Server server(folder.file("machine.sock"));
  ASSERT_TRUE(server.ready()) << server.err();
  Child c = program(server, {"session", "open", "set:parent", "fork:get,session,list,open,set:child,get,close", "get",
                             "close"});
  for (const char* expected : {"session 0", "open 0", "set 0"}) EXPECT_EQ(c.line(), expected) << c.err();
  // The parent's device is not the child's: a clear failure, at once.
  const std::string parents = c.line();
  EXPECT_EQ(parents.rfind("child: get -", 0), 0u) << parents;
  // Its own session sees the machine, and what it sets the parent reads.
  for (const char* expected : {"child: session 0", "child: list 0 3", "child: open 0", "child: set 0", "child: get 0 child",
                               "child: close", "fork 0", "get 0 child", "close"}) {
    EXPECT_EQ(c.line(), expected) << c.err();
  }
  EXPECT_EQ(c.wait(), 0) << c.err();
  const std::string err = c.err();
  // The child's library starts afresh, as a process that has just loaded it: the parent's
  // session is not one of its own, and the parent's handles are never used there.
  EXPECT_EQ(parents.rfind("child: get -388830", 0), 0u) << parents;
  EXPECT_EQ(err.find("used a handle of the process it was forked from"), std::string::npos) << err;
}

TEST(Fork, WhileARequestOfAnotherThreadIsPendingInTheServer) {
  SKIP_UNDER_THREAD_SANITIZER();
  TempFolder folder;
  simwin::MachineSpec machine = simwin::defaultMachine();
  for (auto& node : machine.nodes) {
    if (node.kind == simwin::NodeKind::kestrel) node.requestLatencyUs = 150000;
  }
  const std::string description = folder.file("slow.json");
  std::ofstream(description) << simwin::formatMachineJson(machine);
  Server server(folder.file("machine.sock"), {"--machine", description});
  ASSERT_TRUE(server.ready()) << server.err();
  // The parent's reading thread holds the library's lock and waits for the server when the main
  // thread forks; the child, which has no such thread, opens a session of its own all the same.
  constexpr int kRounds = 6;
  std::vector<std::string> steps{"session", "open"};
  for (int i = 0; i < kRounds; ++i) {
    for (const char* s : {"slow", "fork:session,list,open,get,close", "slowdone"}) steps.push_back(s);
  }
  steps.push_back("get");
  steps.push_back("close");
  Child c = program(server, steps);
  EXPECT_EQ(c.line(), "session 0") << c.err();
  EXPECT_EQ(c.line(), "open 0");
  for (int i = 0; i < kRounds; ++i) {
    for (const char* expected : {"slow started", "child: session 0", "child: list 0 3", "child: open 0"}) {
      EXPECT_EQ(c.line(), expected) << "round " << i << "\n" << c.err();
    }
    EXPECT_EQ(c.line().rfind("child: get 0 ", 0), 0u) << "round " << i;
    for (const char* expected : {"child: close", "fork 0"}) EXPECT_EQ(c.line(), expected) << "round " << i;
    EXPECT_EQ(c.line().rfind("slowdone 0", 0), 0u) << "round " << i << ": the parent's request";
  }
  EXPECT_EQ(c.line().rfind("get 0 ", 0), 0u);
  EXPECT_EQ(c.line(), "close");
  EXPECT_EQ(c.wait(60), 0) << c.err();
}

// The child's fork handler replaces simwin's process-wide parts, some made at their first use (the
// machine at the first session). A fork while another thread is making one must not leave the
// child waiting for ever, inside fork itself, for a thread it does not have: even a child that
// only exits, as one that only execs a tool. Each round is a new process, its fork at another
// moment of the other thread's first session.
TEST(Fork, WhileAnotherThreadMakesTheProcesssFirstSession) {
#if defined(__SANITIZE_THREAD__)
  // The child's handler allocates, and ThreadSanitizer's allocator may be held by the thread the
  // child lost (it does not make its allocator safe across a fork of a process with threads).
  GTEST_SKIP() << "a fork while another thread allocates";
#endif
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(12);
  uint64_t random = 88172645463325252ull;
  int rounds = 0;
  for (; rounds < 2000 && std::chrono::steady_clock::now() < deadline; ++rounds) {
    random ^= random << 13;
    random ^= random >> 7;
    random ^= random << 17;
    const std::string delay = std::to_string(random % 150000);  // ns after the thread set off
    Child c(LIBRARY_CLIENT_PROGRAM, {"firstfork:" + delay}, {"SIMWIN_SERVER=off", "SIMWIN_MACHINE", tsanAllowingFork()});
    ASSERT_EQ(c.line(20), "firstfork 0") << "round " << rounds << ", fork " << delay << " ns in\n" << c.err();
    ASSERT_EQ(c.wait(), 0);
  }
  EXPECT_GT(rounds, 50);
}

}  // namespace
