// What libsimwin in a client process asks of the server: the machine's epoch and snapshot, and
// the files and requests its handles stand for. Every request on a device goes through that
// device's queue, in the order it arrived, so the simulated driver serves the requests of all
// processes one at a time.
#include <atomic>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "codegen/kestrelProtocol.h"
#include "simwin/driver/driver.h"
#include "simwin/machine.h"
#include "simwin/server/server.h"

namespace simwin {
namespace server {
namespace {

void postDone(Session& session, uint64_t call) {
  wire::Done done;
  done.call = call;
  session.post(wire::encode(done));
}

void epoch(Server& server, Session& session, const wire::Epoch& request) {
  wire::EpochReply reply;
  reply.call = request.call;
  reply.structure = server.structure();
  for (const auto& d : detail::currentMachine()->kestrels) reply.presence.push_back(d->present.load() ? 1 : 0);
  session.post(wire::encode(reply));
}

void snapshot(Server& server, Session& session, const wire::Snapshot& request) {
  const uint64_t structure = server.structure();
  const std::string text = formatMachineJson(snapshotMachine());
  const uint32_t first = detail::currentMachine()->firstDevInst;
  std::size_t at = 0;
  do {
    wire::SnapshotPiece piece;
    piece.call = request.call;
    piece.structure = structure;
    piece.firstDevInst = first;
    const std::size_t size = std::min<std::size_t>(text.size() - at, wire::kMaxBufferSize);
    piece.text.assign(text.begin() + static_cast<std::ptrdiff_t>(at), text.begin() + static_cast<std::ptrdiff_t>(at + size));
    at += size;
    piece.last = at == text.size() ? 1 : 0;
    session.post(wire::encode(piece));
  } while (at < text.size());
}

// As CreateFileA matches a device path: "\\.\" and "\\?\" alike, case aside.
bool samePath(const std::string& path, const std::string& interfacePath) {
  return path.size() == interfacePath.size() && path.size() > 4 &&
         detail::equalsNoCase(path.substr(4), interfacePath.substr(4));
}

void open(Server& server, Session& session, const wire::Open& request) {
  wire::OpenReply reply;
  reply.call = request.call;
  reply.error = ERROR_FILE_NOT_FOUND;
  const auto machine = detail::currentMachine();
  for (std::size_t i = 0; i < machine->kestrels.size(); ++i) {
    const auto& d = machine->kestrels[i];
    if (!d->interfaceActive() || !samePath(request.path, d->interfacePath)) continue;
    auto file = std::make_shared<ServerFile>();
    file->id = server.newFileId();
    file->device = d;
    file->generation = d->generation.load();
    file->overlapped = request.overlapped != 0;
    session.addFile(file);
    reply.error = 0;
    reply.file = file->id;
    reply.device = static_cast<uint32_t>(i);
    break;
  }
  session.post(wire::encode(reply));
}

// One request in the device's queue. state: 0 in dispatch, 1 finished during dispatch, 2 pending
// (being announced), 3 pending and announced (its completion may be sent).
struct Flight {
  std::atomic<int> state{0};
  DWORD error = 0;
  DWORD bytes = 0;
  std::vector<uint8_t> input, output;
  uint64_t call = 0;
  uint64_t sequence = 0;
  uint32_t code = 0;
};

void sendDone(Session& session, const Flight& flight) {
  wire::IoDone done;
  done.call = flight.call;
  done.error = flight.error;
  done.bytes = flight.bytes;
  const std::size_t size = std::min<std::size_t>(flight.bytes, flight.output.size());
  done.output.assign(flight.output.begin(), flight.output.begin() + static_cast<std::ptrdiff_t>(size));
  session.post(wire::encode(done));
}

// Requests after which a save can show something new.
bool changesState(const Flight& flight) {
  if (flight.error != 0) return false;
  switch (flight.code) {
    case KESTREL_IOCTL_SET_ATTRIBUTE:
    case KESTREL_IOCTL_LOAD_FIRMWARE_IMAGE:
    case KESTREL_IOCTL_APPLY_FIRMWARE: {
      // Their reply is a kestrelStatusReply: a status below 0 changed nothing.
      int32_t status = 0;
      if (flight.output.size() < sizeof status) return false;
      std::memcpy(&status, flight.output.data(), sizeof status);
      return status >= 0;
    }
    default:
      return false;
  }
}

void runIo(Server& server, const std::shared_ptr<Session>& session, const std::shared_ptr<ServerFile>& file,
           const std::shared_ptr<Flight>& flight, const wire::Io& request) {
  if (file->removed()) {
    flight->error = ERROR_DEVICE_REMOVED;
    sendDone(*session, *flight);
    return;
  }
  detail::Device& device = *file->device;
  flight->code = request.code;
  flight->sequence = server.journal().add(device.instanceId, static_cast<uint32_t>(session->pid()), request.code,
                                          static_cast<uint32_t>(flight->input.size()), request.outputSize,
                                          flight->input.data());
  detail::IoRequest r;
  r.major = request.kind == static_cast<uint8_t>(wire::IoKind::read)    ? detail::IoMajor::read
            : request.kind == static_cast<uint8_t>(wire::IoKind::write) ? detail::IoMajor::write
                                                                        : detail::IoMajor::deviceControl;
  r.code = request.code;
  r.input = flight->input.empty() ? nullptr : flight->input.data();
  r.inputSize = static_cast<DWORD>(flight->input.size());
  r.output = flight->output.empty() ? nullptr : flight->output.data();
  r.outputSize = static_cast<DWORD>(flight->output.size());
  r.file = file->id;
  r.overlapped = reinterpret_cast<const void*>(static_cast<uintptr_t>(request.overlapped));
  r.memory = &session->memory();

  std::weak_ptr<Session> owner = session;
  const std::string instanceId = device.instanceId;
  Server* s = &server;
  std::shared_ptr<ServerFile> f = file;
  device.driver->dispatch(r, [owner, flight, instanceId, s, f](DWORD error, DWORD bytes) {
    flight->error = error;
    flight->bytes = bytes;
    s->journal().finish(instanceId, flight->sequence, flight->code, error, bytes, flight->output.data());
    if (changesState(*flight)) s->changed();
    int expected = 0;
    if (flight->state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) return;  // answered below
    while (flight->state.load(std::memory_order_acquire) != 3) std::this_thread::yield();
    f->pending.fetch_sub(1);
    if (auto session = owner.lock()) sendDone(*session, *flight);
  });
  int expected = 0;
  if (flight->state.compare_exchange_strong(expected, 2, std::memory_order_acq_rel)) {
    file->pending.fetch_add(1);
    wire::IoPending pending;
    pending.call = flight->call;
    session->post(wire::encode(pending));
    flight->state.store(3, std::memory_order_release);
    return;
  }
  sendDone(*session, *flight);
}

void io(Server& server, Session& session, wire::Io& request) {
  // The server holds the output for the driver; libsimwin never asks for more than a reply carries.
  if (request.outputSize > wire::kMaxBufferSize) {
    throw std::length_error("an io message asks for " + std::to_string(request.outputSize) +
                            " bytes of output, more than the " + std::to_string(wire::kMaxBufferSize) +
                            " a request carries");
  }
  std::shared_ptr<ServerFile> file = session.file(request.file);
  auto flight = std::make_shared<Flight>();
  flight->call = request.call;
  if (!file) {
    flight->error = ERROR_INVALID_HANDLE;
    sendDone(session, *flight);
    return;
  }
  flight->input = std::move(request.input);
  flight->output.assign(request.outputSize, 0);
  auto self = session.shared_from_this();
  const wire::Io header = request;  // without its input, moved into the flight
  server.queues().post(file->device.get(), [&server, self, file, flight, header] { runIo(server, self, file, flight, header); });
}

}  // namespace

void closeInDriver(ServerFile& file) { file.device->driver->cleanup(file.id); }

bool handleOnReader(Server& server, Session& session, const std::string& body) {
  switch (static_cast<wire::Type>(wire::typeOf(body))) {
    case wire::Type::epoch:
    case wire::Type::io:
    case wire::Type::faultCheck:
      return handleMachine(server, session, body);
    default:
      return false;
  }
}

bool handleMachine(Server& server, Session& session, const std::string& body) {
  switch (static_cast<wire::Type>(wire::typeOf(body))) {
    case wire::Type::epoch: {
      wire::Epoch r;
      wire::decode(body, r);
      epoch(server, session, r);
      return true;
    }
    case wire::Type::snapshot: {
      wire::Snapshot r;
      wire::decode(body, r);
      snapshot(server, session, r);
      return true;
    }
    case wire::Type::open: {
      wire::Open r;
      wire::decode(body, r);
      open(server, session, r);
      return true;
    }
    case wire::Type::io: {
      wire::Io r;
      wire::decode(body, r);
      io(server, session, r);
      return true;
    }
    case wire::Type::cancel: {
      wire::Cancel r;
      wire::decode(body, r);
      std::shared_ptr<ServerFile> file = session.file(r.file);
      auto self = session.shared_from_this();
      if (!file) {
        wire::CancelReply reply;
        reply.call = r.call;
        session.post(wire::encode(reply));
        return true;
      }
      server.queues().post(file->device.get(), [self, file, r] {
        wire::CancelReply reply;
        reply.call = r.call;
        reply.count = static_cast<uint32_t>(
            file->device->driver->cancel(file->id, reinterpret_cast<const void*>(static_cast<uintptr_t>(r.overlapped))));
        self->post(wire::encode(reply));
      });
      return true;
    }
    case wire::Type::close: {
      wire::Close r;
      wire::decode(body, r);
      std::shared_ptr<ServerFile> file = session.file(r.file);
      if (!file) {
        postDone(session, r.call);
        return true;
      }
      auto self = session.shared_from_this();
      server.queues().post(file->device.get(), [self, file, r] {
        closeInDriver(*file);  // the completions of what it ends go out first
        self->removeFile(file->id);
        postDone(*self, r.call);
      });
      return true;
    }
    case wire::Type::faultCheck: {
      wire::FaultCheck r;
      wire::decode(body, r);
      const uint64_t before = server.faults().changes();
      wire::FaultAnswer answer;
      answer.call = r.call;
      answer.error = server.faults().consume(r.function);
      session.post(wire::encode(answer));
      if (server.faults().changes() != before) server.announceFaults();
      return true;
    }
    default:
      return false;
  }
}

}  // namespace server
}  // namespace simwin
