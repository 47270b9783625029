// The exported face of the machine server: serveMachine() and the control connection.
#include <unistd.h>

#include <cstdlib>
#include <type_traits>

#include "simwin/machine/remote.h"
#include "simwin/protocol/socket.h"
#include "simwin/server.h"
#include "simwin/server/atomicFile.h"
#include "simwin/server/server.h"

namespace simwin {

int serveMachine(const ServeOptions& options, const std::function<void(const std::string&)>& ready) {
  // The server's machine is its own, whatever SIMWIN_SERVER says.
  detail::remote::serveHere();
  server::Options o;
  o.machineFile = options.machineFile;
  o.socket = options.socket;
  o.stateFile = options.stateFile;
  o.logFile = options.logFile;
  o.reset = options.reset;
  o.threads = options.threads;
  server::Server s(o);
  return s.run(ready);
}

std::string serverSocketPath() {
  const char* chosen = std::getenv("SIMWIN_SERVER");
  // Unset, empty and "off" all lead to the default path, so a socket named plainly "off" cannot be
  // chosen this way.
  if (chosen != nullptr && *chosen != 0 && std::string(chosen) != "off") return chosen;
  return sock::defaultSocketPath();
}

struct ServerControl::Impl {
  std::string socket;
  sock::Fd fd;
  // Built on the descriptor number in fd. Declared after fd, so it is destroyed first.
  std::unique_ptr<sock::FrameSource> source;
  uint64_t nextCall = 1;

  // Never returns, which ask() relies on where it has no reply to hand back. An empty why is
  // worded as a closed connection; a failed send is reported that way too.
  [[noreturn]] void lost(const std::string& why) const {
    throw ServerError(ServerError::Kind::protocol,
                      "the machine server on " + socket + " " + (why.empty() ? "closed the connection" : why));
  }

  void send(const std::string& framed) {
    if (!sock::sendAll(fd.get(), framed.data(), framed.size())) lost("");
  }

  std::string receive() {
    std::string body;
    // An empty error after a failed read means the stream simply ended; a text means that what
    // arrived was not a proper frame.
    if (!source->next(body)) lost(source->error().empty() ? "" : "sent a bad message: " + source->error());
    return body;
  }

  // Throws the error of a done that has one.
  void check(const wire::Done& done) {
    if (done.error != 0) throw ServerError(kindOf(done.error), done.message);
    if (!done.notice.empty()) throw ServerError(ServerError::Kind::notKept, done.notice);
  }

  // Sends request and waits for its answer of type Reply; a Done with an error is thrown.
  template <class Request, class Reply>
  Reply ask(Request request) {
    request.call = nextCall++;
    send(wire::encodeFrame(request));
    for (;;) {
      const std::string body = receive();
      const auto type = static_cast<wire::Type>(wire::typeOf(body));
      if (type == wire::Type::done) {
        wire::Done done;
        if (!wire::decode(body, done)) lost("sent a bad answer");
        if (done.call != request.call) continue;
        check(done);
        if constexpr (std::is_same<Reply, wire::Done>::value) {
          return done;
        } else {
          lost("answered with nothing");
        }
      }
      if (type == Reply::kType) {
        Reply reply;
        if (!wire::decode(body, reply)) lost("sent a bad answer");
        if (reply.call == request.call) return reply;
      }
      // Anything else (a notice for machine clients) is not for a control connection.
    }
  }

  static ServerError::Kind kindOf(uint32_t error) {
    switch (static_cast<wire::ControlError>(error)) {
      case wire::ControlError::unknownDevice: return ServerError::Kind::unknownDevice;
      case wire::ControlError::unknownCall: return ServerError::Kind::unknownCall;
      case wire::ControlError::badRequest: return ServerError::Kind::protocol;
      // Also takes in codes this client does not know, so a new kind of error still reaches the
      // caller with the server's message.
      default: return ServerError::Kind::failed;
    }
  }
};

ServerControl::ServerControl(const std::string& socket, const std::string& program) : impl_(new Impl) {
  impl_->socket = socket;
  if (socket.empty()) {
    throw ServerError(ServerError::Kind::noServer,
                      "no socket for the machine server: XDG_RUNTIME_DIR and HOME name no folder of this user's; "
                      "give --socket or set SIMWIN_SERVER");
  }
  try {
    impl_->fd = sock::connectTo(socket);
  } catch (const sock::SocketError& e) {
    throw ServerError(ServerError::Kind::noServer, e.what());
  }
  impl_->source.reset(new sock::FrameSource(impl_->fd.get()));
  wire::Hello hello;
  hello.role = static_cast<uint8_t>(wire::Role::control);
  hello.pid = static_cast<uint32_t>(::getpid());
  hello.program = program;
  impl_->send(wire::encodeFrame(hello));
  const std::string body = impl_->receive();
  wire::Refused refused;
  if (wire::decode(body, refused)) throw ServerError(ServerError::Kind::refused, refused.reason);
  wire::Welcome welcome;
  if (!wire::decode(body, welcome)) impl_->lost("did not welcome this process");
}

// Defined here because unique_ptr needs the complete Impl to delete it, and the header only
// declares that type.
ServerControl::~ServerControl() = default;

wire::StatusReply ServerControl::status() { return impl_->ask<wire::Status, wire::StatusReply>(wire::Status()); }

void ServerControl::unplug(const std::string& device) {
  wire::Unplug r;
  r.device = device;
  impl_->ask<wire::Unplug, wire::Done>(r);
}

void ServerControl::plug(const std::string& device) {
  wire::Plug r;
  r.device = device;
  impl_->ask<wire::Plug, wire::Done>(r);
}

void ServerControl::fail(const std::string& function, uint32_t error, uint32_t count, uint32_t skip) {
  wire::Fail r;
  r.function = function;
  r.error = error;
  r.count = count;
  r.skip = skip;
  impl_->ask<wire::Fail, wire::Done>(r);
}

void ServerControl::clearFaults() { impl_->ask<wire::ClearFaults, wire::Done>(wire::ClearFaults()); }

std::vector<wire::LogEntry> ServerControl::log(const std::string& device) {
  wire::Log r;
  r.device = device;
  return impl_->ask<wire::Log, wire::LogReply>(r).entries;
}

std::string ServerControl::snapshot() {
  wire::Snapshot r;
  r.call = impl_->nextCall++;
  r.images = 1;
  impl_->send(wire::encodeFrame(r));
  std::string text;
  for (;;) {
    const std::string body = impl_->receive();
    const auto type = static_cast<wire::Type>(wire::typeOf(body));
    if (type == wire::Type::done) {
      wire::Done done;
      if (!wire::decode(body, done)) impl_->lost("sent a bad answer");
      if (done.call != r.call) continue;
      impl_->check(done);
      impl_->lost("answered with nothing");
    }
    if (type != wire::Type::snapshotPiece) continue;
    wire::SnapshotPiece piece;
    if (!wire::decode(body, piece)) impl_->lost("sent a bad answer");
    if (piece.call != r.call) continue;
    text.append(piece.text.begin(), piece.text.end());
    if (piece.last) return text;
  }
}

void ServerControl::save(const std::string& path) {
  const std::string text = snapshot() + "\n";
  try {
    server::writeFileAtomically(path, text.data(), text.size());
  } catch (const std::exception& e) {
    throw ServerError(ServerError::Kind::failed, e.what());
  }
}

// The server answers before it begins to stop, so its process may still be running when this
// returns.
void ServerControl::stop() { impl_->ask<wire::Stop, wire::Done>(wire::Stop()); }

}  // namespace simwin
