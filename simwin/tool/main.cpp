// simwin: runs the shared simulated machine and drives it from outside (doc/simwin-machine.md).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "errorNames.h"
#include "report.h"
#include "simwin/machine.h"
#include "simwin/server.h"

namespace {

// Returns the exit status so that callers can write "return failed(...)". Status 1 means the
// command failed; main uses 2 for a command line that does not parse.
int failed(const std::string& message) {
  std::cerr << "simwin: " << message << "\n";
  return 1;
}

// Paths the server opens itself are made absolute here: it may run in another folder.
std::string absolute(const std::string& path) {
  // An empty path means the option was not given and must stay empty, or it would turn into the
  // name of the current folder.
  if (path.empty() || path[0] == '/') return path;
  char folder[PATH_MAX];
  if (::getcwd(folder, sizeof folder) == nullptr) return path;
  // Plain joining, with no check that the file exists: in /tmp, "m.json" becomes "/tmp/m.json".
  // That suits files still to be written.
  return std::string(folder) + "/" + path;
}

// The log a detached server writes to when --log is not given: beside its socket.
std::string defaultLogFile(const std::string& socket) {
  const std::string suffix = ".sock";
  if (socket.size() > suffix.size() && socket.compare(socket.size() - suffix.size(), suffix.size(), suffix) == 0) {
    return socket.substr(0, socket.size() - suffix.size()) + ".log";
  }
  return socket + ".log";
}

// Standard error into the log file (appended, the user's only); false with a message if it cannot.
bool logTo(const std::string& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    std::cerr << "simwin: cannot write the log file '" << file << "': " << std::strerror(errno) << "\n";
    return false;
  }
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
  return true;
}

// serve --detach: the server goes on in a child of its own session, its messages in its log;
// this process returns once the socket listens (0) or the child has failed (its messages are
// in the log, and the last of them here).
int detachAndServe(simwin::ServeOptions options) {
  if (options.logFile.empty()) options.logFile = defaultLogFile(options.socket);
  // The folder of a socket in a default place is made by the server; the log goes beside it.
  try {
    simwin::ServerControl probe(options.socket, "simwin serve");
    return failed("a machine server is already running on " + options.socket + " (pid " +
                  std::to_string(probe.status().serverPid) + "); stop it with 'simwin stop' or choose another --socket");
  } catch (const simwin::ServerError&) {
  }
  const std::string folder = options.logFile.substr(0, options.logFile.rfind('/') == std::string::npos ? 0 : options.logFile.rfind('/'));
  if (!folder.empty()) ::mkdir(folder.c_str(), 0700);
  struct stat before;
  const off_t start = ::stat(options.logFile.c_str(), &before) == 0 ? before.st_size : 0;
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return failed(std::string("cannot detach: ") + std::strerror(errno));
  const pid_t child = ::fork();
  if (child < 0) return failed(std::string("cannot detach: ") + std::strerror(errno));
  if (child == 0) {
    ::close(ready[0]);
    ::setsid();
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);  // the parent prints the server's first line
    if (!logTo(options.logFile)) std::_Exit(1);
    const int code = simwin::serveMachine(options, [&](const std::string& socket) {
      const std::string line = "simwin: machine server on " + socket + " (pid " + std::to_string(::getpid()) +
                               "); its messages go to " + options.logFile + "\n";
      ssize_t ignored = ::write(ready[1], line.data(), line.size());
      (void)ignored;
      ::close(ready[1]);
    });
    std::_Exit(code);
  }
  ::close(ready[1]);
  std::string line;
  char buffer[512];
  ssize_t got;
  while ((got = ::read(ready[0], buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR)) {
    if (got > 0) line.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(ready[0]);
  if (line.empty()) {
    // The child ended before it listened: what it said is in the log.
    int status = 0;
    ::waitpid(child, &status, 0);
    std::ifstream log(options.logFile);
    log.seekg(start);
    std::string said, last;
    while (std::getline(log, said)) {
      if (!said.empty()) last = said;
    }
    std::cerr << (last.empty() ? "simwin: the machine server did not start" : last) << " (see " << options.logFile << ")\n";
    return WIFEXITED(status) && WEXITSTATUS(status) != 0 ? WEXITSTATUS(status) : 1;
  }
  std::cout << line << std::flush;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"simwin: the simulated Windows machine, shared by every process that uses it"};
  app.require_subcommand(1);
  app.footer(
      "Without --socket every command uses SIMWIN_SERVER, or else the user's default socket.\n"
      "DEVICE: an identifier (0x0010), a PCI location bus:device.function (00:02.0) or an instance ID.");

  std::string socket;
  auto addSocket = [&](CLI::App* command) {
    command->add_option("--socket", socket, "the server's socket");
  };

  simwin::ServeOptions serve;
  bool detach = false;
  CLI::App* serveCommand = app.add_subcommand("serve", "run the machine until 'simwin stop', SIGTERM or SIGINT");
  serveCommand->add_option("--machine", serve.machineFile, "machine description (JSON); default: the built-in machine");
  serveCommand->add_option("--state", serve.stateFile,
                           "keep the machine in this file: loaded when it exists, written after every change");
  serveCommand->add_flag("--reset", serve.reset,
                         "with --state: start again from --machine (or the built-in machine), replacing the state");
  serveCommand->add_flag("--detach", detach, "go on in the background once the socket listens");
  serveCommand->add_option("--log", serve.logFile,
                           "write the server's messages to this file (with --detach the default is beside the socket)");
  serveCommand->add_option("--threads", serve.threads, "threads that run the event loop")->capture_default_str();
  addSocket(serveCommand);

  bool json = false;
  CLI::App* statusCommand = app.add_subcommand("status", "the devices, present or not, and each process's open handles");
  statusCommand->add_flag("--json", json, "print JSON");
  addSocket(statusCommand);

  std::string device;
  CLI::App* unplugCommand = app.add_subcommand("unplug", "surprise removal of a device");
  unplugCommand->add_option("DEVICE", device, "the device")->required();
  addSocket(unplugCommand);
  CLI::App* plugCommand = app.add_subcommand("plug", "a removed device arrives again");
  plugCommand->add_option("DEVICE", device, "the device")->required();
  addSocket(plugCommand);

  std::string call, errorText;
  unsigned count = 1, skip = 0;
  bool clear = false;
  CLI::App* failCommand = app.add_subcommand("fail", "make the next calls of a Win32 function fail, in every process");
  failCommand->add_option("CALL", call, "the Win32 function, e.g. DeviceIoControl");
  failCommand->add_option("--count", count, "how many calls fail (0 disarms CALL)")->capture_default_str();
  failCommand->add_option("--skip", skip, "calls that run normally first")->capture_default_str();
  failCommand->add_option("--error", errorText,
                          "the error: a number or a name such as ERROR_DEVICE_REMOVED (default ERROR_GEN_FAILURE, "
                          "CR_FAILURE for CM_ calls)");
  failCommand->add_flag("--clear", clear, "disarm every call");
  addSocket(failCommand);

  CLI::App* logCommand = app.add_subcommand("log", "the requests the simulated driver saw (all devices, or one)");
  logCommand->add_option("DEVICE", device, "only this device");
  logCommand->add_flag("--json", json, "print JSON");
  addSocket(logCommand);

  std::string file;
  CLI::App* saveCommand = app.add_subcommand("save", "write the machine as it is now as a machine description");
  saveCommand->add_option("FILE", file, "where to write it")->required();
  addSocket(saveCommand);

  CLI::App* stopCommand = app.add_subcommand("stop", "stop the server");
  addSocket(stopCommand);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? 0 : 2;
  }

  if (socket.empty()) socket = simwin::serverSocketPath();
  if (socket.empty()) {
    return failed("no socket for the machine server: XDG_RUNTIME_DIR and HOME name no folder of this user's; give "
                  "--socket or set SIMWIN_SERVER");
  }
  socket = absolute(socket);

  if (serveCommand->parsed()) {
    serve.socket = socket;
    serve.machineFile = absolute(serve.machineFile);
    serve.stateFile = absolute(serve.stateFile);
    serve.logFile = absolute(serve.logFile);
    if (serve.reset && serve.stateFile.empty()) return failed("--reset goes with --state");
    if (serve.threads == 0) return failed("--threads needs at least one thread");
    if (detach) return detachAndServe(serve);
    if (!serve.logFile.empty() && !logTo(serve.logFile)) return 1;
    return simwin::serveMachine(serve);
  }

  if (failCommand->parsed()) {
    if (clear == !call.empty()) return failed("give either CALL or --clear");
    if (!call.empty()) {
      try {
        if (!simwin::canInjectFailure(call)) return failed(call + " cannot fail");
      } catch (const std::invalid_argument&) {
        return failed("no Win32 call named \"" + call + "\" (simwin answers calls such as DeviceIoControl, "
                      "CreateFileA, SetupDiGetClassDevsA, RegQueryValueExA)");
      }
    }
  }
  uint32_t error = 0;
  if (failCommand->parsed() && !clear) {
    if (errorText.empty()) {
      error = simwin_tool::defaultErrorFor(call);
    } else if (auto parsed = simwin_tool::parseErrorCode(errorText)) {
      error = *parsed;
    } else {
      return failed("malformed error '" + errorText + "': give a number or one of " + simwin_tool::knownErrorNames());
    }
    if (error == 0 && count > 0) return failed("an injected failure needs a non-zero error");
  }

  try {
    simwin::ServerControl server(socket);
    if (statusCommand->parsed()) {
      simwin_tool::printStatus(std::cout, server.status(), json);
    } else if (unplugCommand->parsed()) {
      server.unplug(device);
    } else if (plugCommand->parsed()) {
      server.plug(device);
    } else if (failCommand->parsed()) {
      if (clear) {
        server.clearFaults();
      } else {
        server.fail(call, error, count, skip);
      }
    } else if (logCommand->parsed()) {
      const auto entries = server.log(device);
      simwin_tool::printLog(std::cout, entries, server.status().devices, json);
    } else if (saveCommand->parsed()) {
      server.save(file);  // in this process: the file is where this process sees it
    } else if (stopCommand->parsed()) {
      server.stop();
    }
  } catch (const simwin::ServerError& e) {
    if (e.kind() == simwin::ServerError::Kind::notKept) {
      return failed("done, but the machine server could not keep the change in its state file: " + std::string(e.what()));
    }
    return failed(e.what());
  }
  return 0;
}
