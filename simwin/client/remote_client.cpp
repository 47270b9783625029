#include "simwin/client/remote_client.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace simwin {
namespace detail {
namespace remote {

namespace {
constexpr int kGreetingSeconds = 10;
}  // namespace

Client::Client(const std::string& socket) : socket_(socket) {
  try {
    fd_ = sock::connectTo(socket);
  } catch (const sock::SocketError& e) {
    throw std::runtime_error(e.what());
  }
  wire::Hello hello;
  hello.role = static_cast<uint8_t>(wire::Role::machine);
  hello.pid = static_cast<uint32_t>(::getpid());
  hello.program = program_invocation_short_name;
  if (!send(wire::encode(hello))) throw std::runtime_error("the machine server on " + socket + " closed the connection");
  // The greeting is read here, before the receiver starts, and waited for a bounded time: a
  // server that does not answer is as unreachable as one that is not there.
  const std::string silent = "the machine server on " + socket + " did not answer within " +
                             std::to_string(kGreetingSeconds) + " s";
  pollfd answer{fd_.get(), POLLIN, 0};
  if (::poll(&answer, 1, kGreetingSeconds * 1000) == 0) throw std::runtime_error(silent);
  timeval limit{kGreetingSeconds, 0};  // a greeting that stops halfway
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sock::FrameSource first(fd_.get());
  std::string body;
  if (!first.next(body)) {
    throw std::runtime_error(first.error().empty() ? "the machine server on " + socket + " closed the connection" : silent);
  }
  timeval none{0, 0};
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
  wire::Refused refused;
  if (wire::decode(body, refused)) throw std::runtime_error(refused.reason);
  wire::Welcome welcome;
  if (!wire::decode(body, welcome)) throw std::runtime_error("the machine server on " + socket + " did not welcome this process");
  armedAtStart_ = welcome.armedCalls;
}

void Client::start() {
  // The connection lasts as long as the process; its receiver ends with it (or with the server).
  started_.store(true);
  std::thread([this] { receive(); }).detach();
}

void Client::forgetAfterFork() {
  // Closing the child's copy leaves the connection to the parent; a shutdown would end it.
  ::close(fd_.release());
  lost_.store(true);
}

Client::~Client() { ::shutdown(fd_.get(), SHUT_RDWR); }

void Client::gone() const {
  throw ServerGone("simwin: the machine server on " + socket_ + " is gone");
}

bool Client::send(const std::string& body) {
  if (lost_.load(std::memory_order_acquire)) return false;
  const std::string framed = wire::frame(body);
  bool sent;
  int error;
  {
    std::lock_guard<std::mutex> guard(sendMutex_);
    sent = sock::sendAll(fd_.get(), framed.data(), framed.size());
    error = errno;
  }
  // A connection that takes nothing more is a lost server, even while the receiver still reads.
  if (!sent && started_.load()) lose(std::string("sending failed: ") + std::strerror(error));
  return sent;
}

bool Client::request(uint64_t call, const std::string& body, std::string& answer, std::string* assembled) {
  Waiter waiter;
  std::unique_lock<std::mutex> lock(mutex_);
  if (lost_.load()) return false;
  waiters_[call] = &waiter;
  lock.unlock();
  const bool sent = send(body);
  lock.lock();
  if (sent) waiter.ready.wait(lock, [&] { return waiter.done; });
  waiters_.erase(call);
  if (!sent || waiter.body.empty()) return false;
  answer = std::move(waiter.body);
  if (assembled != nullptr) *assembled = std::move(waiter.assembled);
  return true;
}

bool Client::epoch(uint64_t& structure, std::vector<uint8_t>& presence) {
  wire::Epoch message;
  message.call = newCall();
  std::string answer;
  wire::EpochReply reply;
  if (!request(message.call, wire::encode(message), answer) || !wire::decode(answer, reply)) return false;
  structure = reply.structure;
  presence = std::move(reply.presence);
  return true;
}

bool Client::snapshot(std::string& text, uint64_t& structure, uint32_t& firstDevInst) {
  // The answer comes in pieces with the call's number; the receiver puts them together.
  wire::Snapshot message;
  message.call = newCall();
  std::string answer;
  wire::SnapshotPiece last;
  if (!request(message.call, wire::encode(message), answer, &text) || !wire::decode(answer, last)) return false;
  structure = last.structure;
  firstDevInst = last.firstDevInst;
  return true;
}

DWORD Client::open(const std::string& path, bool overlapped, uint64_t& file, uint32_t& device) {
  wire::Open message;
  message.call = newCall();
  message.path = path;
  message.overlapped = overlapped ? 1 : 0;
  std::string answer;
  wire::OpenReply reply;
  // A gone server has no devices: the path names nothing.
  if (!request(message.call, wire::encode(message), answer) || !wire::decode(answer, reply)) return ERROR_FILE_NOT_FOUND;
  file = reply.file;
  device = reply.device;
  return reply.error;
}

void Client::close(uint64_t file) {
  wire::Close message;
  message.call = newCall();
  message.file = file;
  std::string answer;
  request(message.call, wire::encode(message), answer);  // completions of what it cancels come first
}

std::size_t Client::cancel(uint64_t file, const void* overlapped) {
  wire::Cancel message;
  message.call = newCall();
  message.file = file;
  message.overlapped = reinterpret_cast<uintptr_t>(overlapped);
  std::string answer;
  wire::CancelReply reply;
  if (!request(message.call, wire::encode(message), answer) || !wire::decode(answer, reply)) return 0;
  return reply.count;
}

DWORD Client::faultCheck(const char* function) {
  wire::FaultCheck message;
  message.call = newCall();
  message.function = function;
  std::string answer;
  wire::FaultAnswer reply;
  if (!request(message.call, wire::encode(message), answer) || !wire::decode(answer, reply)) return 0;
  return reply.error;
}

std::size_t Client::pendingCount() {
  std::lock_guard<std::mutex> guard(mutex_);
  std::size_t count = 0;
  for (const auto& io : ios_) count += io.second->pending ? 1 : 0;
  return count;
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
  auto op = std::make_shared<IoOp>();
  op->output = request.output;
  op->outputSize = message.outputSize;
  op->done = std::move(done);
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!lost_.load()) ios_[message.call] = op;
  }
  if (!send(wire::encode(message))) {
    std::lock_guard<std::mutex> guard(mutex_);
    ios_.erase(message.call);
    op->answered = true;
    op->error = ERROR_DEVICE_REMOVED;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  if (!op->answered && lost_.load()) {
    ios_.erase(message.call);
    op->answered = true;
    op->error = ERROR_DEVICE_REMOVED;
  }
  op->ready.wait(lock, [&] { return op->answered; });
  if (op->pending) return;  // the receiver finishes it
  IoCompletion finish = std::move(op->done);
  const DWORD error = op->error, bytes = op->bytes;
  lock.unlock();
  finish(error, bytes);
}

void Client::finishIo(const wire::IoDone& done) {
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
  }
  IoCompletion finish = std::move(op->done);
  finish(done.error, done.bytes);
}

void Client::route(const std::string& body) {
  switch (static_cast<wire::Type>(wire::typeOf(body))) {
    case wire::Type::ioPending: {
      wire::IoPending m;
      wire::decode(body, m);
      std::lock_guard<std::mutex> guard(mutex_);
      auto it = ios_.find(m.call);
      if (it != ios_.end()) {
        it->second->pending = true;
        it->second->answered = true;
        it->second->ready.notify_all();
      }
      return;
    }
    case wire::Type::ioDone: {
      wire::IoDone m;
      wire::decode(body, m);
      finishIo(m);
      return;
    }
    case wire::Type::readMemory: {
      wire::ReadMemory m;
      wire::decode(body, m);
      wire::MemoryData reply;
      reply.token = m.token;
      // The driver reads the caller's memory as the driver in the process would.
      const auto* from = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(m.address));
      if (from != nullptr && m.size <= wire::kMaxBufferSize) reply.data.assign(from, from + m.size);
      send(wire::encode(reply));
      return;
    }
    case wire::Type::writeMemory: {
      wire::WriteMemory m;
      wire::decode(body, m);
      auto* to = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(m.address));
      if (to != nullptr && !m.data.empty()) std::memcpy(to, m.data.data(), m.data.size());
      return;
    }
    case wire::Type::signalEvent: {
      wire::SignalEvent m;
      wire::decode(body, m);
      wire::EventResult reply;
      reply.token = m.token;
      reply.ok = signalEvent && signalEvent(m.handle) ? 1 : 0;
      send(wire::encode(reply));
      return;
    }
    case wire::Type::snapshotPiece: {
      wire::SnapshotPiece m;
      wire::decode(body, m);
      std::lock_guard<std::mutex> guard(mutex_);
      auto it = waiters_.find(m.call);
      if (it == waiters_.end()) return;
      it->second->assembled.append(m.text.begin(), m.text.end());
      if (m.last) {
        it->second->body = body;
        it->second->done = true;
        it->second->ready.notify_all();
      }
      return;
    }
    case wire::Type::faultsArmed: {
      wire::FaultsArmed m;
      wire::decode(body, m);
      if (faultsArmed) faultsArmed(m.functions);
      return;
    }
    default:
      break;
  }
  // An answer: it names its call in its first field.
  wire::Decoder d(body.data() + 1, body.size() - 1);
  uint64_t call = 0;
  if (!d.u64(call)) return;
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = waiters_.find(call);
  if (it == waiters_.end()) return;
  it->second->body = body;
  it->second->done = true;
  it->second->ready.notify_all();
}

void Client::receive() {
  sock::FrameSource source(fd_.get());
  std::string body;
  while (source.next(body)) {
    if (!wire::wellFormed(body)) {
      lose("sent a malformed " + std::string(wire::typeName(wire::typeOf(body))) + " message");
      return;
    }
    route(body);
  }
  lose(source.error());
}

void Client::lose(const std::string& why) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (lost_.exchange(true)) return;  // from here on no call waits for the server
  }
  // Said before the waiting calls are released: a process that ends right after its call
  // failed has said why. The connection ends here, so a receiver still reading a half-closed one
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
  }
  if (lostServer) lostServer();
  for (auto& io : pending) {
    IoCompletion finish = std::move(io.second->done);
    finish(ERROR_DEVICE_REMOVED, 0);
  }
}

}  // namespace remote
}  // namespace detail
}  // namespace simwin
