// Inside the machine server: the server and one session per connected process.
//
// The machine is this process's own simwin machine. Each session has three threads: a reader
// that only takes frames off the socket (answers the driver is waiting for are handed over at
// once, everything else is queued), a worker that carries out the session's requests in order,
// and a writer with an unbounded queue, so no thread that reads ever waits for a peer to read.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <map>
#include <thread>
#include <vector>

#include "simwin/machine/model.h"
#include "simwin/protocol/messages.h"
#include "simwin/protocol/socket.h"
#include "simwin/server/deviceQueue.h"
#include "simwin/server/faultTable.h"
#include "simwin/server/journal.h"
#include "simwin/server/remoteMemory.h"

namespace simwin {
namespace server {

struct Options {
  std::string machineFile;  // empty: the built-in machine
  std::string socket;       // empty: the user's default socket
  std::string stateFile;    // empty: none
};

class Server;

// A file a client opened on a kestrel device: what its handle stands for in the server.
struct ServerFile {
  uint64_t id = 0;
  std::shared_ptr<detail::Device> device;
  uint32_t generation = 0;  // the device's when opened: an unplug since makes the file dead
  bool overlapped = false;
  std::atomic<uint32_t> pending{0};
  bool removed() const { return !device->present.load() || device->generation.load() != generation; }
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Server& server, sock::Fd fd, const sock::Peer& peer, uint64_t number);
  ~Session();
  void start();
  // Queues a message for the peer; ignored once the session is closing.
  void post(std::string body);
  // Ends the session: the reader stops taking requests, queued answers still go out.
  void close();
  bool finished() const { return finished_.load(); }
  void join();

  uint64_t number() const { return number_; }
  pid_t pid() const { return peer_.pid; }
  const std::string& program() const { return program_; }
  wire::Role role() const { return role_; }

  RemoteMemory& memory() { return memory_; }
  void addFile(std::shared_ptr<ServerFile> file);
  std::shared_ptr<ServerFile> file(uint64_t id);
  void removeFile(uint64_t id);
  std::vector<std::shared_ptr<ServerFile>> files();

 private:
  void readLoop();
  void workLoop();
  void writeLoop();
  bool greet(const std::string& body);
  void refuse(const std::string& reason);
  void release();  // the client is gone: its files are closed, its pending requests cancelled

  Server& server_;
  sock::Fd fd_;
  sock::Peer peer_;
  const uint64_t number_;
  std::string program_;
  wire::Role role_ = wire::Role::control;

  std::thread reader_, worker_, writer_;
  std::atomic<bool> closing_{false};
  std::atomic<bool> finished_{false};

  std::mutex outMutex_;
  std::condition_variable outReady_;
  std::deque<std::string> outgoing_;  // framed, in order
  bool sending_ = false;     // guarded by outMutex_: a thread is writing to the socket
  bool writerDone_ = false;  // guarded by outMutex_: no more messages will be queued

  std::mutex jobMutex_;
  std::condition_variable jobReady_;
  std::deque<std::string> jobs_;
  bool workerDone_ = false;  // guarded by jobMutex_

  RemoteMemory memory_{*this};
  std::mutex filesMutex_;
  std::map<uint64_t, std::shared_ptr<ServerFile>> files_;
};

class Server {
 public:
  explicit Server(Options options);
  ~Server();
  // Serves until stop() or SIGTERM/SIGINT. ready is called once the socket listens. Returns the
  // process's exit code; problems are printed on standard error.
  int run(const std::function<void(const std::string& socket)>& ready);
  void stop();

  const Options& options() const { return options_; }
  pid_t pid() const { return pid_; }
  FaultTable& faults() { return faults_; }
  DeviceQueues& queues() { return queues_; }
  Journal& journal() { return journal_; }
  uint64_t newFileId() { return nextFile_.fetch_add(1); }
  // Counts the changes of the machine that a snapshot shows, presence aside.
  uint64_t structure() const { return structure_.load(); }
  uint64_t epoch() const { return epoch_.load(); }
  // The machine changed in a way a save shows: with --state, the state file is written now
  // (before the change is answered), atomically.
  void changed();
  // Tells the machine clients which calls are armed (after a change of the fault table).
  void announceFaults();

  // A request of a session, carried out on that session's worker thread.
  void handle(Session& session, const std::string& body);
  // Messages for every machine client (faults armed).
  void broadcast(const std::string& body);
  std::vector<std::shared_ptr<Session>> sessions();
  void say(const std::string& line);  // one line on standard error

 private:
  void wake();
  void reap(bool all);
  void loadMachine();

  Options options_;
  pid_t pid_;
  FaultTable faults_;
  DeviceQueues queues_;
  Journal journal_;
  std::atomic<uint64_t> nextFile_{1};
  std::atomic<uint64_t> structure_{1};
  std::atomic<uint64_t> epoch_{0};
  std::mutex stateMutex_;
  sock::Fd wakeRead_, wakeWrite_;
  std::atomic<bool> stopping_{false};
  std::mutex sessionsMutex_;
  std::vector<std::shared_ptr<Session>> sessions_;
  uint64_t nextSession_ = 1;
  std::mutex sayMutex_;

  friend class Session;
};

// control.cpp: the control requests (status, unplug, plug, fail, log, save, stop). False when
// body is not one of them.
bool handleControl(Server& server, Session& session, const std::string& body);
// machineRequests.cpp: what libsimwin in a client asks (epoch, snapshot, open, close, io,
// cancel, fault check). False when body is not one of them.
bool handleMachine(Server& server, Session& session, const std::string& body);
// The machine requests that never wait (io, fault check, epoch), carried out on the session's
// reader. False when body is not one of them.
bool handleOnReader(Server& server, Session& session, const std::string& body);
// The file's last handle is closed: the driver finishes what it still has pending (cleanup).
void closeInDriver(ServerFile& file);
// Writes the machine as a description to path atomically (a new file renamed over the old).
void saveMachine(const std::string& path);

}  // namespace server
}  // namespace simwin
