// simwin's machine server: one simulated machine for many processes (doc/simwin-machine.md).
//
// serveMachine() runs it; ServerControl is what the simwin program uses to drive a running one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "simwin/protocol/messages.h"
#include "simwin/windows.h"

namespace simwin {

struct ServeOptions {
  std::string machineFile;  // empty: the built-in machine
  std::string socket;       // empty: the user's default socket
  std::string stateFile;    // empty: none
  std::string logFile;      // where the server's messages go, as status shows it; empty: standard error
  bool reset = false;       // with stateFile: start from machineFile (or the built-in machine) again
  unsigned threads = 1;     // threads that run the event loop
};

// Runs the machine server in this process until a stop request, SIGTERM or SIGINT; ready is
// called once the socket listens. Returns the exit code (0 after a clean stop); problems are
// printed on standard error.
SIMWIN_API int serveMachine(const ServeOptions& options, const std::function<void(const std::string&)>& ready = {});

// The socket commands use without --socket: SIMWIN_SERVER when set (and not "off"), else the
// user's default ($XDG_RUNTIME_DIR/simwin/machine.sock, or ~/.simwin/machine.sock); empty when
// there is none (neither names a folder of the user's).
SIMWIN_API std::string serverSocketPath();

class SIMWIN_API ServerError : public std::runtime_error {
 public:
  // notKept: the change was made, but the server could not write its state file (why).
  enum class Kind { noServer, refused, unknownDevice, unknownCall, failed, protocol, notKept };
  ServerError(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// A control connection to a running server. Every call throws ServerError on failure.
class SIMWIN_API ServerControl {
 public:
  explicit ServerControl(const std::string& socket, const std::string& program = "simwin");
  ~ServerControl();
  ServerControl(const ServerControl&) = delete;
  ServerControl& operator=(const ServerControl&) = delete;

  wire::StatusReply status();
  void unplug(const std::string& device);
  void plug(const std::string& device);
  void fail(const std::string& function, uint32_t error, uint32_t count, uint32_t skip);
  void clearFaults();
  std::vector<wire::LogEntry> log(const std::string& device = "");
  // The machine as it is now, as a description (with the bytes of staged images).
  std::string snapshot();
  // Writes the snapshot to path, in this process (atomically, as the state file is written).
  void save(const std::string& path);
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace simwin
