// The connection of a process on the shared machine to the machine server.
//
// Many threads share it: each request carries a call number. A thread that waits for an answer
// reads the socket itself while no other thread does, so the answer wakes it directly; it
// carries out whatever else it reads on the way (other threads' answers, which it hands over;
// the driver's writes into this process's memory and events, in order with the completions that
// follow them; completions of pending requests). While requests of the process are pending and
// no thread waits for an answer, a receiver thread reads in its place.
//
// When the server goes away (end of the stream, a stream that makes no sense, or a send that
// fails), the thread that finds out says so in one line on standard error, finishes every
// pending request with ERROR_DEVICE_REMOVED and ends the connection, and every later request
// fails as if every device were removed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "simwin/driver/driver.h"
#include "simwin/protocol/messages.h"
#include "simwin/protocol/socket.h"

namespace simwin {
namespace detail {
namespace remote {

// The server cannot be reached (or is gone): what a control call in the process throws.
class ServerGone : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Client {
 public:
  // Connects and greets the server, and takes the machine its welcome carries; throws
  // std::runtime_error naming the socket when it can't.
  explicit Client(const std::string& socket);
  ~Client();  // never while the receiver runs: a process keeps its connection to its end
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& socket() const { return socket_; }
  // The calls armed when the server welcomed this process.
  const std::vector<std::string>& armedAtStart() const { return armedAtStart_; }
  // The machine the welcome carried (taken once).
  void takeWelcomeMachine(std::string& text, uint64_t& structure, uint32_t& firstDevInst);
  bool alive() const { return !lost_.load(std::memory_order_acquire); }
  // Requests sent so far.
  uint64_t requestsSent() const { return requests_.load(std::memory_order_relaxed); }
  // Reads, without waiting, what the server sent so far, and gives the machine as that shows it:
  // the server tells every change before it answers it. False when another thread reads the
  // connection now (ask with epoch() then), or the server is gone.
  bool catchUp(uint64_t& structure, std::vector<uint8_t>& presence);

  // Starts the receiver; the hooks below are set before.
  void start();
  // In the child of a fork: closes this process's copy of the connection and nothing else (the
  // parent goes on with it). The object is never used again.
  void forgetAfterFork();

  // Hooks, set once before start(): the driver signals an event of this process; whether a handle
  // is an event of this process; the server announces the armed calls; the server is gone.
  std::function<bool(uint64_t handle)> signalEvent;
  std::function<bool(uint64_t handle)> isEvent;
  std::function<void(const std::vector<std::string>& functions)> faultsArmed;
  std::function<void()> lostServer;

  // The machine. False (or an error) when the server is gone.
  bool epoch(uint64_t& structure, std::vector<uint8_t>& presence);
  // images: with the bytes of staged firmware (the machine as a save writes it).
  bool snapshot(std::string& text, uint64_t& structure, uint32_t& firstDevInst, bool images);
  // A file on a device path: 0 and the server's file, or the Win32 error of CreateFileA.
  DWORD open(const std::string& path, bool overlapped, uint64_t& file, uint32_t& device);
  // The last handle of the file is closed: the server finishes what it still has pending.
  void close(uint64_t file);
  // As KestrelDriver::dispatch: done runs exactly once, before dispatch returns when the driver
  // finished the request at once, else from the thread that reads its completion.
  void dispatch(uint64_t file, const IoRequest& request, IoCompletion done);
  // Requests cancelled (CancelIoEx), counted as the driver counts them.
  std::size_t cancel(uint64_t file, const void* overlapped);
  // An armed call is made: the error to fail it with (0: run it).
  DWORD faultCheck(const char* function);
  // Requests of this process the server holds pending.
  std::size_t pendingCount();

  // A control request; a Done with an error is thrown as std::invalid_argument (unknown device
  // or call) or std::runtime_error, a gone server as ServerGone.
  template <class Request, class Reply>
  Reply ask(Request request);

 private:
  // A snapshot's pieces put together.
  struct Assembly {
    std::string text;
    uint64_t structure = 0;
    uint32_t firstDevInst = 0;
  };
  struct Waiter {
    std::condition_variable ready;
    bool done = false;     // answered, or the server is gone (ok false)
    bool ok = false;
    uint8_t type = 0;      // the reply's type
    std::function<bool(const char*, std::size_t)> take;  // decodes the reply where the caller wants it
    bool isDone = false;   // a done came instead of the reply
    wire::Done doneReply;
    Assembly* assembled = nullptr;  // a snapshot's pieces
  };
  struct IoOp {
    void* output = nullptr;
    DWORD outputSize = 0;
    IoCompletion done;
    bool answered = false;  // the first answer (ioPending or ioDone) came
    bool pending = false;
    DWORD error = 0;
    DWORD bytes = 0;
    std::condition_variable ready;
  };

  uint64_t newCall() { return nextCall_.fetch_add(1, std::memory_order_relaxed); }
  bool send(const std::string& frame);
  // Sends frame (whose call is call) and waits for the answer, decoded by take; false when the
  // server is gone. A done in place of the answer sets isDone and done.
  bool request(uint64_t call, const std::string& frame, uint8_t type, std::function<bool(const char*, std::size_t)> take,
               bool* isDone = nullptr, wire::Done* done = nullptr, Assembly* assembled = nullptr);
  // Waits (lock held) until answered(), reading the socket itself while nobody else does.
  void await(std::unique_lock<std::mutex>& lock, std::condition_variable& ready, const std::function<bool()>& answered);
  // Reads the next frame; false when the server is gone. Only the thread that reads calls it.
  bool readFrame(std::string& body, bool receiver);
  void handOver();  // lock held: someone else may read now
  void receive();
  bool route(const std::string& body);
  void applyEffects(const std::vector<wire::Effect>& effects);
  void finishIo(wire::IoDone& done);
  void lose(const std::string& why);
  [[noreturn]] void gone() const;
  // A change the server made but could not keep in its state file: said on standard error.
  void tell(const std::string& notice) const;
  void greet();

  std::string socket_;
  std::vector<std::string> armedAtStart_;
  std::string welcomeText_;
  uint32_t welcomeFirstDevInst_ = 0;
  sock::Fd fd_;
  sock::Fd wake_;  // wakes the receiver out of its wait when a caller wants the socket
  std::mutex sendMutex_;
  std::atomic<uint64_t> nextCall_{1};
  std::atomic<uint64_t> requests_{0};
  std::atomic<bool> lost_{false};
  std::atomic<bool> started_{false};

  std::mutex mutex_;  // guards what follows and everything in the maps' entries
  std::map<uint64_t, Waiter*> waiters_;
  std::map<uint64_t, std::shared_ptr<IoOp>> ios_;
  std::size_t pendingIos_ = 0;     // ios_ with pending set
  uint64_t structure_ = 0;         // the machine as the server last told it
  std::vector<uint8_t> presence_;
  std::size_t waiting_ = 0;        // threads waiting for an answer
  bool reading_ = false;           // a thread reads the socket
  bool receiverReading_ = false;   // and it is the receiver
  bool receiverWoken_ = false;     // a wake is on its way to it
  std::condition_variable receiverReady_;
  // Only the thread that reads touches these.
  wire::FrameReader reader_;
  std::unique_ptr<char[]> buffer_;
};

template <class Request, class Reply>
Reply Client::ask(Request message) {
  message.call = newCall();
  Reply reply;
  bool isDone = false;
  wire::Done done;
  if (!request(message.call, wire::encodeFrame(message), static_cast<uint8_t>(Reply::kType),
               [&reply](const char* body, std::size_t size) { return wire::decode(body, size, reply); }, &isDone, &done)) {
    gone();
  }
  if (isDone) {
    if (done.error == static_cast<uint32_t>(wire::ControlError::unknownDevice) ||
        done.error == static_cast<uint32_t>(wire::ControlError::unknownCall)) {
      throw std::invalid_argument("simwin: " + done.message);
    }
    if (done.error != 0) throw std::runtime_error("simwin: " + done.message);
    tell(done.notice);
    if constexpr (std::is_same<Reply, wire::Done>::value) return done;
    throw std::runtime_error("simwin: the machine server on " + socket_ + " answered badly");
  }
  return reply;
}

}  // namespace remote
}  // namespace detail
}  // namespace simwin
