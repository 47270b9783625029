#include "simwin/server/session.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include "simwin/machine/model.h"
#include "simwin/server/server.h"

namespace simwin {
namespace server {
namespace {

using namespace std::chrono_literals;

// A process that connects must greet within this time, and one that starts a message must send
// the rest of it within this time; a peer that has not taken any of what waits for it within
// this time does not read, and is dropped.
constexpr auto kGreetingTimeout = 10s;
constexpr auto kFrameTimeout = 10s;
constexpr auto kWriteTimeout = 10s;
// What may wait for a peer in the server besides the message going out: more, and the peer does
// not read (it is dropped); half as much, and its requests wait in the socket until it has read.
constexpr std::size_t kQueueLimit = 1u << 20;
// A large snapshot goes out in pieces of this size, each when the one before is gone.
constexpr std::size_t kPieceSize = 1u << 20;
// Bytes taken off the socket in one go, and the reads in one turn of the loop.
constexpr std::size_t kReadChunk = 64u * 1024u;
constexpr int kReadsPerTurn = 16;

char* readBuffer() {
  // One per thread of the loop: an idle connection holds no buffer of its own.
  thread_local std::unique_ptr<char[]> buffer(new char[kReadChunk]);
  return buffer.get();
}

}  // namespace

bool ServerFile::removed() const { return !device->present.load() || device->generation.load() != generation; }

// One answer the session owes its peer; when the last holder lets go (the answer is queued, or
// the request was dropped), the session counts it paid. A session whose peer is done ends once
// it owes nothing and everything queued has gone.
struct Session::Owed {
  std::shared_ptr<Session> session;
  explicit Owed(std::shared_ptr<Session> s) : session(std::move(s)) {}
  ~Owed() {
    std::shared_ptr<Session> s = std::move(session);
    if (s->server_.stopping()) return;  // the loop is going: nobody waits for the count
    boost::asio::dispatch(s->strand_, [s] { s->answered(); });
  }
};

Session::Session(Server& server, Socket socket, const sock::Peer& peer, uint64_t number)
    : server_(server),
      strand_(socket.get_executor()),
      socket_(std::move(socket)),
      peer_(peer),
      number_(number),
      greetingTimer_(strand_),
      frameTimer_(strand_),
      writeTimer_(strand_) {}

Session::~Session() = default;

std::string Session::who() const {
  return "client pid " + std::to_string(peer_.pid) + (program_.empty() ? "" : " (" + program_ + ")");
}

void Session::start() {
  auto self = shared_from_this();
  boost::asio::dispatch(strand_, [self] {
    self->greetingTimer_.expires_after(kGreetingTimeout);
    self->greetingTimer_.async_wait([self](const boost::system::error_code& ec) {
      if (ec || self->greeted() || self->state_ == State::closed) return;
      self->end("a process (pid " + std::to_string(self->peer_.pid) + ") connected and did not greet within " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kGreetingTimeout).count()) +
                " s; closing it");
    });
    self->waitToRead();
  });
}

bool Session::takeImageSnapshot() {
  if (imageSnapshots_.fetch_add(1) < kMaxImageSnapshots) return true;
  imageSnapshots_.fetch_sub(1);
  return false;
}

std::shared_ptr<Session::Owed> Session::owe() {
  ++owed_;
  return std::make_shared<Owed>(shared_from_this());
}

void Session::answered() {
  if (owed_ > 0) --owed_;
  maybeFinish();
}

// ---- reading

void Session::waitToRead() {
  if (readWaiting_ || readPaused_ || state_ != State::open) return;
  readWaiting_ = true;
  auto self = shared_from_this();
  socket_.async_read_some(boost::asio::buffer(inbox_), [self](const boost::system::error_code& ec, std::size_t got) {
    self->readWaiting_ = false;
    if (ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset) {
      if (self->state_ != State::open) return;
      self->peerDone(self->headerHave_ > 0 || self->inBody_ ? "the stream ended inside a frame (truncated message)" : "");
      return;
    }
    if (ec) {
      if (self->state_ == State::open) self->end(self->who() + ": " + ec.message() + "; closing its connection");
      return;
    }
    if (self->state_ != State::open) return;
    if (!self->take(self->inbox_, got)) return;
    if (self->state_ != State::open || self->readPaused_) return;
    if (got == sizeof self->inbox_) {
      self->onReadable();  // more may wait in the socket
      return;
    }
    self->armFrameTimer();
    self->waitToRead();
  });
}

void Session::onReadable() {
  if (state_ != State::open || readPaused_) return;
  char* buffer = readBuffer();
  for (int turn = 0; turn < kReadsPerTurn; ++turn) {
    const ssize_t got = ::recv(socket_.native_handle(), buffer, kReadChunk, MSG_DONTWAIT);
    if (got > 0) {
      if (!take(buffer, static_cast<std::size_t>(got))) return;
      if (state_ != State::open || readPaused_) return;
      if (static_cast<std::size_t>(got) < kReadChunk) break;  // the wait tells when more comes
      continue;
    }
    if (got == 0) {
      peerDone(headerHave_ > 0 || inBody_ ? "the stream ended inside a frame (truncated message)" : "");
      return;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    if (errno == ECONNRESET) {
      peerDone("");
      return;
    }
    end(who() + ": read failed: " + std::strerror(errno) + "; closing its connection");
    return;
  }
  armFrameTimer();
  waitToRead();
}

bool Session::take(const char* data, std::size_t size) {
  while (size > 0 && state_ == State::open) {
    if (!inBody_) {
      const std::size_t k = std::min(wire::kHeaderSize - headerHave_, size);
      std::memcpy(header_ + headerHave_, data, k);
      headerHave_ += k;
      data += k;
      size -= k;
      if (headerHave_ < wire::kHeaderSize) break;
      headerHave_ = 0;
      frameSize_ = wire::frameLength(header_);
      // The limit holds before any memory is taken for the frame.
      if (frameSize_ == 0 || frameSize_ > wire::kMaxFrameSize) {
        end(who() + ": " +
            (frameSize_ == 0 ? std::string("empty frame")
                             : "frame of " + std::to_string(frameSize_) + " bytes is larger than the limit of " +
                                   std::to_string(wire::kMaxFrameSize)) +
            "; closing its connection");
        return false;
      }
      if (size >= frameSize_) {  // the whole frame is here: no copy
        handle(data, frameSize_);
        data += frameSize_;
        size -= frameSize_;
        continue;
      }
      inBody_ = true;
      body_.clear();
    }
    const std::size_t k = std::min<std::size_t>(frameSize_ - body_.size(), size);
    if (body_.capacity() < body_.size() + k) {
      // Grows with what came, never past the frame's size.
      body_.reserve(std::min<std::size_t>(frameSize_, std::max({body_.size() + k, 2 * body_.capacity(), std::size_t(4096)})));
    }
    body_.append(data, k);
    data += k;
    size -= k;
    if (body_.size() == frameSize_) {
      inBody_ = false;
      handle(body_.data(), body_.size());
      if (body_.capacity() > kReadChunk) {
        std::string().swap(body_);
      } else {
        body_.clear();
      }
    }
  }
  return state_ == State::open;
}

void Session::armFrameTimer() {
  const bool partial = (headerHave_ > 0 || inBody_) && state_ == State::open;
  if (!partial) {
    if (frameTimerArmed_) frameTimer_.cancel();
    frameTimerArmed_ = false;
    return;
  }
  if (frameTimerArmed_) return;
  frameTimerArmed_ = true;
  frameTimer_.expires_after(kFrameTimeout);
  auto self = shared_from_this();
  frameTimer_.async_wait([self](const boost::system::error_code& ec) {
    if (ec) return;
    self->frameTimerArmed_ = false;
    if (self->state_ != State::open || !(self->headerHave_ > 0 || self->inBody_)) return;
    if (self->readPaused_) {  // the server holds the rest back, not the peer
      self->armFrameTimer();
      return;
    }
    self->end(self->who() + ": sent part of a message and nothing more for " +
              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kFrameTimeout).count()) +
              " s; closing its connection");
  });
}

void Session::pauseReading(bool pause) {
  if (readPaused_ == pause) return;
  readPaused_ = pause;
  // A read still under way goes on from its own answer; one beside it could take later bytes first.
  if (!pause && !readWaiting_) {
    // What came meanwhile may be waiting in the socket already.
    auto self = shared_from_this();
    boost::asio::post(strand_, [self] { self->onReadable(); });
  }
}

void Session::handle(const char* body, std::size_t size) {
  if (!greeted()) {
    greet(body, size);
    return;
  }
  const uint8_t type = static_cast<uint8_t>(body[0]);
  try {
    if (handleControl(server_, *this, type, body, size)) return;
    if (handleMachine(server_, *this, type, body, size)) return;
  } catch (const BadMessage& bad) {
    end(who() + ": " + bad.why + "; closing its connection");
    return;
  }
  if (wire::typeName(type) == std::string("unknown")) {
    end(who() + ": malformed unknown message; closing its connection");
  } else {
    end(who() + " sent a " + wire::typeName(type) + " message, which a client never sends; closing its connection");
  }
}

void Session::greet(const char* body, std::size_t size) {
  wire::Hello hello;
  if (!wire::decode(body, size, hello) || hello.magic != wire::kMagic) {
    end("a process (pid " + std::to_string(peer_.pid) + ") that does not speak the machine protocol connected; closing it");
    return;
  }
  greetingTimer_.cancel();
  program_ = hello.program.substr(0, 64);
  role_ = hello.role == static_cast<uint8_t>(wire::Role::machine) ? wire::Role::machine : wire::Role::control;
  if (hello.version != wire::kProtocolVersion) {
    wire::Refused refused;
    refused.reason = "simwin: this process speaks version " + std::to_string(hello.version) +
                     " of the machine protocol and the server version " + std::to_string(wire::kProtocolVersion) +
                     "; use simwin and libsimwin of one build";
    enqueue(wire::encodeFrame(refused));
    peerDone("");  // it goes once the refusal is out
    return;
  }
  wire::Welcome welcome;
  welcome.serverPid = static_cast<uint32_t>(server_.pid());
  welcome.armedCalls = server_.faults().armed(faultsSent_);  // they apply from the process's first call on
  std::shared_ptr<const std::string> rest;
  if (role_ == wire::Role::machine) {
    const Server::Snapshot snapshot = server_.welcomeSnapshot();
    welcome.structure = snapshot.structure;
    welcome.firstDevInst = snapshot.firstDevInst;
    welcome.presence = snapshot.presence;
    const std::string& text = *snapshot.text;
    const std::size_t first = std::min(text.size(), kPieceSize);
    welcome.snapshot.assign(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(first));
    if (first < text.size()) {
      welcome.more = 1;
      pieces_.push_back({0, snapshot.text, first, snapshot.structure, snapshot.firstDevInst, nullptr});
    }
  }
  // From here on broadcasts reach this session, after its welcome.
  greeted_.store(true, std::memory_order_release);
  enqueue(wire::encodeFrame(welcome));
  pump();
}

// ---- writing

void Session::send(std::string frame) {
  auto self = shared_from_this();
  boost::asio::dispatch(strand_, [self, frame = std::move(frame)]() mutable { self->enqueue(std::move(frame)); });
}

void Session::sendPieces(uint64_t call, std::shared_ptr<const std::string> text, uint64_t structure,
                         uint32_t firstDevInst, std::shared_ptr<Owed> owed) {
  auto self = shared_from_this();
  boost::asio::dispatch(strand_, [self, call, text = std::move(text), structure, firstDevInst, owed = std::move(owed)]() mutable {
    if (self->state_ == State::closed) return;
    self->pieces_.push_back({call, std::move(text), 0, structure, firstDevInst, std::move(owed)});
    self->pump();
  });
}

void Session::pump() {
  // The next piece only once the queue has room, so a large snapshot never waits whole in it.
  while (!pieces_.empty() && outBytes_ == 0 && state_ != State::closed) {
    Pieces& p = pieces_.front();
    wire::SnapshotPiece piece;
    piece.call = p.call;
    piece.structure = p.structure;
    piece.firstDevInst = p.firstDevInst;
    const std::size_t size = std::min(p.text->size() - p.at, kPieceSize);
    piece.text.assign(p.text->begin() + static_cast<std::ptrdiff_t>(p.at),
                      p.text->begin() + static_cast<std::ptrdiff_t>(p.at + size));
    p.at += size;
    piece.last = p.at == p.text->size() ? 1 : 0;
    std::shared_ptr<Owed> owed;
    if (piece.last) {
      owed = std::move(p.owed);
      pieces_.pop_front();
    }
    enqueue(wire::encodeFrame(piece));
  }
  maybeFinish();
}

void Session::faultsChanged() {
  auto self = shared_from_this();
  boost::asio::post(strand_, [self] { self->sendFaults(); });
}

void Session::sendFaults() {
  if (!greeted() || role_ != wire::Role::machine || state_ == State::closed) return;
  uint64_t changes = 0;
  wire::FaultsArmed message;
  message.functions = server_.faults().armed(changes);
  if (changes <= faultsSent_) return;  // the welcome or an earlier message had this list already
  faultsSent_ = changes;
  enqueue(wire::encodeFrame(message), Kind::faults);
}

void Session::machineChanged(std::shared_ptr<const std::string> frame, std::function<void()> queued) {
  auto self = shared_from_this();
  boost::asio::dispatch(strand_, [self, frame = std::move(frame), queued = std::move(queued)] {
    if (self->greeted() && self->role_ == wire::Role::machine && self->state_ != State::closed) {
      self->enqueue(*frame, Kind::machine);
    }
    queued();
  });
}

void Session::enqueue(std::string frame, Kind kind) {
  if (state_ == State::closed) return;
  if (kind != Kind::answer) {
    // A notice the peer has not started to read is replaced by the newer one, in its place.
    for (auto it = out_.rbegin(); it != out_.rend(); ++it) {
      if (it->kind == kind && it->sent == 0) {
        outBytes_ += frame.size();
        outBytes_ -= it->bytes.size();
        it->bytes = std::move(frame);
        return;
      }
    }
  }
  std::size_t sent = 0;
  if (out_.empty()) {
    // Nothing waits: straight into the socket, which nearly always takes it.
    const ssize_t n = ::send(socket_.native_handle(), frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(frame.size())) return;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      peerDone("");  // the peer is gone: what it would have read goes nowhere
      out_.clear();
      outBytes_ = 0;
      return;
    }
    sent = n > 0 ? static_cast<std::size_t>(n) : 0;
  } else if (outBytes_ > kQueueLimit) {
    end(who() + " does not read what the server sends (more than " + std::to_string(kQueueLimit) +
        " bytes wait for it); closing its connection");
    return;
  }
  outBytes_ += frame.size() - sent;
  out_.push_back({std::move(frame), sent, kind});
  if (outBytes_ > kQueueLimit / 2) pauseReading(true);
  waitToWrite();
}

void Session::waitToWrite() {
  if (writeWaiting_ || state_ == State::closed) return;
  writeWaiting_ = true;
  writeTimer_.expires_after(kWriteTimeout);
  auto self = shared_from_this();
  writeTimer_.async_wait([self](const boost::system::error_code& ec) {
    if (ec || !self->writeWaiting_ || self->state_ == State::closed) return;
    self->end(self->who() + " has not read what the server sends for " +
              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kWriteTimeout).count()) + " s (" +
              std::to_string(self->outBytes_) + " bytes wait for it); closing its connection");
  });
  socket_.async_wait(Socket::wait_write, [self](const boost::system::error_code& ec) {
    if (self->state_ == State::closed) return;
    if (ec) {
      self->peerDone("");
      return;
    }
    self->onWritable();
  });
}

void Session::onWritable() {
  iovec pieces[32];
  int count = 0;
  for (auto it = out_.begin(); it != out_.end() && count < 32; ++it, ++count) {
    pieces[count].iov_base = &it->bytes[it->sent];
    pieces[count].iov_len = it->bytes.size() - it->sent;
  }
  msghdr message{};
  message.msg_iov = pieces;
  message.msg_iovlen = static_cast<std::size_t>(count);
  ssize_t n = ::sendmsg(socket_.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    writeWaiting_ = false;
    writeTimer_.cancel();
    out_.clear();
    outBytes_ = 0;
    peerDone("");
    return;
  }
  std::size_t left = n > 0 ? static_cast<std::size_t>(n) : 0;
  outBytes_ -= left;
  while (left > 0) {
    Out& front = out_.front();
    const std::size_t k = std::min(left, front.bytes.size() - front.sent);
    front.sent += k;
    left -= k;
    if (front.sent == front.bytes.size()) out_.pop_front();
  }
  writeWaiting_ = false;
  if (out_.empty()) {
    writeTimer_.cancel();
    drained();
    return;
  }
  if (n > 0) writeTimer_.cancel();  // progress: a new time-out from now
  waitToWrite();
}

void Session::drained() {
  pauseReading(false);
  pump();
  maybeFinish();
}

// ---- ending

void Session::peerDone(const std::string& problem) {
  if (state_ != State::open) return;
  if (!problem.empty()) server_.say(who() + ": " + problem + "; closing its connection");
  // No more requests; the answers owed still go out, then the connection ends.
  state_ = State::draining;
  greetingTimer_.cancel();
  frameTimer_.cancel();
  maybeFinish();
}

void Session::maybeFinish() {
  if (state_ != State::draining || owed_ > 0) return;
  if (!releasing_) {
    // Its files are closed in their devices' lanes, after the requests already there, which
    // cancels what they have pending; their completions go out before the connection ends.
    releasing_ = true;
    release(true);
  }
  if (releases_ > 0 || !out_.empty() || !pieces_.empty()) return;
  state_ = State::closed;
  ended_.store(true, std::memory_order_release);
  writeTimer_.cancel();
  closeSocket();
  server_.remove(*this);
}

void Session::release(bool wait) {
  std::map<uint64_t, std::shared_ptr<ServerFile>> files;
  {
    std::lock_guard<std::mutex> guard(filesMutex_);
    files.swap(files_);
  }
  auto self = shared_from_this();
  for (auto& f : files) {
    std::shared_ptr<ServerFile> file = f.second;
    if (wait) ++releases_;
    const bool queued = server_.lanes().post(*file->device, [self, file, wait](bool) {
      closeInDriver(*file);
      if (wait) {
        boost::asio::dispatch(self->strand_, [self] {
          --self->releases_;
          self->maybeFinish();
        });
      }
    });
    if (!queued && wait) --releases_;
  }
}

void Session::end(const std::string& why) {
  if (state_ == State::closed) return;
  if (!why.empty()) server_.say(why);
  state_ = State::closed;
  ended_.store(true, std::memory_order_release);
  greetingTimer_.cancel();
  frameTimer_.cancel();
  writeTimer_.cancel();
  out_.clear();
  outBytes_ = 0;
  pieces_.clear();
  closeSocket();
  if (!releasing_) {
    releasing_ = true;
    release(false);
  }
  server_.remove(*this);
}

void Session::closeSocket() {
  boost::system::error_code ignored;
  socket_.shutdown(Socket::shutdown_both, ignored);
  socket_.close(ignored);
}

void Session::closeNow() {
  state_ = State::closed;
  ended_.store(true, std::memory_order_release);
  out_.clear();
  pieces_.clear();
  closeSocket();
}

// ---- files

void Session::addFile(std::shared_ptr<ServerFile> file) {
  std::lock_guard<std::mutex> guard(filesMutex_);
  files_[file->id] = std::move(file);
}

std::shared_ptr<ServerFile> Session::file(uint64_t id) {
  std::lock_guard<std::mutex> guard(filesMutex_);
  auto it = files_.find(id);
  return it == files_.end() ? nullptr : it->second;
}

void Session::removeFile(uint64_t id) {
  std::lock_guard<std::mutex> guard(filesMutex_);
  files_.erase(id);
}

std::vector<std::shared_ptr<ServerFile>> Session::files() {
  std::lock_guard<std::mutex> guard(filesMutex_);
  std::vector<std::shared_ptr<ServerFile>> all;
  for (const auto& f : files_) all.push_back(f.second);
  return all;
}

}  // namespace server
}  // namespace simwin
