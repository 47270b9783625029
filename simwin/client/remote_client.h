// The connection of a process on the shared machine to the machine server.
//
// Many threads share it: each request carries a call number, and one receiver thread takes
// every frame off the socket: answers go to the thread waiting for them; the driver's accesses
// to this process's memory and events are carried out at once, in order with the completions
// that follow them; completions of pending requests run the request's completion there.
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
#include <thread>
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
  // Connects and greets the server; throws std::runtime_error naming the socket when it can't.
  explicit Client(const std::string& socket);
  ~Client();  // never while the receiver runs: a process keeps its connection to its end
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& socket() const { return socket_; }
  // The calls armed when the server welcomed this process.
  const std::vector<std::string>& armedAtStart() const { return armedAtStart_; }
  bool alive() const { return !lost_.load(std::memory_order_acquire); }

  // Starts the receiver; the hooks below are set before.
  void start();
  // In the child of a fork: closes this process's copy of the connection and nothing else (the
  // parent goes on with it). The object is never used again.
  void forgetAfterFork();

  // Hooks, set once before start(): the driver signals an event of this process;
  // the server announces the armed calls; the server is gone.
  std::function<bool(uint64_t handle)> signalEvent;
  std::function<void(const std::vector<std::string>& functions)> faultsArmed;
  std::function<void()> lostServer;

  // The machine. False (or an error) when the server is gone.
  bool epoch(uint64_t& structure, std::vector<uint8_t>& presence);
  bool snapshot(std::string& text, uint64_t& structure, uint32_t& firstDevInst);
  // A file on a device path: 0 and the server's file, or the Win32 error of CreateFileA.
  DWORD open(const std::string& path, bool overlapped, uint64_t& file, uint32_t& device);
  // The last handle of the file is closed: the server finishes what it still has pending.
  void close(uint64_t file);
  // As KestrelDriver::dispatch: done runs exactly once, before dispatch returns when the driver
  // finished the request at once, else from the receiver thread.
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
  struct Waiter {
    std::condition_variable ready;
    bool done = false;
    std::string body;
    std::string assembled;  // the text of a snapshot's pieces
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
  bool send(const std::string& body);
  // Sends body (whose call is call) and waits for the answer; false when the server is gone.
  bool request(uint64_t call, const std::string& body, std::string& answer, std::string* assembled = nullptr);
  void receive();
  void route(const std::string& body);
  void finishIo(const wire::IoDone& done);
  void lose(const std::string& why);
  [[noreturn]] void gone() const;

  std::string socket_;
  std::vector<std::string> armedAtStart_;
  sock::Fd fd_;
  std::mutex sendMutex_;
  std::atomic<uint64_t> nextCall_{1};
  std::atomic<bool> lost_{false};
  std::atomic<bool> started_{false};

  std::mutex mutex_;  // guards the maps and everything in their entries
  std::map<uint64_t, Waiter*> waiters_;
  std::map<uint64_t, std::shared_ptr<IoOp>> ios_;
};

template <class Request, class Reply>
Reply Client::ask(Request message) {
  message.call = newCall();
  std::string answer;
  if (!request(message.call, wire::encode(message), answer)) gone();
  if (wire::typeOf(answer) == static_cast<uint8_t>(wire::Type::done)) {
    wire::Done done;
    wire::decode(answer, done);
    if (done.error == static_cast<uint32_t>(wire::ControlError::unknownDevice) ||
        done.error == static_cast<uint32_t>(wire::ControlError::unknownCall)) {
      throw std::invalid_argument("simwin: " + done.message);
    }
    if (done.error != 0) throw std::runtime_error("simwin: " + done.message);
    if constexpr (std::is_same<Reply, wire::Done>::value) return done;
  }
  Reply reply;
  if (!wire::decode(answer, reply)) throw std::runtime_error("simwin: the machine server on " + socket_ + " answered badly");
  return reply;
}

}  // namespace remote
}  // namespace detail
}  // namespace simwin
