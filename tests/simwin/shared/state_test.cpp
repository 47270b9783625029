// What the shared machine keeps and tells: the state file (a staged image in a file of its own, a
// failed write said to the process that made the change and in status, a state of another
// machine refused, a folder others could plant it in refused), the log of a detached server,
// saves written by the process that asks, and what a new process takes from the server and how
// often it has to ask.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <dirent.h>
#include <pwd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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
using simwin_test::Proxy;
using simwin_test::RawClient;
using simwin_test::Server;
using simwin_test::TempFolder;
using simwin_test::simwinCommand;
namespace wire = simwin::wire;

std::vector<std::string> on(const std::string& socket) { return {"SIMWIN_SERVER=" + socket, "SIMWIN_MACHINE"}; }

Outcome kestrelctl(const std::string& socket, const std::vector<std::string>& args) {
  return simwin_test::run(KESTRELCTL_PROGRAM, args, on(socket));
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The files of a folder whose names begin with prefix.
std::vector<std::string> filesStartingWith(const std::string& folder, const std::string& prefix) {
  std::vector<std::string> names;
  if (DIR* d = opendir(folder.c_str())) {
    while (const dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name.rfind(prefix, 0) == 0) names.push_back(name);
    }
    closedir(d);
  }
  return names;
}

// A firmware image of size bytes, written to path, with the load's values as kestrelctl takes them.
struct Image {
  std::string path, version, checksum;
  Image(const std::string& file, std::size_t size, int minor) : path(file) {
    std::vector<uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 13 + minor);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    version = std::to_string(simwin::firmware::version(3, static_cast<uint8_t>(minor), 0));
    checksum = std::to_string(simwin::firmware::checksum(bytes.data(), bytes.size()));
  }
  std::vector<std::string> load(const std::string& device) const {
    return {"firmware", "load", device, path, "--values", version, checksum};
  }
};

// A staged image is written once, to a file of its own beside the state; later changes rewrite
// only the small description, and both come back after a restart, also through --machine.
TEST(MachineState, AStagedImageIsKeptInAFileOfItsOwnWrittenOnce) {
  TempFolder folder;
  const std::string socket = folder.file("machine.sock");
  const std::string state = folder.file("state.json");
  const Image image(folder.file("image.bin"), 4u << 20, 7);
  struct stat imageFile {};
  {
    Server server(socket, {"--state", state});
    ASSERT_TRUE(server.ready()) << server.err();
    const Outcome load = kestrelctl(socket, image.load("0x0010"));
    ASSERT_EQ(load.exitStatus, 0) << load.err;
    const auto images = filesStartingWith(folder.path(), "state.json.image-");
    ASSERT_EQ(images.size(), 1u);
    ASSERT_EQ(stat(folder.file(images[0]).c_str(), &imageFile), 0);
    EXPECT_EQ(imageFile.st_size, 4 << 20);
    EXPECT_EQ(imageFile.st_mode & 077, 0u);
    struct stat before {};
    ASSERT_EQ(stat(state.c_str(), &before), 0);
    EXPECT_LT(before.st_size, 16 * 1024) << "the description holds no image";
    ASSERT_EQ(kestrelctl(socket, {"set", "0x0010", "alias", "after-load"}).exitStatus, 0);
    struct stat after {};
    ASSERT_EQ(stat(state.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino) << "the description was written again";
    struct stat again {};
    ASSERT_EQ(stat(folder.file(images[0]).c_str(), &again), 0);
    EXPECT_EQ(again.st_ino, imageFile.st_ino) << "the image was not";
    EXPECT_EQ(again.st_mtim.tv_nsec, imageFile.st_mtim.tv_nsec);
    EXPECT_EQ(server.stop(SIGKILL), -1);  // kept before the change was answered
  }
  auto stagedOf = [](const std::string& socket) {
    return kestrelctl(socket, {"get", "0x0010", "pending-firmware-version"}).out;
  };
  {
    Server server(socket, {"--state", state});
    ASSERT_TRUE(server.ready()) << server.err();
    EXPECT_NE(stagedOf(socket).find("3.7.0"), std::string::npos) << stagedOf(socket);
    EXPECT_NE(kestrelctl(socket, {"get", "0x0010", "alias"}).out.find("after-load"), std::string::npos);
    // A second load replaces the image file; an apply takes it away.
    const Image second(folder.file("second.bin"), 1000, 8);
    ASSERT_EQ(kestrelctl(socket, second.load("0x0010")).exitStatus, 0);
    const auto images = filesStartingWith(folder.path(), "state.json.image-");
    ASSERT_EQ(images.size(), 1u);
    struct stat replaced {};
    ASSERT_EQ(stat(folder.file(images[0]).c_str(), &replaced), 0);
    EXPECT_EQ(replaced.st_size, 1000);
  }
  {
    Server server(socket, {"--machine", state});  // a description like any other
    ASSERT_TRUE(server.ready()) << server.err();
    EXPECT_NE(stagedOf(socket).find("3.8.0"), std::string::npos) << stagedOf(socket);
  }
  {
    Server server(socket, {"--state", state});
    ASSERT_TRUE(server.ready()) << server.err();
    ASSERT_EQ(kestrelctl(socket, {"firmware", "apply", "0x0010"}).exitStatus, 0);
    EXPECT_TRUE(filesStartingWith(folder.path(), "state.json.image-").empty()) << "applied: no image left";
  }
}

// A process that starts while a 16 MiB image is staged gets the machine without the image: its
// welcome is small, and what it does works as without the image.
TEST(MachineState, ANewProcessTakesTheMachineWithoutStagedImages) {
  TempFolder folder;
  const std::string socket = folder.file("machine.sock");
  Server server(socket);
  ASSERT_TRUE(server.ready()) << server.err();
  const Image image(folder.file("image.bin"), simwin::firmware::kMaxImageSize, 9);
  ASSERT_EQ(kestrelctl(socket, image.load("0x0010")).exitStatus, 0);
  const std::string proxied = folder.file("proxy.sock");
  Proxy proxy(proxied, socket);
  const Outcome list = kestrelctl(proxied, {"list"});
  ASSERT_EQ(list.exitStatus, 0) << list.err;
  EXPECT_NE(list.out.find("0x0010"), std::string::npos) << list.out;
  EXPECT_LT(proxy.largestServerFrame(), 64u * 1024u) << "bytes in the largest message to a new process";
  RawClient raw(socket);
  raw.hello(wire::kProtocolVersion, wire::Role::machine);
  wire::Welcome welcome;
  ASSERT_TRUE(wire::decode(raw.next(), welcome));
  const std::string text(welcome.snapshot.begin(), welcome.snapshot.end());
  EXPECT_EQ(welcome.more, 0);
  EXPECT_NO_THROW(simwin::parseMachineJson(text));
  EXPECT_EQ(text.find("stagedFirmware"), std::string::npos);
  // A save still has it all.
  const std::string saved = folder.file("saved.json");
  ASSERT_EQ(simwinCommand({"save", saved, "--socket", socket}).exitStatus, 0);
  EXPECT_GT(readFile(saved).size(), 2u * simwin::firmware::kMaxImageSize);
}

// kestrelctl get: the welcome (with the machine), the open, the two requests of the value and the
// close; its enumerations ask nothing, as no change has come.
TEST(MachineState, KestrelctlGetTakesFiveRoundTrips) {
  TempFolder folder;
  const std::string socket = folder.file("machine.sock");
  Server server(socket);
  ASSERT_TRUE(server.ready()) << server.err();
  const std::string proxied = folder.file("proxy.sock");
  Proxy proxy(proxied, socket);
  const Outcome get = kestrelctl(proxied, {"get", "0x0010", "alias"});
  ASSERT_EQ(get.exitStatus, 0) << get.err;
  std::string sent;
  for (int type : proxy.clientTypes()) sent += std::string(wire::typeName(static_cast<uint8_t>(type))) + ", ";
  // Every message a client sends waits for its answer: each is one round trip.
  EXPECT_LE(proxy.clientFrames(), 5u) << sent;
  // After an unplug elsewhere an enumeration still asks nothing: the change came to it.
  proxy.reset();
  Child watcher(MACHINE_CLIENT_PROGRAM, {"count", "wait", "count"}, on(proxied));
  ASSERT_EQ(watcher.line(), "count 3") << watcher.err();
  ASSERT_EQ(watcher.line(), "waiting");
  const std::size_t told = proxy.serverFrames();
  ASSERT_EQ(simwinCommand({"unplug", "0x0010", "--socket", socket}).exitStatus, 0);
  // The proxy passes the change on in its own time: the process is let go once it has.
  for (int i = 0; i < 500 && proxy.serverFrames() == told; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  watcher.send("go");
  EXPECT_EQ(watcher.line(), "count 2");
  EXPECT_EQ(watcher.wait(), 0);
  EXPECT_EQ(proxy.clientFrames(), 1u) << "only the hello";
}

// A state write that fails is said to the process whose change it was (the change itself is
// made), in status, and by a simwin command; a later write that works is seen as kept again.
TEST(MachineState, AFailedStateWriteIsToldAndShownInStatus) {
  TempFolder folder;
  const std::string socket = folder.file("machine.sock");
  const std::string state = folder.file("state.json");
  {
    Server server(socket, {"--state", state});
    ASSERT_TRUE(server.ready()) << server.err();
  }
  // The server's state writes fail (a full disk, as far as it can tell): no file it writes may
  // grow past half the state's size, which leaves its messages room.
  struct stat kept;
  ASSERT_EQ(stat(state.c_str(), &kept), 0);
  rlimit unlimited;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &unlimited), 0);
  rlimit limited = unlimited;
  limited.rlim_cur = static_cast<rlim_t>(kept.st_size / 2);
  struct sigaction ignore {}, saved {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &saved), 0);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  Server server(socket, {"--state", state});
  setrlimit(RLIMIT_FSIZE, &unlimited);
  sigaction(SIGXFSZ, &saved, nullptr);
  ASSERT_TRUE(server.ready()) << server.err();
  const Outcome set = kestrelctl(socket, {"set", "0x0010", "alias", "not-kept"});
  EXPECT_EQ(set.exitStatus, 0) << "the value is set: " << set.err;
  EXPECT_NE(set.err.find("could not keep it in its state file"), std::string::npos) << set.err;
  EXPECT_NE(kestrelctl(socket, {"get", "0x0010", "alias"}).out.find("not-kept"), std::string::npos);
  const Outcome status = simwinCommand({"status", "--socket", socket});
  EXPECT_NE(status.out.find("state NOT kept in " + state), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("File too large"), std::string::npos) << status.out;
  const Outcome json = simwinCommand({"status", "--json", "--socket", socket});
  EXPECT_NE(json.out.find("\"stateKept\": false"), std::string::npos) << json.out;
  const Outcome unplug = simwinCommand({"unplug", "0x0100", "--socket", socket});
  EXPECT_EQ(unplug.exitStatus, 1);
  EXPECT_NE(unplug.err.find("could not keep the change in its state file"), std::string::npos) << unplug.err;
  EXPECT_NE(simwinCommand({"status", "--socket", socket}).out.find("0x0100  01:00.0  unplugged"), std::string::npos);
  EXPECT_NE(server.err().find("cannot write the state file"), std::string::npos) << server.err();
}

// A state kept for one machine description is not taken for another: the server says how to
// start again (--reset) or go on (no --machine); --reset starts from the description given.
TEST(MachineState, AStateOfAnotherMachineIsRefusedUnlessReset) {
  TempFolder folder;
  const std::string socket = folder.file("machine.sock");
  const std::string state = folder.file("state.json");
  simwin::MachineSpec other = simwin::defaultMachine();
  for (auto& node : other.nodes) {
    if (node.kind == simwin::NodeKind::kestrel) node.alias = "other";
  }
  const std::string otherFile = folder.file("other.json");
  std::ofstream(otherFile) << simwin::formatMachineJson(other);
  const std::string builtIn = folder.file("built-in.json");
  std::ofstream(builtIn) << simwin::formatMachineJson(simwin::defaultMachine());
  {
    Server server(socket, {"--state", state, "--machine", builtIn});
    ASSERT_TRUE(server.ready()) << server.err();
    ASSERT_EQ(kestrelctl(socket, {"set", "0x0010", "alias", "kept"}).exitStatus, 0);
  }
  const Outcome refused =
      simwin_test::run(SIMWIN_PROGRAM, {"serve", "--socket", socket, "--state", state, "--machine", otherFile}, {"SIMWIN_SERVER"});
  EXPECT_EQ(refused.exitStatus, 2);
  EXPECT_NE(refused.err.find("was not kept for the machine of " + otherFile), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("--reset"), std::string::npos) << refused.err;
  {
    // The same description again, in another layout, is the same machine.
    const std::string layout = nlohmann::json::parse(readFile(builtIn)).dump();
    std::ofstream(builtIn, std::ios::trunc) << layout;
    Server same(socket, {"--state", state, "--machine", builtIn});
    ASSERT_TRUE(same.ready()) << same.err();
    EXPECT_NE(kestrelctl(socket, {"get", "0x0010", "alias"}).out.find("kept"), std::string::npos);
  }
  {
    Server goOn(socket, {"--state", state});
    ASSERT_TRUE(goOn.ready()) << goOn.err();
    EXPECT_NE(kestrelctl(socket, {"get", "0x0010", "alias"}).out.find("kept"), std::string::npos);
  }
  {
    Server reset(socket, {"--state", state, "--machine", otherFile, "--reset"});
    ASSERT_TRUE(reset.ready()) << reset.err();
    EXPECT_NE(kestrelctl(socket, {"get", "0x0010", "alias"}).out.find("other"), std::string::npos);
  }
  Server after(socket, {"--state", state, "--machine", otherFile});
  EXPECT_TRUE(after.ready()) << "the reset state began as the other machine: " << after.err();
}

// A state file in a folder that other users may write (and that is not the user's) could be
// planted there by one of them: the server refuses it, as it refuses a state file of another user.
TEST(MachineState, AStateWhereOthersCouldPutOneIsRefused) {
  TempFolder folder;
  const std::string socket = folder.file("machine.sock");
  std::string shared;
  std::unique_ptr<TempFolder> open;
  if (geteuid() == 0) {
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
    open.reset(new TempFolder);
    ASSERT_EQ(chown(open->path().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    ASSERT_EQ(chmod(open->path().c_str(), 01777), 0);
    shared = open->path();
  } else {
    shared = "/tmp";  // root's, and every user's to write
  }
  const std::string planted = shared + "/simwin-state-test-" + std::to_string(getpid()) + ".json";
  const Outcome refused = simwin_test::run(SIMWIN_PROGRAM, {"serve", "--socket", socket, "--state", planted}, {"SIMWIN_SERVER"});
  EXPECT_EQ(refused.exitStatus, 1);
  EXPECT_NE(refused.err.find("can be written by other users"), std::string::npos) << refused.err;
  struct stat st;
  EXPECT_NE(stat(planted.c_str(), &st), 0) << "nothing written there";
  if (geteuid() == 0) {
    // In a folder of the user's, a state file of another user's is not taken either.
    const passwd* nobody = getpwnam("nobody");
    const std::string theirs = folder.file("theirs.json");
    std::ofstream(theirs) << simwin::formatMachineJson(simwin::defaultMachine());
    ASSERT_EQ(chown(theirs.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    const Outcome notMine = simwin_test::run(SIMWIN_PROGRAM, {"serve", "--socket", socket, "--state", theirs}, {"SIMWIN_SERVER"});
    EXPECT_EQ(notMine.exitStatus, 1);
    EXPECT_NE(notMine.err.find("belongs to user " + std::to_string(nobody->pw_uid)), std::string::npos) << notMine.err;
  }
}

// serve --detach writes every message of the server to a log (beside its socket, or --log) and
// names it; a detached serve that cannot start says why from the log.
TEST(MachineState, ADetachedServerWritesItsMessagesToItsLog) {
  TempFolder folder;
  const std::string socket = folder.file("machine.sock");
  const Outcome serve = simwin_test::run(SIMWIN_PROGRAM, {"serve", "--detach", "--socket", socket}, {"SIMWIN_SERVER"}, 30);
  ASSERT_EQ(serve.exitStatus, 0) << serve.err;
  const std::string log = folder.file("machine.log");
  EXPECT_NE(serve.out.find("its messages go to " + log), std::string::npos) << serve.out;
  {
    RawClient bad(socket);
    bad.hello();
    bad.next();
    bad.send(std::string("\0\0\0\0", 4));  // an empty frame
    EXPECT_TRUE(bad.closedByServer());
  }
  const Outcome status = simwinCommand({"status", "--socket", socket});
  EXPECT_NE(status.out.find("messages in " + log), std::string::npos) << status.out;
  ASSERT_EQ(simwinCommand({"stop", "--socket", socket}).exitStatus, 0);
  // Stopped once its socket is gone (stop answers first).
  for (int i = 0; i < 2000 && access(socket.c_str(), F_OK) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::string said;
  for (int i = 0; i < 200 && (said = readFile(log)).find("stopping") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(said.find("empty frame; closing its connection"), std::string::npos) << said;
  EXPECT_NE(said.find("stop asked by pid"), std::string::npos) << said;
  struct stat st;
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
  // One that cannot start: its reason, here and in the log given.
  const std::string custom = folder.file("custom.log");
  const Outcome bad = simwin_test::run(SIMWIN_PROGRAM, {"serve", "--detach", "--socket", socket, "--log", custom, "--machine",
                                                        folder.file("missing.json")}, {"SIMWIN_SERVER"}, 30);
  EXPECT_EQ(bad.exitStatus, 2);
  EXPECT_NE(bad.err.find("missing.json"), std::string::npos) << bad.err;
  EXPECT_NE(readFile(custom).find("missing.json"), std::string::npos) << readFile(custom);
}

// save writes the file in the process that asks, as that process sees the file system (here a
// folder mounted only in its own view), and never over a running server's lock file.
TEST(MachineState, SaveWritesInTheCallersProcessAndNeverOverALock) {
  TempFolder folder;
  const std::string socket = folder.file("machine.sock");
  Server server(socket);
  ASSERT_TRUE(server.ready()) << server.err();
  // A relative name is the caller's.
  TempFolder elsewhere;
  Launch there;
  there.folder = elsewhere.path();
  const Outcome relative = simwin_test::run(SIMWIN_PROGRAM, {"save", "relative.json", "--socket", socket}, {"SIMWIN_SERVER"}, 60, there);
  EXPECT_EQ(relative.exitStatus, 0) << relative.err;
  EXPECT_NO_THROW(simwin::loadMachineFile(elsewhere.file("relative.json")));
  if (geteuid() == 0 && access("/usr/bin/unshare", X_OK) == 0) {
    // A folder that exists only in the caller's mount namespace.
    const std::string mountPoint = elsewhere.file("private");
    ASSERT_EQ(mkdir(mountPoint.c_str(), 0700), 0);
    const std::string script = "mount -t tmpfs none '" + mountPoint + "' && '" + SIMWIN_PROGRAM + "' save '" + mountPoint +
                               "/saved.json' --socket '" + socket + "' && test -s '" + mountPoint + "/saved.json'";
    const Outcome mine = simwin_test::run("/usr/bin/unshare", {"--mount", "--propagation", "private", "sh", "-c", script},
                                          {"SIMWIN_SERVER"});
    EXPECT_EQ(mine.exitStatus, 0) << mine.err;
  }
  const std::string lock = socket + ".lock";
  const Outcome overLock = simwinCommand({"save", lock, "--socket", socket});
  EXPECT_EQ(overLock.exitStatus, 1);
  EXPECT_NE(overLock.err.find("holds it locked"), std::string::npos) << overLock.err;
  const Outcome overSocket = simwinCommand({"save", socket, "--socket", socket});
  EXPECT_EQ(overSocket.exitStatus, 1);
  EXPECT_NE(overSocket.err.find("not a regular file"), std::string::npos) << overSocket.err;
  const Outcome second = simwin_test::run(SIMWIN_PROGRAM, {"serve", "--socket", socket}, {"SIMWIN_SERVER"}, 30);
  EXPECT_EQ(second.exitStatus, 1);
  EXPECT_NE(second.err.find("already running"), std::string::npos) << second.err;
  EXPECT_EQ(simwinCommand({"status", "--socket", socket}).exitStatus, 0) << "the first one goes on";
}

// Even a lock file replaced under a running server (by hand) gives no second server on its socket.
TEST(MachineState, ASecondServerIsRefusedEvenWhenTheLockFileWasReplaced) {
  TempFolder folder;
  const std::string socket = folder.file("machine.sock");
  Server server(socket);
  ASSERT_TRUE(server.ready()) << server.err();
  const std::string lock = socket + ".lock";
  std::ofstream(lock + ".new") << "{}";
  ASSERT_EQ(rename((lock + ".new").c_str(), lock.c_str()), 0);
  const Outcome second = simwin_test::run(SIMWIN_PROGRAM, {"serve", "--socket", socket}, {"SIMWIN_SERVER"}, 30);
  EXPECT_EQ(second.exitStatus, 1);
  EXPECT_NE(second.err.find("already running on " + socket + " (pid " + std::to_string(server.pid()) + ")"),
            std::string::npos)
      << second.err;
  EXPECT_EQ(simwinCommand({"status", "--socket", socket}).exitStatus, 0);
}

}  // namespace
