#include "simwin/client/remote_client.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "codegen/kestrelProtocol.h"
#include "simwin/kestrelDriver.h"
#include "zyvela/protons/driver/windowsU/asyncCallProtocol.h"

namespace simwin {
namespace detail {
namespace remote {

namespace {

constexpr int kGreetingSeconds = 10;
constexpr std::size_t kReadChunk = 64 * 1024;

// size bytes of this process's memory at address; false when they cannot be read (a bad
// address), without touching them. Where the system does not let a process read itself this
// way, a plain copy, as the driver in the process would make.
bool copyOwnMemory(uint64_t address, std::size_t size, std::vector<uint8_t>& to) {
  to.resize(size);
  iovec local{to.data(), size};
  iovec remote{reinterpret_cast<void*>(static_cast<uintptr_t>(address)), size};
  const ssize_t got = ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
  if (got == static_cast<ssize_t>(size)) return true;
  if (got >= 0 || errno == EFAULT) return false;
  std::memcpy(to.data(), remote.iov_base, size);
  return true;
}

void attach(wire::Io& message, uint64_t address, std::size_t size) {
  if (address == 0 || size == 0) return;
  wire::MemoryRange range;
  range.address = address;
  if (copyOwnMemory(address, size, range.data)) message.memory.push_back(std::move(range));
}

}  // namespace

Client::Client(const std::string& socket) : socket_(socket), buffer_(new char[kReadChunk]) {
  try {
    fd_ = sock::connectTo(socket);
  } catch (const sock::SocketError& e) {
    throw std::runtime_error(e.what());
  }
  wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_) throw std::runtime_error(std::string("cannot make an event descriptor: ") + std::strerror(errno));
  wire::Hello hello;
  hello.role = static_cast<uint8_t>(wire::Role::machine);
  hello.pid = static_cast<uint32_t>(::getpid());
  hello.program = program_invocation_short_name;
  if (!send(wire::encodeFrame(hello))) {
    // A server that refuses this process (at its descriptor limit) says why and closes at once,
    // maybe before the hello went: what it said is read all the same.
    greet();
    throw std::runtime_error("the machine server on " + socket + " closed the connection");
  }
  greet();
}

void Client::greet() {
  // The greeting is read here, before the receiver starts, and waited for a bounded time: a
  // server that does not answer is as unreachable as one that is not there.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kGreetingSeconds);
  const std::string silent = "the machine server on " + socket_ + " did not answer within " +
                             std::to_string(kGreetingSeconds) + " s";
  auto next = [&](std::string& body) {
    for (;;) {
      if (reader_.next(body)) return;
      if (reader_.failed()) throw std::runtime_error("the machine server on " + socket_ + " sent a bad greeting: " + reader_.error());
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_.get(), POLLIN, 0};
      const int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) throw std::runtime_error(silent);
      const ssize_t got = ::recv(fd_.get(), buffer_.get(), kReadChunk, MSG_DONTWAIT);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) throw std::runtime_error("the machine server on " + socket_ + " closed the connection");
      reader_.feed(buffer_.get(), static_cast<std::size_t>(got));
    }
  };
  std::string body;
  next(body);
  wire::Refused refused;
  if (wire::decode(body, refused)) throw std::runtime_error(refused.reason);
  wire::Welcome welcome;
  if (!wire::decode(body, welcome)) throw std::runtime_error("the machine server on " + socket_ + " did not welcome this process");
  armedAtStart_ = std::move(welcome.armedCalls);
  structure_ = welcome.structure;
  presence_ = std::move(welcome.presence);
  welcomeFirstDevInst_ = welcome.firstDevInst;
  welcomeText_.assign(welcome.snapshot.begin(), welcome.snapshot.end());
  // A machine larger than one message comes on in pieces.
  for (bool more = welcome.more != 0; more;) {
    next(body);
    wire::SnapshotPiece piece;
    if (!wire::decode(body, piece) || piece.call != 0) {
      throw std::runtime_error("the machine server on " + socket_ + " sent a bad greeting");
    }
    welcomeText_.append(piece.text.begin(), piece.text.end());
    more = piece.last == 0;
  }
}

void Client::takeWelcomeMachine(std::string& text, uint64_t& structure, uint32_t& firstDevInst) {
  text = std::move(welcomeText_);
  welcomeText_.clear();
  structure = structure_;
  firstDevInst = welcomeFirstDevInst_;
}

void Client::start() {
  // The connection lasts as long as the process; its receiver ends with it (or with the server).
  started_.store(true);
  std::thread([this] { receive(); }).detach();
}

void Client::forgetAfterFork() {
  // Closing the child's copies leaves the connection to the parent; a shutdown would end it.
  ::close(fd_.release());
  ::close(wake_.release());
  lost_.store(true);
}

Client::~Client() { ::shutdown(fd_.get(), SHUT_RDWR); }

void Client::gone() const { throw ServerGone("simwin: the machine server on " + socket_ + " is gone"); }

void Client::tell(const std::string& notice) const {
  if (notice.empty()) return;
  std::fprintf(stderr, "simwin: the machine server on %s made the change but could not keep it in its state file: %s\n",
               socket_.c_str(), notice.c_str());
  std::fflush(stderr);
}

bool Client::send(const std::string& frame) {
  if (lost_.load(std::memory_order_acquire)) return false;
  requests_.fetch_add(1, std::memory_order_relaxed);
  bool sent;
  int error;
  {
    std::lock_guard<std::mutex> guard(sendMutex_);
    sent = sock::sendAll(fd_.get(), frame.data(), frame.size());
    error = errno;
  }
  // A connection that takes nothing more is a lost server, even while nobody reads.
  if (!sent && started_.load()) lose(std::string("sending failed: ") + std::strerror(error));
  return sent;
}

// ---- reading

bool Client::readFrame(std::string& body, bool receiver) {
  for (;;) {
    if (reader_.next(body)) return true;
    if (reader_.failed()) {
      lose("sent a bad stream: " + reader_.error());
      return false;
    }
    if (receiver) {
      // The receiver gives way to a caller that wants to read its own answer.
      pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        lose(std::string("waiting failed: ") + std::strerror(errno));
        return false;
      }
      if (fds[1].revents & POLLIN) {
        uint64_t count = 0;
        ssize_t ignored = ::read(wake_.get(), &count, sizeof count);
        (void)ignored;
        std::lock_guard<std::mutex> guard(mutex_);
        receiverWoken_ = false;
        if (waiting_ > 0 || pendingIos_ == 0 || lost_.load()) {
          body.clear();
          return true;  // an empty body: stop reading
        }
      }
      if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    }
    const ssize_t got = ::recv(fd_.get(), buffer_.get(), kReadChunk, receiver ? MSG_DONTWAIT : 0);
    if (got > 0) {
      reader_.feed(buffer_.get(), static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    std::string why;
    if (got < 0 && errno != ECONNRESET) {
      why = std::string("read failed: ") + std::strerror(errno);
    } else if (reader_.partial()) {
      why = "the stream ended inside a frame (truncated message)";
    }
    lose(why);
    return false;
  }
}

void Client::handOver() {
  // The socket is free: a thread waiting for an answer reads next; with none, the receiver
  // reads while requests are pending (or frames are left over).
  if (waiting_ > 0) {
    for (auto& w : waiters_) {
      if (!w.second->done) w.second->ready.notify_all();
    }
    for (auto& io : ios_) {
      if (!io.second->answered) io.second->ready.notify_all();
    }
    return;
  }
  // Only when the receiver has something to read: a wake-up for nothing costs the calling thread
  // a futex call and a fight for the lock with the receiver at every request.
  if (pendingIos_ > 0 || reader_.ready() || lost_.load()) receiverReady_.notify_one();
}

void Client::await(std::unique_lock<std::mutex>& lock, std::condition_variable& ready, const std::function<bool()>& answered) {
  ++waiting_;
  while (!answered() && !lost_.load()) {
    if (!reading_) {
      reading_ = true;
      lock.unlock();
      std::string body;
      bool alive = true;
      for (;;) {
        if (!readFrame(body, false)) {
          alive = false;
          break;
        }
        if (!route(body)) {
          alive = false;
          break;
        }
        std::lock_guard<std::mutex> guard(mutex_);
        if (answered()) break;
      }
      lock.lock();
      reading_ = false;
      (void)alive;
      continue;
    }
    if (receiverReading_ && !receiverWoken_) {
      // The receiver is reading: it lets go for this thread.
      receiverWoken_ = true;
      const uint64_t one = 1;
      ssize_t ignored = ::write(wake_.get(), &one, sizeof one);
      (void)ignored;
    }
    ready.wait(lock);
  }
  --waiting_;
  if (!reading_) handOver();
}

void Client::receive() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    receiverReady_.wait(lock, [this] {
      return lost_.load() || (!reading_ && waiting_ == 0 && (pendingIos_ > 0 || reader_.ready()));
    });
    if (lost_.load()) return;
    reading_ = true;
    receiverReading_ = true;
    lock.unlock();
    std::string body;
    for (;;) {
      if (!readFrame(body, true)) break;
      if (body.empty()) break;  // a caller wants the socket, or nothing is pending any more
      if (!route(body)) break;
      std::lock_guard<std::mutex> guard(mutex_);
      if (waiting_ > 0 || (pendingIos_ == 0 && !reader_.ready())) break;
    }
    lock.lock();
    reading_ = false;
    receiverReading_ = false;
    if (waiting_ > 0) handOver();
  }
}

void Client::applyEffects(const std::vector<wire::Effect>& effects) {
  for (const wire::Effect& e : effects) {
    if (e.kind == static_cast<uint8_t>(wire::EffectKind::write)) {
      auto* to = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(e.address));
      if (to != nullptr && !e.data.empty()) std::memcpy(to, e.data.data(), e.data.size());
    } else if (signalEvent) {
      signalEvent(e.address);
    }
  }
}

bool Client::route(const std::string& body) {
  const uint8_t type = wire::typeOf(body);
  auto bad = [&] {
    lose("sent a malformed " + std::string(wire::typeName(type)) + " message");
    return false;
  };
  switch (static_cast<wire::Type>(type)) {
    case wire::Type::ioPending: {
      wire::IoPending m;
      if (!wire::decode(body, m)) return bad();
      applyEffects(m.effects);
      std::lock_guard<std::mutex> guard(mutex_);
      auto it = ios_.find(m.call);
      if (it != ios_.end() && !it->second->answered) {
        it->second->pending = true;
        it->second->answered = true;
        ++pendingIos_;
        it->second->ready.notify_all();
      }
      return true;
    }
    case wire::Type::ioDone: {
      wire::IoDone m;
      if (!wire::decode(body, m)) return bad();
      applyEffects(m.effects);  // the driver's writes land before the completion
      tell(m.notice);
      finishIo(m);
      return true;
    }
    case wire::Type::writeMemory: {
      wire::WriteMemory m;
      if (!wire::decode(body, m)) return bad();
      auto* to = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(m.address));
      if (to != nullptr && !m.data.empty()) std::memcpy(to, m.data.data(), m.data.size());
      return true;
    }
    case wire::Type::signalEvent: {
      wire::SignalEvent m;
      if (!wire::decode(body, m)) return bad();
      if (signalEvent) signalEvent(m.handle);
      return true;
    }
    case wire::Type::snapshotPiece: {
      wire::SnapshotPiece m;
      if (!wire::decode(body, m)) return bad();
      std::lock_guard<std::mutex> guard(mutex_);
      auto it = waiters_.find(m.call);
      if (it == waiters_.end() || it->second->done || it->second->assembled == nullptr) return true;
      Waiter& w = *it->second;
      w.assembled->text.append(m.text.begin(), m.text.end());
      if (m.last) {
        w.assembled->structure = m.structure;
        w.assembled->firstDevInst = m.firstDevInst;
        w.ok = true;
        w.done = true;
        w.ready.notify_all();
      }
      return true;
    }
    case wire::Type::faultsArmed: {
      wire::FaultsArmed m;
      if (!wire::decode(body, m)) return bad();
      if (faultsArmed) faultsArmed(m.functions);
      return true;
    }
    case wire::Type::machineChanged: {
      wire::MachineChanged m;
      if (!wire::decode(body, m)) return bad();
      std::lock_guard<std::mutex> guard(mutex_);
      structure_ = m.structure;
      presence_ = std::move(m.presence);
      return true;
    }
    default:
      break;
  }
  // An answer: it names its call in its first field, and is decoded once, where its caller wants it.
  uint64_t call = 0;
  if (!wire::callOf(body.data(), body.size(), call)) return bad();
  bool ok = true;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = waiters_.find(call);
    if (it == waiters_.end() || it->second->done) return true;
    Waiter& w = *it->second;
    if (type == static_cast<uint8_t>(wire::Type::done)) {
      w.isDone = true;
      w.ok = wire::decode(body, w.doneReply);
    } else if (type == w.type) {
      w.ok = w.take(body.data(), body.size());
    } else {
      return true;  // not the answer it waits for
    }
    ok = w.ok;
    w.done = true;
    w.ready.notify_all();
  }
  return ok ? true : bad();
}

void Client::finishIo(wire::IoDone& done) {
  std::shared_ptr<IoOp> op;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = ios_.find(done.call);
    if (it == ios_.end()) return;
    op = it->second;
    ios_.erase(it);
    // The output of a buffered request is copied back when it completes.
    const std::size_t size = std::min<std::size_t>(done.output.size(), op->outputSize);
    if (size > 0) std::memcpy(op->output, done.output.data(), size);
    op->error = done.error;
    op->bytes = done.bytes;
    if (!op->pending) {
      op->answered = true;  // at once: the issuing thread runs the completion
      op->ready.notify_all();
      return;
    }
    --pendingIos_;
  }
  IoCompletion finish = std::move(op->done);
  finish(done.error, done.bytes);
}

// ---- requests

bool Client::request(uint64_t call, const std::string& frame, uint8_t type,
                     std::function<bool(const char*, std::size_t)> take, bool* isDone, wire::Done* done,
                     Assembly* assembled) {
  Waiter waiter;
  waiter.type = type;
  waiter.take = std::move(take);
  waiter.assembled = assembled;
  std::unique_lock<std::mutex> lock(mutex_);
  if (lost_.load()) return false;
  waiters_[call] = &waiter;
  lock.unlock();
  const bool sent = send(frame);
  lock.lock();
  if (sent) await(lock, waiter.ready, [&waiter] { return waiter.done; });
  waiters_.erase(call);
  if (!sent || !waiter.done || !waiter.ok) return false;
  if (waiter.isDone) {
    if (isDone == nullptr) return false;  // a done where a reply of its own was due
    *isDone = true;
    *done = std::move(waiter.doneReply);
  }
  return true;
}

bool Client::epoch(uint64_t& structure, std::vector<uint8_t>& presence) {
  wire::Epoch message;
  message.call = newCall();
  wire::EpochReply reply;
  // Decoded where it is read, in order with the machine-changed messages: the latest of them is
  // the machine now.
  if (!request(message.call, wire::encodeFrame(message), static_cast<uint8_t>(wire::Type::epochReply),
               [this, &reply](const char* b, std::size_t n) {
                 if (!wire::decode(b, n, reply)) return false;
                 structure_ = reply.structure;
                 presence_ = reply.presence;
                 return true;
               })) {
    return false;
  }
  structure = reply.structure;
  presence = std::move(reply.presence);
  return true;
}

bool Client::snapshot(std::string& text, uint64_t& structure, uint32_t& firstDevInst, bool images) {
  // The answer comes in pieces with the call's number; the thread that reads puts them together.
  wire::Snapshot message;
  message.call = newCall();
  message.images = images ? 1 : 0;
  Assembly assembly;
  if (!request(message.call, wire::encodeFrame(message), static_cast<uint8_t>(wire::Type::snapshotPiece), nullptr,
               nullptr, nullptr, &assembly)) {
    return false;
  }
  text = std::move(assembly.text);
  structure = assembly.structure;
  firstDevInst = assembly.firstDevInst;
  return true;
}

DWORD Client::open(const std::string& path, bool overlapped, uint64_t& file, uint32_t& device) {
  wire::Open message;
  message.call = newCall();
  message.path = path;
  message.overlapped = overlapped ? 1 : 0;
  wire::OpenReply reply;
  // A gone server has no devices: the path names nothing.
  if (!request(message.call, wire::encodeFrame(message), static_cast<uint8_t>(wire::Type::openReply),
               [&reply](const char* b, std::size_t n) { return wire::decode(b, n, reply); })) {
    return ERROR_FILE_NOT_FOUND;
  }
  file = reply.file;
  device = reply.device;
  return reply.error;
}

void Client::close(uint64_t file) {
  wire::Close message;
  message.call = newCall();
  message.file = file;
  bool isDone = false;
  wire::Done done;
  // The completions of what it cancels come first.
  request(message.call, wire::encodeFrame(message), static_cast<uint8_t>(wire::Type::done),
          [](const char*, std::size_t) { return true; }, &isDone, &done);
}

std::size_t Client::cancel(uint64_t file, const void* overlapped) {
  wire::Cancel message;
  message.call = newCall();
  message.file = file;
  message.overlapped = reinterpret_cast<uintptr_t>(overlapped);
  wire::CancelReply reply;
  if (!request(message.call, wire::encodeFrame(message), static_cast<uint8_t>(wire::Type::cancelReply),
               [&reply](const char* b, std::size_t n) { return wire::decode(b, n, reply); })) {
    return 0;
  }
  return reply.count;
}

DWORD Client::faultCheck(const char* function) {
  wire::FaultCheck message;
  message.call = newCall();
  message.function = function;
  wire::FaultAnswer reply;
  if (!request(message.call, wire::encodeFrame(message), static_cast<uint8_t>(wire::Type::faultAnswer),
               [&reply](const char* b, std::size_t n) { return wire::decode(b, n, reply); })) {
    return 0;
  }
  return reply.error;
}

bool Client::catchUp(uint64_t& structure, std::vector<uint8_t>& presence) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (lost_.load() || reading_) return false;
    reading_ = true;
  }
  bool alive = true;
  std::string body;
  for (;;) {
    if (reader_.next(body)) {
      if (!route(body)) {
        alive = false;
        break;
      }
      continue;
    }
    if (reader_.failed()) {
      lose("sent a bad stream: " + reader_.error());
      alive = false;
      break;
    }
    const ssize_t got = ::recv(fd_.get(), buffer_.get(), kReadChunk, MSG_DONTWAIT);
    if (got > 0) {
      reader_.feed(buffer_.get(), static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;  // all that came is read
    lose(got < 0 && errno != ECONNRESET ? std::string("read failed: ") + std::strerror(errno) : "");
    alive = false;
    break;
  }
  std::lock_guard<std::mutex> guard(mutex_);
  reading_ = false;
  handOver();
  if (!alive || lost_.load()) return false;
  structure = structure_;
  presence = presence_;
  return true;
}

std::size_t Client::pendingCount() {
  std::lock_guard<std::mutex> guard(mutex_);
  return pendingIos_;
}

void Client::dispatch(uint64_t file, const IoRequest& request, IoCompletion done) {
  if (request.inputSize > wire::kMaxBufferSize || request.outputSize > wire::kMaxBufferSize) {
    // The system buffer of a buffered request cannot be had.
    done(ERROR_NO_SYSTEM_RESOURCES, 0);
    return;
  }
  wire::Io message;
  message.call = newCall();
  message.file = file;
  message.kind = static_cast<uint8_t>(request.major);
  message.code = request.code;
  message.overlapped = reinterpret_cast<uintptr_t>(request.overlapped);
  if (request.input != nullptr && request.inputSize > 0) {
    const auto* in = static_cast<const uint8_t*>(request.input);
    message.input.assign(in, in + request.inputSize);
  }
  message.outputSize = request.output != nullptr ? request.outputSize : 0;
  // What the driver reads of this process's memory travels with the request, so the server never
  // has to ask for it; the events it may set are named as this process's.
  if (request.major == IoMajor::deviceControl) {
    switch (request.code) {
      case KESTREL_IOCTL_SET_ATTRIBUTE:
        if (request.inputSize >= sizeof(kestrelAttributeRequest)) {
          kestrelAttributeRequest in;
          std::memcpy(&in, request.input, sizeof in);
          // The driver reads at most one byte past the longest text an attribute holds.
          attach(message, in.buffer, std::min<std::size_t>(in.size, kMaxTextLength + 1));
        }
        break;
      case KESTREL_IOCTL_LOAD_FIRMWARE_IMAGE:
        if (request.inputSize >= sizeof(kestrelLoadFirmwareRequest)) {
          kestrelLoadFirmwareRequest in;
          std::memcpy(&in, request.input, sizeof in);
          if (in.size <= firmware::kMaxImageSize) attach(message, in.image, in.size);
        }
        break;
      case ZYVELA_IOCTL_ASYNC_START:
        if (request.inputSize >= sizeof(zyvelaAsyncStartRequest)) {
          zyvelaAsyncStartRequest in;
          std::memcpy(&in, request.input, sizeof in);
          if (isEvent && isEvent(in.event)) message.events.push_back(in.event);
        }
        break;
      default:
        break;
    }
  }
  auto op = std::make_shared<IoOp>();
  op->output = request.output;
  op->outputSize = message.outputSize;
  op->done = std::move(done);
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!lost_.load()) ios_[message.call] = op;
  }
  const bool sent = send(wire::encodeFrame(message));
  std::unique_lock<std::mutex> lock(mutex_);
  if (sent) await(lock, op->ready, [&op] { return op->answered; });
  if (!op->answered) {
    // Not sent, or the server went before it answered.
    ios_.erase(message.call);
    op->answered = true;
    op->error = ERROR_DEVICE_REMOVED;
  }
  if (op->pending) return;  // the thread that reads its completion finishes it
  IoCompletion finish = std::move(op->done);
  const DWORD error = op->error, bytes = op->bytes;
  lock.unlock();
  finish(error, bytes);
}

void Client::lose(const std::string& why) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (lost_.exchange(true)) return;  // from here on no call waits for the server
  }
  // Said before the waiting calls are released: a process that ends right after its call
  // failed has said why. The connection ends here, so a thread still reading a half-closed one
  // ends too.
  ::shutdown(fd_.get(), SHUT_RDWR);
  std::fprintf(stderr, "simwin: lost the machine server on %s%s%s; every device counts as removed\n", socket_.c_str(),
               why.empty() ? "" : ": ", why.c_str());
  std::fflush(stderr);
  std::map<uint64_t, std::shared_ptr<IoOp>> pending;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    for (auto& w : waiters_) {
      w.second->done = true;  // with no answer
      w.second->ready.notify_all();
    }
    for (auto& io : ios_) {
      if (io.second->pending) {
        pending.insert(io);
      } else {
        io.second->answered = true;
        io.second->error = ERROR_DEVICE_REMOVED;
        io.second->ready.notify_all();
      }
    }
    ios_.clear();
    pendingIos_ = 0;
    receiverReady_.notify_all();
  }
  const uint64_t one = 1;
  ssize_t ignored = ::write(wake_.get(), &one, sizeof one);
  (void)ignored;
  if (lostServer) lostServer();
  for (auto& io : pending) {
    IoCompletion finish = std::move(io.second->done);
    finish(ERROR_DEVICE_REMOVED, 0);
  }
}

}  // namespace remote
}  // namespace detail
}  // namespace simwin
