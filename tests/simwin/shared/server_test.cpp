// The machine server as a process: how it starts, refuses, survives bad clients and stops.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "codegen/kestrelProtocol.h"
#include "simwin/protocol/messages.h"
#include "simwin/protocol/socket.h"
#include "simwin/server.h"
#include "tests/simwin/shared/processes.h"
#include "tests/simwin/shared/rawClient.h"

namespace {

using simwin_test::Outcome;
using simwin_test::Server;
using simwin_test::TempFolder;
using simwin_test::simwinCommand;
namespace wire = simwin::wire;

// lstat does not follow links, so even a link that leads nowhere counts as existing.
bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

using simwin_test::RawClient;

// Follows one server through its whole life: it listens, answers a separate status process, obeys
// a separate stop process and exits with 0.
TEST(MachineServer, ServesUntilStoppedAndRemovesItsSocket) {
  TempFolder folder;
  const std::string socket = folder.file("machine.sock");
  Server server(socket);
  ASSERT_TRUE(server.ready()) << server.err();
  struct stat st;
  ASSERT_EQ(lstat(socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask keeps the bits of group and others: 0600 gives 0, while 0755 would leave 055.
  EXPECT_EQ(st.st_mode & 077, 0u) << "the socket is the user's only";

  const Outcome status = simwinCommand({"status", "--socket", socket});
  EXPECT_EQ(status.exitStatus, 0) << status.err;
  // The two names are one PCI address: bus 0, device 2, function 0 gives 2 * 8 + 0 = 0x10.
  EXPECT_NE(status.out.find("0x0010  00:02.0  present"), std::string::npos) << status.out;

  const Outcome stop = simwinCommand({"stop", "--socket", socket});
  EXPECT_EQ(stop.exitStatus, 0) << stop.err;
  // Waiting for the exit comes before the check for the file, since the stop command may return
  // while the server is still shutting down.
  EXPECT_EQ(server.wait(), 0) << server.err();
  EXPECT_FALSE(exists(socket));
}

TEST(MachineServer, DetachReturnsOnceTheSocketListens) {
  TempFolder folder;
  const std::string socket = folder.file("machine.sock");
  // run reads until both output pipes end, so a detached server that kept them open would hold
  // this call up to its 30 second limit.
  const Outcome serve = simwin_test::run(SIMWIN_PROGRAM, {"serve", "--detach", "--socket", socket}, {"SIMWIN_SERVER"}, 30);
  const std::size_t at = serve.out.find("(pid ");
  // "(pid " is five characters long, and atoi stops at the first character that is not a digit, so
  // "(pid 1234)" gives 1234.
  const pid_t pid = at == std::string::npos ? 0 : static_cast<pid_t>(std::atoi(serve.out.c_str() + at + 5));
  // The detached server is no child of this test and no Server object owns it, so this guard ends
  // it when an assertion returns early.
  struct Stop {
    pid_t pid;
    ~Stop() {
      if (pid > 0) kill(pid, SIGKILL);  // only if the test failed before its own stop
    }
  } guard{pid};
  ASSERT_EQ(serve.exitStatus, 0) << serve.err;
  ASSERT_GT(pid, 0) << serve.out;
  EXPECT_NE(serve.out.find("machine server on " + socket), std::string::npos) << serve.out;
  EXPECT_EQ(simwinCommand({"status", "--socket", socket}).exitStatus, 0) << "listening when serve returned";
  EXPECT_EQ(simwinCommand({"stop", "--socket", socket}).exitStatus, 0);
  // Nobody here is its parent: gone, or a zombie until whoever adopted it reaps it.
  auto running = [pid] {
    // The third field of this file is the process state, so two words are skipped first. When the
    // process is gone the file cannot be opened, the reads fail and the result is false.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string skip, state;
    return stat >> skip >> skip >> state && state != "Z";
  };
  // 2000 rounds of 5 ms give the server about 10 seconds to go.
  for (int i = 0; i < 2000 && running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(running()) << "the detached server stopped";
  // Disarms the guard: the process has ended, and its number may be given to another one.
  guard.pid = 0;
  EXPECT_FALSE(exists(socket));

  // A detached serve that cannot start says why and fails.
  const Outcome refused = simwin_test::run(SIMWIN_PROGRAM, {"serve", "--detach", "--machine", folder.file("none.json"),
                                                            "--socket", socket}, {"SIMWIN_SERVER"}, 30);
  // The machine file was not created in the folder, and the failure has to reach the caller's exit
  // status although the server would run detached.
  EXPECT_NE(refused.exitStatus, 0);
}

// The default socket's folder is never one a user can make in a folder every user writes (as
// /tmp/simwin-<uid> was): another user could make it first and keep the server from starting.
TEST(SocketPaths, TheDefaultIsInXdgRuntimeDirWhenThatIsPrivateElseInTheHomeFolder) {
  struct Restore {
    const char* name;
    std::string value;
    bool set;
    explicit Restore(const char* n) : name(n), set(std::getenv(n) != nullptr) {
      if (set) value = std::getenv(n);
    }
    ~Restore() {
      if (set) {
        setenv(name, value.c_str(), 1);
      } else {
        unsetenv(name);
      }
    }
  } xdg("XDG_RUNTIME_DIR"), home("HOME");
  TempFolder mine;
  TempFolder open;
  TempFolder homeFolder;
  ASSERT_EQ(chmod(open.path().c_str(), 0755), 0);
  const std::string fallback = homeFolder.path() + "/.simwin/machine.sock";
  setenv("HOME", homeFolder.path().c_str(), 1);
  setenv("XDG_RUNTIME_DIR", mine.path().c_str(), 1);
  EXPECT_EQ(simwin::sock::defaultSocketPath(), mine.path() + "/simwin/machine.sock");
  setenv("XDG_RUNTIME_DIR", open.path().c_str(), 1);
  EXPECT_EQ(simwin::sock::defaultSocketPath(), fallback) << "a folder others can enter is not used";
  setenv("XDG_RUNTIME_DIR", "relative/folder", 1);
  EXPECT_EQ(simwin::sock::defaultSocketPath(), fallback);
  unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(simwin::sock::defaultSocketPath(), fallback);
  setenv("HOME", "relative/home", 1);
  EXPECT_EQ(simwin::sock::defaultSocketPath(), "") << "no default rather than one in a shared folder";
  if (geteuid() == 0) {
    // A home folder of another user's is not used either.
    const passwd* nobody = getpwnam("nobody");
    if (nobody != nullptr) {
      ASSERT_EQ(chown(homeFolder.path().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
      setenv("HOME", homeFolder.path().c_str(), 1);
      EXPECT_EQ(simwin::sock::defaultSocketPath(), "");
      ASSERT_EQ(chown(homeFolder.path().c_str(), 0, 0), 0);
    }
  }
  unsetenv("HOME");
  EXPECT_EQ(simwin::sock::defaultSocketPath().rfind("/tmp/", 0), std::string::npos) << simwin::sock::defaultSocketPath();

  // With neither, serve on the default socket in the home folder, and every command finds it.
  setenv("HOME", homeFolder.path().c_str(), 1);
  {
    const std::vector<std::string> environment{"XDG_RUNTIME_DIR", "HOME=" + homeFolder.path(), "SIMWIN_SERVER"};
    const Outcome serve = simwin_test::run(SIMWIN_PROGRAM, {"serve", "--detach"}, environment, 30);
    ASSERT_EQ(serve.exitStatus, 0) << serve.err;
    EXPECT_NE(serve.out.find("machine server on " + fallback), std::string::npos) << serve.out;
    EXPECT_EQ(simwin_test::run(SIMWIN_PROGRAM, {"status"}, environment).exitStatus, 0);
    EXPECT_EQ(simwin_test::run(SIMWIN_PROGRAM, {"stop"}, environment).exitStatus, 0);
    struct stat st;
    ASSERT_EQ(stat((homeFolder.path() + "/.simwin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The server is gone once its socket is (stop answers first).
    for (int i = 0; i < 2000 && access(fallback.c_str(), F_OK) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_NE(access(fallback.c_str(), F_OK), 0);
  }
  // The folder is made private when missing, and checked when it is not.
  const std::string made = mine.file("made/machine.sock");
  EXPECT_EQ(simwin::sock::privateFolderOf(made, true), mine.file("made"));
  struct stat st;
  ASSERT_EQ(stat(mine.file("made").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_THROW(simwin::sock::privateFolderOf(open.file("machine.sock"), true), simwin::sock::SocketError);
}

TEST(MachineServer, SigtermAndSigintStopItCleanly) {
  // Each signal gets its own folder and server, since the first server is gone after its stop.
  for (int sig : {SIGTERM, SIGINT}) {
    TempFolder folder;
    const std::string socket = folder.file("machine.sock");
    Server server(socket);
    ASSERT_TRUE(server.ready()) << server.err();
    // A connected client does not keep it from stopping.
    simwin::ServerControl client(socket, "waiting client");
    // stop gives -1 for a process that died of the signal, so 0 proves that the server handled it
    // and exited by itself.
    EXPECT_EQ(server.stop(sig), 0) << strsignal(sig) << ": " << server.err();
    EXPECT_FALSE(exists(socket)) << strsignal(sig);
    // The error file stays readable after the exit; the Server destructor removes it later.
    EXPECT_NE(server.err().find("stopping"), std::string::npos) << server.err();
  }
}

TEST(MachineServer, ASecondServeOnALiveSocketIsRefused) {
  TempFolder folder;
  const std::string socket = folder.file("machine.sock");
  Server first(socket);
  ASSERT_TRUE(first.ready()) << first.err();
  // Started with run and not as a Server, because it should end by itself and its error text and
  // exit status are what matters.
  const Outcome second = simwin_test::run(SIMWIN_PROGRAM, {"serve", "--socket", socket}, {"SIMWIN_SERVER"}, 30);
  EXPECT_NE(second.exitStatus, 0);
  // This server is not detached, so the id that fork gave the test is the one the message must
  // name.
  EXPECT_NE(second.err.find("already running on " + socket + " (pid " + std::to_string(first.pid()) + ")"),
            std::string::npos)
      << second.err;
  EXPECT_EQ(simwinCommand({"status", "--socket", socket}).exitStatus, 0) << "the first server goes on";
}

TEST(MachineServer, AStaleSocketOfADeadServerIsReplaced) {
  TempFolder folder;
  const std::string socket = folder.file("machine.sock");
  {
    // The inner scope matters: both servers use the same error file name, and the destructor of
    // this one must delete its file before the next server creates it anew.
    Server dead(socket);
    ASSERT_TRUE(dead.ready()) << dead.err();
    // SIGKILL cannot be caught, so the server has no chance to remove its socket; -1 stands for
    // the death by signal.
    EXPECT_EQ(dead.stop(SIGKILL), -1);
  }
  ASSERT_TRUE(exists(socket)) << "a killed server leaves its socket file";
  // The file is there but nobody listens behind it, so the command has to fail and not hang.
  EXPECT_NE(simwinCommand({"status", "--socket", socket}).exitStatus, 0);

  Server next(socket);
  ASSERT_TRUE(next.ready()) << next.err();
  EXPECT_NE(next.err().find("replaced the stale socket " + socket), std::string::npos) << next.err();
  EXPECT_EQ(simwinCommand({"status", "--socket", socket}).exitStatus, 0);
}

TEST(MachineServer, RefusesAFolderOthersCanEnter) {
  TempFolder folder;
  struct Case {
    const char* what;
    std::string socket;
    const char* message;
  };
  const std::string open = folder.file("open");
  ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
  // The mode given to mkdir is reduced by the umask, while chmod sets exactly the 0755 that the
  // message quotes.
  ASSERT_EQ(chmod(open.c_str(), 0755), 0);
  const std::string link = folder.file("link");
  // The link leads to the private folder itself, so the link is the one thing left to object to.
  ASSERT_EQ(symlink(folder.path().c_str(), link.c_str()), 0);
  const std::string notFolder = folder.file("file");
  // creat returns an open descriptor. If it fails, close(-1) fails as well, so this one assertion
  // covers both steps.
  ASSERT_EQ(close(creat(notFolder.c_str(), 0600)), 0);
  // The last name has 120 characters, more than the 108 bytes a Linux socket address has for the
  // whole path.
  const std::vector<Case> cases = {
      {"mode 0755", open + "/machine.sock", "can be entered by other users (mode 0755, needs 0700)"},
      {"a symbolic link", link + "/machine.sock", "is a symbolic link"},
      {"not a folder", notFolder + "/machine.sock", "is not a folder"},
      {"too long", folder.file(std::string(120, 's')), "too long"},
  };
  for (const Case& c : cases) {
    // Should the server start after all, run kills it after 30 seconds, and exitStatus would be -1
    // instead of 1.
    const Outcome serve = simwin_test::run(SIMWIN_PROGRAM, {"serve", "--socket", c.socket}, {"SIMWIN_SERVER"}, 30);
    EXPECT_EQ(serve.exitStatus, 1) << c.what;
    EXPECT_NE(serve.err.find(c.message), std::string::npos) << c.what << ": " << serve.err;
    EXPECT_FALSE(exists(c.socket)) << c.what;
  }
}

TEST(MachineServer, RefusesAPeerOfAnotherUser) {
  // Changing to another user's id needs root, so the test is skipped elsewhere.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user (nobody)";
  const passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
  TempFolder folder;
  const std::string socket = folder.file("machine.sock");
  Server server(socket);
  ASSERT_TRUE(server.ready()) << server.err();
  // The folder keeps nobody out, which is the first lock. To reach the second (the peer check),
  // the folder and the socket are opened to everyone once the server has checked them.
  ASSERT_EQ(chmod(folder.path().c_str(), 0711), 0);
  // Connecting needs write permission on the socket file and search permission on its folder,
  // which 0711 gives to others.
  ASSERT_EQ(chmod(socket.c_str(), 0777), 0);
  int answer[2];
  ASSERT_EQ(pipe(answer), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(answer[0]);
    // Stays as the answer when the change of user fails, so the failure text names the step.
    std::string reply = "setup failed";
    // The group goes first: once the process has given up root it may no longer change its group.
    if (setgid(nobody->pw_gid) == 0 && setuid(nobody->pw_uid) == 0) {
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        reply = std::string("connect: ") + std::strerror(errno);
      } else {
        // No hello is sent before reading, so the refusal has to rest on the connecting process
        // alone and not on a message from it.
        simwin::sock::FrameSource source(fd);
        std::string body;
        wire::Refused refused;
        reply = source.next(body) && wire::decode(body, refused) ? refused.reason : "no refusal";
      }
    }
    // A failed expectation in the forked copy would not count in the test process, so the text
    // goes back through the pipe and is checked there.
    ssize_t ignored = write(answer[1], reply.data(), reply.size());
    (void)ignored;
    // Without this exit the copy would run on through the test and its destructors, stopping the
    // server and deleting the folder.
    _exit(0);
  }
  // The read loop below ends when no write end is left open, so the parent has to give up its own.
  close(answer[1]);
  std::string reply;
  char buffer[512];
  ssize_t got;
  while ((got = read(answer[0], buffer, sizeof buffer)) > 0) reply.append(buffer, static_cast<std::size_t>(got));
  close(answer[0]);
  waitpid(child, nullptr, 0);
  EXPECT_NE(reply.find("does not serve processes of user " + std::to_string(nobody->pw_uid)), std::string::npos)
      << reply;
  EXPECT_NE(server.err().find("refused a process of user " + std::to_string(nobody->pw_uid)), std::string::npos)
      << server.err();
  // The refusal must not disturb the server, which still answers its own user.
  EXPECT_EQ(simwinCommand({"status", "--socket", socket}).exitStatus, 0);
}

TEST(MachineServer, ABadClientIsClosedAndTheOthersGoOn) {
  TempFolder folder;
  const std::string socket = folder.file("machine.sock");
  Server server(socket);
  ASSERT_TRUE(server.ready()) << server.err();
  // Connected before the bad clients and kept through all cases, so it shows that their failures
  // stay with their own connections.
  simwin::ServerControl bystander(socket, "bystander");

  // Writes the length as four bytes, lowest first: 100 becomes 64 00 00 00 in hexadecimal.
  // Building it by hand allows lengths that do not match the body.
  auto header = [](uint32_t size) {
    std::string h;
    for (int i = 0; i < 4; ++i) h.push_back(static_cast<char>((size >> (8 * i)) & 0xFF));
    return h;
  };
  // A valid request that the cases below cut short or extend. Had the server acted on a damaged
  // copy, device 0x0010 would be missing in the final check.
  wire::Unplug unplug;
  unplug.device = "0x0010";
  const std::string unplugBody = wire::encode(unplug);
  // An output larger than any request carries: the server would have to hold it for the driver.
  wire::Io hugeOutput;
  // The largest 32-bit value, 4294967295, which the server has to repeat in its log.
  hugeOutput.outputSize = 0xFFFFFFFFu;
  wire::Io oversizedOutput;
  // One byte above the limit tests the boundary itself: the expected text 16777217 is 16 MiB plus
  // 1.
  oversizedOutput.outputSize = wire::kMaxBufferSize + 1;
  struct Case {
    const char* what;
    bool greet;
    std::string bytes;
    const char* logged;  // what the server says about it
  };
  const std::vector<Case> cases = {
      {"an oversized frame", true, header(wire::kMaxFrameSize + 1), "larger than the limit"},
      {"an empty frame", true, header(0), "empty frame"},
      {"an unknown message type", true, wire::frame(std::string(1, char(0xEE))), "malformed unknown message"},
      {"a message cut inside its fields", true, wire::frame(unplugBody.substr(0, unplugBody.size() - 2)),
       "malformed unplug message"},
      {"trailing bytes after the fields", true, wire::frame(unplugBody + "!!"), "malformed unplug message"},
      {"a truncated frame at the end of the stream", true, header(100) + "only a few bytes", "truncated"},
      {"a message only the server sends", true, wire::frame(wire::encode(wire::Welcome())), "which a client never sends"},
      {"an io asking for 4 GiB of output", true, wire::frame(wire::encode(hugeOutput)), "4294967295 bytes of output"},
      {"an io asking for a byte more output than a request carries", true, wire::frame(wire::encode(oversizedOutput)),
       "16777217 bytes of output"},
      {"no hello first", false, wire::frame(wire::encode(wire::Status())), "does not speak the machine protocol"},
  };
  for (const Case& c : cases) {
    RawClient bad(socket);
    // The case without a greeting leaves out hello, so its status request is the first message the
    // server gets.
    if (c.greet) {
      bad.hello();
      wire::Welcome welcome;
      // A decoded Welcome proves that the greeting was accepted, so the later close is due to the
      // bad bytes.
      ASSERT_TRUE(wire::decode(bad.next(), welcome)) << c.what;
    }
    bad.send(c.bytes);
    // The header promises 100 bytes and 16 follow, so the server would wait for the rest. Closing
    // the sending side ends the stream there, and the answer can still be read.
    if (std::string(c.what).find("truncated") != std::string::npos) shutdown(bad.fd.get(), SHUT_WR);
    EXPECT_TRUE(bad.closedByServer()) << c.what;
    // The others go on.
    EXPECT_NO_THROW(bystander.status()) << c.what;
    // The bystander tests an existing connection, this command a new one.
    EXPECT_EQ(simwinCommand({"status", "--socket", socket}).exitStatus, 0) << c.what;
  }
  // Read once after the last case, because the file gathers what the server says over its whole
  // life.
  const std::string said = server.err();
  for (const Case& c : cases) EXPECT_NE(said.find(c.logged), std::string::npos) << c.what << ": " << said;
  // Nothing of the bad messages took effect.
  for (const auto& d : bystander.status().devices) EXPECT_TRUE(d.present) << d.instanceId;
}

// A client that stops sending while the driver still answers it: the server ends its session
// (reader, worker and writer) every time, whichever of the last answer and the session's end comes
// first. They meet at a different moment each round, so the test runs many rounds.
TEST(MachineServer, ASessionEndsWhileTheDriverIsAnsweringIt) {
  TempFolder folder;
  const std::string socket = folder.file("machine.sock");
  Server server(socket);
  ASSERT_TRUE(server.ready()) << server.err();
  simwin::ServerControl control(socket, "test");
  const std::string path = control.status().devices.at(0).interfacePath;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int rounds = 0;
  for (; rounds < 1500 && std::chrono::steady_clock::now() < deadline; ++rounds) {
    RawClient c(socket);
    c.hello(wire::kProtocolVersion, wire::Role::machine);
    simwin::sock::FrameSource source(c.fd.get());
    std::string body;
    wire::Welcome welcome;
    ASSERT_TRUE(source.next(body) && wire::decode(body, welcome));
    wire::Open open;
    open.call = 1;
    open.path = path;
    c.send(wire::frame(wire::encode(open)));
    wire::OpenReply opened;
    ASSERT_TRUE(source.next(body) && wire::decode(body, opened) && opened.error == 0) << "round " << rounds;
    // Requests the driver refuses at once (an input too short): their answers leave from the
    // device's queue, another thread than the session's reader.
    std::string these;
    for (int i = 0; i < 64; ++i) {
      wire::Io io;
      io.call = static_cast<uint64_t>(i + 2);
      io.file = opened.file;
      io.code = KESTREL_IOCTL_GET_ATTRIBUTE;
      io.input.assign(16, 0);
      io.outputSize = 8;
      these += wire::frame(wire::encode(io));
    }
    c.send(these);
    shutdown(c.fd.get(), SHUT_WR);  // the client is done; it still reads
    // The server closes the connection once the session has ended.
    bool ended = false;
    for (;;) {
      pollfd p{c.fd.get(), POLLIN, 0};
      if (poll(&p, 1, 10000) != 1) break;
      char buffer[65536];
      const ssize_t got = recv(c.fd.get(), buffer, sizeof buffer, 0);
      if (got <= 0) {
        ended = true;
        break;
      }
    }
    ASSERT_TRUE(ended) << "round " << rounds << ": the session did not end within 10 s";
  }
  EXPECT_GT(rounds, 50);
  // Every session is gone from the server, and it still stops at SIGTERM.
  auto clients = [&control] { return control.status().clients.size(); };
  for (int i = 0; i < 500 && clients() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(clients(), 1u) << "only this control connection";
  EXPECT_EQ(server.stop(SIGTERM), 0) << server.err();
}

TEST(MachineServer, ASpeakerOfAnotherVersionIsRefused) {
  TempFolder folder;
  const std::string socket = folder.file("machine.sock");
  Server server(socket);
  ASSERT_TRUE(server.ready()) << server.err();
  RawClient old(socket);
  // One above the current version, so the test still sends a foreign version when the constant
  // grows.
  old.hello(wire::kProtocolVersion + 1);
  wire::Refused refused;
  // The refusal has to arrive as a readable message before the connection closes, so that the
  // client can say why.
  ASSERT_TRUE(wire::decode(old.next(), refused));
  // The server names the version that the client spoke, not just its own.
  EXPECT_NE(refused.reason.find("version " + std::to_string(wire::kProtocolVersion + 1)), std::string::npos)
      << refused.reason;
  EXPECT_TRUE(old.closedByServer());
}

TEST(SimwinCommand, SaysWhatIsWrongAndExitsNonZero) {
  TempFolder folder;
  const std::string socket = folder.file("machine.sock");
  // Nothing listens on this path, so it stands for a server that is not running.
  const std::string none = folder.file("nobody-here.sock");
  Server server(socket);
  ASSERT_TRUE(server.ready()) << server.err();
  struct Case {
    std::vector<std::string> args;
    // The cases expect 2 when the subcommand or its DEVICE is missing, and 1 for the rest,
    // including fail with neither CALL nor --clear.
    int exit;
    std::string message;
  };
  // 7f:1f.7 turns into 0x7fff as 0x7f * 256 + 0x1f * 8 + 7. The doubled backslashes are C++
  // escapes, so the program gets ROOT\NOSUCH\0.
  const std::vector<Case> cases = {
      {{"unplug", "0x0011", "--socket", socket}, 1, "no kestrel device 0x0011 in the machine (it has 0x0100, 0x0010, 0x8011)"},
      {{"plug", "7f:1f.7", "--socket", socket}, 1, "no kestrel device 0x7fff"},
      {{"unplug", "0300", "--socket", socket}, 1, "malformed device '0300'"},
      {{"unplug", "ROOT\\NOSUCH\\0", "--socket", socket}, 1, "no kestrel device \"ROOT\\NOSUCH\\0\""},
      {{"log", "0x0011", "--socket", socket}, 1, "no kestrel device 0x0011"},
      {{"fail", "DeviceIoControll", "--socket", socket}, 1, "no Win32 call named \"DeviceIoControll\""},
      {{"fail", "EnterCriticalSection", "--socket", socket}, 1, "EnterCriticalSection cannot fail"},
      {{"fail", "CreateFileA", "--error", "ERROR_BOGUS", "--socket", socket}, 1, "malformed error 'ERROR_BOGUS'"},
      {{"fail", "--socket", socket}, 1, "give either CALL or --clear"},
      {{"status", "--socket", none}, 1, "no machine server on " + none},
      {{"unplug", "0x0010", "--socket", none}, 1, "no machine server on"},
      {{"stop", "--socket", none}, 1, "no machine server on"},
      {{"frobnicate"}, 2, "A subcommand is required"},
      {{"unplug"}, 2, "DEVICE"},
  };
  for (const Case& c : cases) {
    // simwinCommand unsets SIMWIN_SERVER, so a value from the tester's shell cannot pick a
    // different server.
    const Outcome o = simwinCommand(c.args);
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    EXPECT_EQ(o.exitStatus, c.exit) << line << "\n" << o.err;
    EXPECT_NE(o.err.find(c.message), std::string::npos) << line << "\n" << o.err;
  }
  // SIMWIN_SERVER chooses the socket when --socket is not given.
  const Outcome byEnvironment = simwinCommand({"status"}, {"SIMWIN_SERVER=" + none});
  // The error has to name the path from the variable, which proves that it was used in place of
  // the default.
  EXPECT_NE(byEnvironment.err.find("no machine server on " + none), std::string::npos) << byEnvironment.err;
  // None of it changed the machine.
  const Outcome status = simwinCommand({"status", "--json", "--socket", socket});
  EXPECT_EQ(status.out.find("\"present\": false"), std::string::npos) << status.out;
  // This name is also the beginning of the misspelt DeviceIoControll, so the check covers both
  // spellings.
  EXPECT_EQ(status.out.find("DeviceIoControl"), std::string::npos) << status.out;
}

TEST(SimwinCommand, UnplugPlugAndFailShowInStatus) {
  TempFolder folder;
  const std::string socket = folder.file("machine.sock");
  Server server(socket);
  ASSERT_TRUE(server.ready()) << server.err();
  // Three spellings of one device: the number, bus:device.function, and the same with a PCI domain
  // in front.
  for (const std::string device : {"0x0010", "00:02.0", "0000:00:02.0"}) {
    ASSERT_EQ(simwinCommand({"unplug", device, "--socket", socket}).exitStatus, 0) << device;
    // Each command is a process of its own, so a change that the next status shows must be held by
    // the server.
    EXPECT_NE(simwinCommand({"status", "--socket", socket}).out.find("0x0010  00:02.0  unplugged"), std::string::npos)
        << device;
    // Plugging the device in again also sets up the next round, which expects to find it present.
    ASSERT_EQ(simwinCommand({"plug", device, "--socket", socket}).exitStatus, 0) << device;
    EXPECT_NE(simwinCommand({"status", "--socket", socket}).out.find("0x0010  00:02.0  present"), std::string::npos)
        << device;
  }
  ASSERT_EQ(simwinCommand({"fail", "DeviceIoControl", "--count", "2", "--skip", "1", "--error", "ERROR_DEVICE_REMOVED",
                           "--socket", socket})
                .exitStatus,
            0);
  // Armed without options, to show the defaults beside the fully specified call above; both have
  // to be held at the same time.
  ASSERT_EQ(simwinCommand({"fail", "CM_Get_Parent", "--socket", socket}).exitStatus, 0);
  const std::string armed = simwinCommand({"status", "--socket", socket}).out;
  // One call is let through and the next two fail, so calls 2 and 3 are hit; 1617 is the Win32
  // value of ERROR_DEVICE_REMOVED.
  EXPECT_NE(armed.find("DeviceIoControl: 2 calls after 1, error 1617"), std::string::npos) << armed;
  // Without --count and --skip a single call is armed, and the text has no "after" part.
  EXPECT_NE(armed.find("CM_Get_Parent: 1 call, error 19"), std::string::npos) << armed;
  ASSERT_EQ(simwinCommand({"fail", "--clear", "--socket", socket}).exitStatus, 0);
  // The heading itself has to be gone, so one --clear must have removed both armed calls.
  EXPECT_EQ(simwinCommand({"status", "--socket", socket}).out.find("armed calls"), std::string::npos);
}

}  // namespace
