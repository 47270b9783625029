// Inside the machine server: one event loop (an io_context) serves every connected process, each
// a Session on a strand of its own. Devices that take no time are served on the loop; slow ones,
// firmware loads, the state file and saves are carried out on threads of their own (lanes.h,
// stateKeeper.h), which hand their answers back to the sessions. The loop never waits for a
// client.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "simwin/protocol/messages.h"
#include "simwin/server/faultTable.h"
#include "simwin/server/journal.h"
#include "simwin/server/lanes.h"
#include "simwin/server/session.h"

namespace simwin {
namespace server {

struct Options {
  std::string machineFile;  // empty: the built-in machine
  std::string socket;       // empty: the user's default socket
  std::string stateFile;    // empty: none
  std::string logFile;      // where standard error goes (shown by status); empty: not redirected
  bool reset = false;       // with stateFile: start from machineFile (or the built-in machine)
  unsigned threads = 0;     // threads on the loop; 0: one
};

class StateKeeper;
class TaskThread;

class Server {
 public:
  explicit Server(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Serves until stop() or SIGTERM/SIGINT. ready is called once the socket listens. Returns the
  // process's exit code; problems are printed on standard error.
  int run(const std::function<void(const std::string& socket)>& ready);
  // For a program that drives the server in its own process (the session fuzzer): what run()
  // does before it listens (the machine, the state); the exit code run() would give, 0 when ready.
  int prepare();
  // Serves a connection made elsewhere (an end of a socket pair), as if it had come to the socket.
  void adopt(int fd);
  boost::asio::io_context& loop() { return loop_; }
  // From any thread.
  void stop(const std::string& why = "");
  bool stopping() const { return stopping_.load(); }

  const Options& options() const { return options_; }
  pid_t pid() const { return pid_; }
  FaultTable& faults() { return faults_; }
  Lanes& lanes() { return lanes_; }
  Journal& journal() { return journal_; }
  uint64_t newFileId() { return nextFile_.fetch_add(1); }
  // Counts the changes of the machine that a snapshot shows, presence aside.
  uint64_t structure() const { return structure_.load(); }
  uint64_t epoch() const { return epoch_.load(); }
  // The machine changed in a way a save shows. With --state the state file is written (off the
  // loop, one write for the changes that come meanwhile); then(notice) runs once it is kept, with
  // why it could not be ("" when it is), from any thread. Without --state it runs at once.
  void changed(std::function<void(const std::string& notice)> then);
  // The machine is about to be told of a change (before any process is told).
  void changing() { epoch_.fetch_add(1); }
  // A firmware load staged an image on the device of index (interface order), or an apply took
  // it (image null): with --state the image goes into a file of its own, once.
  void staged(std::size_t device, uint32_t version, uint32_t checksum, std::shared_ptr<std::vector<uint8_t>> image);
  bool keepsState() const { return keeper_ != nullptr; }
  // Why the last write of the state file failed ("" while the state is kept).
  std::string stateProblem() const;

  // Tells the machine clients which calls are armed (after a change of the fault table).
  void announceFaults();
  // The machine as a welcome carries it (no image bytes); made again only after a change.
  struct Snapshot {
    uint64_t structure = 0;
    uint32_t firstDevInst = 0;
    std::vector<uint8_t> presence;
    std::shared_ptr<const std::string> text;
  };
  // The machine changed in presence: every machine client is told, then queued runs.
  void machineChanged(std::function<void()> queued);
  Snapshot welcomeSnapshot();
  // Work that may take long (a save's snapshot), on a thread of its own; false when stopping.
  bool background(std::function<void()> work);
  // Runs fn on the loop.
  void onLoop(std::function<void()> fn);

  std::vector<std::shared_ptr<Session>> sessions();
  void remove(const Session& session);
  void say(const std::string& line);  // one line in the server's log (standard error)

 private:
  void loadMachine();
  void acceptNext();
  void waitForStopSignal();
  void admit(Session::Socket socket);
  void atDescriptorLimit(int error);

  Options options_;
  const pid_t pid_;
  boost::asio::io_context loop_;
  FaultTable faults_;
  Journal journal_;
  Lanes lanes_;
  std::atomic<uint64_t> nextFile_{1};
  std::atomic<uint64_t> structure_{1};
  std::atomic<uint64_t> epoch_{0};
  std::unique_ptr<StateKeeper> keeper_;
  std::unique_ptr<TaskThread> background_;
  std::atomic<bool> stopping_{false};

  std::mutex snapshotMutex_;
  uint64_t snapshotEpoch_ = ~uint64_t(0);
  Snapshot snapshot_;

  std::mutex sessionsMutex_;
  std::vector<std::shared_ptr<Session>> sessions_;
  uint64_t nextSession_ = 1;
  std::mutex sayMutex_;

  struct Acceptor;
  std::unique_ptr<Acceptor> acceptor_;
};

// control.cpp: the control requests (status, unplug, plug, fail, log, stop). False when the
// body is not one of them.
bool handleControl(Server& server, Session& session, uint8_t type, const char* body, std::size_t size);
// machineRequests.cpp: what libsimwin in a client asks (epoch, snapshot, open, close, io, cancel,
// fault check). False when the body is not one of them.
bool handleMachine(Server& server, Session& session, uint8_t type, const char* body, std::size_t size);
// Thrown by the handlers for a message that decodes badly or asks for what no client may.
struct BadMessage {
  std::string why;
};
// The file's last handle is closed: the driver finishes what it still has pending (cleanup).
void closeInDriver(ServerFile& file);

}  // namespace server
}  // namespace simwin
