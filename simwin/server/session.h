// One connected process on the machine server's event loop. Everything a session does runs on
// its strand, in the order its messages came: it reads frames as they arrive (the frame limit is
// checked before any memory is taken for a frame, which then grows only with the bytes that came),
// decodes each message once and hands it on; its answers go out in order through a bounded queue.
// A peer that does not greet, stops in the middle of a message or does not read what it is sent
// is dropped after a time-out, with a line in the server's log.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "simwin/protocol/messages.h"
#include "simwin/protocol/socket.h"

namespace simwin {
namespace detail {
struct Device;
}
namespace server {

class Server;

// A file a client opened on a kestrel device: what its handle stands for in the server.
struct ServerFile {
  uint64_t id = 0;
  std::shared_ptr<detail::Device> device;
  std::size_t index = 0;    // the device's in interface order
  uint32_t generation = 0;  // the device's when opened: an unplug since makes the file dead
  bool overlapped = false;
  std::atomic<uint32_t> pending{0};
  bool removed() const;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
  using Socket = boost::asio::basic_stream_socket<boost::asio::local::stream_protocol, Strand>;

  // Answers a session owes: one per request, held while its answer is on its way.
  struct Owed;

  Session(Server& server, Socket socket, const sock::Peer& peer, uint64_t number);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void start();
  // From any thread. Queues a framed message for the peer, after everything queued before.
  void send(std::string frame);
  // From any thread: a large text as snapshot pieces of call, each made when the one before has
  // gone (so the queue stays small), the last with last = 1; then owed is let go.
  void sendPieces(uint64_t call, std::shared_ptr<const std::string> text, uint64_t structure, uint32_t firstDevInst,
                  std::shared_ptr<Owed> owed);
  // From any thread: the armed calls changed; a machine client gets the newest list once.
  void faultsChanged();
  // From any thread: the machine changed; a machine client is sent frame (a machine-changed
  // message), which replaces one it has not started to read; then queued runs.
  void machineChanged(std::shared_ptr<const std::string> frame, std::function<void()> queued);
  // Once the loop has ended (no handler runs): the connection ends now.
  void closeNow();

  uint64_t number() const { return number_; }
  pid_t pid() const { return peer_.pid; }
  // program() and role() are set once greeted() is true.
  bool greeted() const { return greeted_.load(std::memory_order_acquire); }
  const std::string& program() const { return program_; }
  wire::Role role() const { return role_; }
  // "client pid N (program)" for the server's log.
  std::string who() const;

  void addFile(std::shared_ptr<ServerFile> file);
  std::shared_ptr<ServerFile> file(uint64_t id);
  void removeFile(uint64_t id);
  std::vector<std::shared_ptr<ServerFile>> files();

  // A request was taken: held until its answer is queued (see Owed).
  std::shared_ptr<Owed> owe();

  // From any thread. A snapshot with the images' bytes (a save) is made and held for this
  // session: false when kMaxImageSnapshots are held already (its peer does not read them).
  // imageSnapshotDone() when one is gone or was not made.
  static constexpr int kMaxImageSnapshots = 2;
  bool takeImageSnapshot();
  void imageSnapshotDone() { imageSnapshots_.fetch_sub(1); }
  // From any thread: the connection has ended (nothing more is sent to it).
  bool ended() const { return ended_.load(std::memory_order_acquire); }

 private:
  // A notice (faults armed, machine changed) is replaced by a newer one of its kind until it
  // starts to go.
  enum class Kind { answer, faults, machine };
  struct Out {
    std::string bytes;
    std::size_t sent = 0;
    Kind kind = Kind::answer;
  };
  struct Pieces {
    uint64_t call = 0;
    std::shared_ptr<const std::string> text;
    std::size_t at = 0;
    uint64_t structure = 0;
    uint32_t firstDevInst = 0;
    std::shared_ptr<Owed> owed;
  };
  enum class State { open, draining, closed };

  // All of these run on the strand.
  void waitToRead();
  void onReadable();
  bool take(const char* data, std::size_t size);
  void handle(const char* body, std::size_t size);
  void greet(const char* body, std::size_t size);
  void enqueue(std::string frame, Kind kind = Kind::answer);
  void waitToWrite();
  void onWritable();
  void drained();
  void pump();
  void armFrameTimer();
  void pauseReading(bool pause);
  void peerDone(const std::string& problem);
  void answered();
  void maybeFinish();
  void end(const std::string& why);
  void release(bool wait);
  void closeSocket();
  void sendFaults();

  Server& server_;
  Strand strand_;
  Socket socket_;
  const sock::Peer peer_;
  const uint64_t number_;
  std::string program_;
  wire::Role role_ = wire::Role::control;
  std::atomic<bool> greeted_{false};
  std::atomic<bool> ended_{false};
  std::atomic<int> imageSnapshots_{0};

  State state_ = State::open;
  // Reading: the header so far, then the body of the frame under way.
  unsigned char header_[wire::kHeaderSize] = {};
  std::size_t headerHave_ = 0;
  bool inBody_ = false;
  uint32_t frameSize_ = 0;
  std::string body_;
  bool readWaiting_ = false;
  bool readPaused_ = false;
  // What one wait for the peer reads: a request and more. Reading into it (not waiting for the
  // socket to be readable) lets the loop keep its interest in the socket as it is, where each
  // wait would cost a system call to set it again; what is more than it holds is read into the
  // loop thread's buffer.
  char inbox_[512];
  boost::asio::steady_timer greetingTimer_, frameTimer_, writeTimer_;
  bool frameTimerArmed_ = false;

  std::deque<Out> out_;
  std::size_t outBytes_ = 0;
  bool writeWaiting_ = false;
  std::deque<Pieces> pieces_;
  uint64_t faultsSent_ = 0;

  std::size_t owed_ = 0;
  bool releasing_ = false;
  std::size_t releases_ = 0;

  std::mutex filesMutex_;
  std::map<uint64_t, std::shared_ptr<ServerFile>> files_;
};

}  // namespace server
}  // namespace simwin
