// What libsimwin in a client process asks of the server: the machine's epoch and snapshot, and
// the files and requests its handles stand for. Every request on a device goes through that
// device's lane, in the order it arrived, so the simulated driver serves the requests of all
// processes one at a time.
#include <cstring>
#include <stdexcept>

#include "codegen/kestrelProtocol.h"
#include "simwin/driver/driver.h"
#include "simwin/driver/driver_state.h"
#include "simwin/machine.h"
#include "simwin/machine/model.h"
#include "simwin/server/flight.h"
#include "simwin/server/server.h"

namespace simwin {
namespace server {
namespace {

template <class M>
M decoded(const char* body, std::size_t size) {
  M message;
  if (!wire::decode(body, size, message)) throw BadMessage{"malformed " + std::string(wire::typeName(static_cast<uint8_t>(M::kType))) + " message"};
  return message;
}

void epoch(Server& server, Session& session, const wire::Epoch& request) {
  wire::EpochReply reply;
  reply.call = request.call;
  reply.structure = server.structure();
  for (const auto& d : detail::currentMachine()->kestrels) reply.presence.push_back(d->present.load() ? 1 : 0);
  session.send(wire::encodeFrame(reply));
}

void refuseSnapshot(Session& session, uint64_t call, const std::string& why) {
  wire::Done done;
  done.call = call;
  done.error = static_cast<uint32_t>(wire::ControlError::failed);
  done.message = why;
  session.send(wire::encodeFrame(done));
}

void snapshot(Server& server, Session& session, const wire::Snapshot& request) {
  auto owed = session.owe();
  if (!request.images) {
    const Server::Snapshot s = server.welcomeSnapshot();
    session.sendPieces(request.call, s.text, s.structure, s.firstDevInst, std::move(owed));
    return;
  }
  // With every image's bytes (a save): made off the loop, however large, and held for the
  // session until it has gone; a peer that asks for more and does not read them is refused.
  if (!session.takeImageSnapshot()) {
    refuseSnapshot(session, request.call,
                   "the machine server already holds " + std::to_string(Session::kMaxImageSnapshots) +
                       " snapshots for this connection that it has not read; read them first");
    return;
  }
  auto self = session.shared_from_this();
  const uint64_t call = request.call;
  const bool started = server.background([&server, self, call, owed]() mutable {
    if (self->ended()) {  // its process has gone: nobody would read it
      self->imageSnapshotDone();
      return;
    }
    const uint64_t structure = server.structure();
    std::shared_ptr<std::string> text;
    try {
      std::weak_ptr<Session> held = self;
      // Counted until the last piece has gone (or the session let it go).
      text = std::shared_ptr<std::string>(new std::string(formatMachineJson(snapshotMachine())), [held](std::string* t) {
        delete t;
        if (auto s = held.lock()) s->imageSnapshotDone();
      });
    } catch (const std::exception& e) {
      self->imageSnapshotDone();
      refuseSnapshot(*self, call, e.what());
      return;
    }
    self->sendPieces(call, std::move(text), structure, detail::currentMachine()->firstDevInst, std::move(owed));
  });
  if (!started) {
    session.imageSnapshotDone();
    refuseSnapshot(session, call, "the machine server cannot make a thread for the snapshot");
  }
}

// As CreateFileA matches a device path: "\\.\" and "\\?\" alike, case aside.
bool samePath(const std::string& path, const std::string& interfacePath) {
  // The length check leaves at least one character to compare after the four of the prefix.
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
    file->index = i;
    file->generation = d->generation.load();
    file->overlapped = request.overlapped != 0;
    session.addFile(file);
    reply.error = 0;
    reply.file = file->id;
    reply.device = static_cast<uint32_t>(i);
    break;
  }
  session.send(wire::encodeFrame(reply));
}

// Requests after which a save can show something new.
bool changesState(const Flight& flight) {
  if (flight.error() != 0) return false;
  switch (flight.code) {
    case KESTREL_IOCTL_SET_ATTRIBUTE:
    case KESTREL_IOCTL_LOAD_FIRMWARE_IMAGE:
    case KESTREL_IOCTL_APPLY_FIRMWARE: {
      // Their reply is a kestrelStatusReply: a status below 0 changed nothing.
      int32_t status = 0;
      if (flight.output.size() < sizeof status) return false;
      std::memcpy(&status, flight.output.data(), sizeof status);
      if (status < 0 || status == driverStatus::kValueUnchanged || status == driverStatus::kImageAlreadyStaged) return false;
      if (flight.code == KESTREL_IOCTL_APPLY_FIRMWARE && flight.input.size() >= sizeof(kestrelApplyFirmwareRequest)) {
        kestrelApplyFirmwareRequest apply;
        std::memcpy(&apply, flight.input.data(), sizeof apply);
        if (apply.value == firmware::kApplyVerify) return false;  // asks, changes nothing
      }
      return true;
    }
    default:
      return false;
  }
}

// The request is finished: its answer goes out, once a change it made is kept.
void finish(Server& server, const std::shared_ptr<Flight>& flight, const ServerFile& file,
            std::shared_ptr<Session::Owed> owed) {
  std::shared_ptr<Session> session = flight->session();
  if (!session) return;
  if (!changesState(*flight)) {
    session->send(flight->doneFrame(""));
    return;
  }
  if (flight->code == KESTREL_IOCTL_LOAD_FIRMWARE_IMAGE || flight->code == KESTREL_IOCTL_APPLY_FIRMWARE) {
    // Still the device's turn: what the driver holds staged is what this request left.
    const detail::DriverState& state = file.device->driver->state();
    std::shared_ptr<std::vector<uint8_t>> image;
    uint32_t version = 0, checksum = 0;
    if (server.keepsState()) {
      std::lock_guard<std::mutex> guard(state.mutex);
      if (state.staged) {
        image = std::make_shared<std::vector<uint8_t>>(state.stagedImage.begin(), state.stagedImage.end());
        version = state.stagedVersion;
        checksum = state.stagedChecksum;
      }
    }
    server.staged(file.index, version, checksum, std::move(image));
  }
  server.changed([flight, session, owed](const std::string& notice) { session->send(flight->doneFrame(notice)); });
}

void runIo(Server& server, const std::shared_ptr<Session>& session, const std::shared_ptr<ServerFile>& file,
           const std::shared_ptr<Flight>& flight, const wire::Io& request, std::shared_ptr<Session::Owed> owed) {
  if (file->removed()) {
    flight->finishedInDispatch(ERROR_DEVICE_REMOVED, 0);
    session->send(flight->doneFrame(""));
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
  r.memory = flight.get();

  Server* s = &server;
  std::shared_ptr<ServerFile> f = file;
  std::weak_ptr<Flight> weak = flight;
  const std::string instanceId = device.instanceId;
  file->pending.fetch_add(1);
  flight->beginDispatch();
  device.driver->dispatch(r, [s, f, flight, instanceId](DWORD error, DWORD bytes) {
    s->journal().finish(instanceId, flight->sequence, flight->code, error, bytes, flight->output.data());
    if (flight->finishedInDispatch(error, bytes)) return;  // answered below
    f->pending.fetch_sub(1);
    finish(*s, flight, *f, nullptr);
  });
  if (flight->afterDispatch()) {
    file->pending.fetch_sub(1);
    finish(server, flight, *file, std::move(owed));
  }
  // Pending: its ioPending is out, which is the answer owed; the completion follows.
}

void io(Server& server, Session& session, wire::Io& request) {
  // The server holds the output for the driver; libsimwin never asks for more than a reply carries.
  if (request.outputSize > wire::kMaxBufferSize) {
    throw BadMessage{"an io message asks for " + std::to_string(request.outputSize) +
                     " bytes of output, more than the " + std::to_string(wire::kMaxBufferSize) + " a request carries"};
  }
  if (request.memory.size() > wire::kMaxRequestRanges || request.events.size() > wire::kMaxRequestRanges) {
    throw BadMessage{"an io message carries more than " + std::to_string(wire::kMaxRequestRanges) +
                     " memory ranges or events"};
  }
  auto self = session.shared_from_this();
  auto flight = std::make_shared<Flight>(self, request.call);
  std::shared_ptr<ServerFile> file = session.file(request.file);
  if (!file) {
    flight->finishedInDispatch(ERROR_INVALID_HANDLE, 0);
    session.send(flight->doneFrame(""));
    return;
  }
  flight->input = std::move(request.input);
  flight->output.assign(request.outputSize, 0);
  flight->memory = std::move(request.memory);
  flight->events = std::move(request.events);
  flight->code = request.code;
  auto owed = session.owe();
  const wire::Io header = request;  // without what was moved into the flight
  const bool heavy = request.code == KESTREL_IOCTL_LOAD_FIRMWARE_IMAGE;
  server.lanes().post(
      *file->device,
      [&server, self, file, flight, header, owed](bool run) mutable {
        if (!run) {
          flight->finishedInDispatch(ERROR_NO_SYSTEM_RESOURCES, 0);
          self->send(flight->doneFrame(""));
          return;
        }
        runIo(server, self, file, flight, header, std::move(owed));
      },
      heavy);
}

void cancel(Server& server, Session& session, const wire::Cancel& r) {
  std::shared_ptr<ServerFile> file = session.file(r.file);
  if (!file) {
    wire::CancelReply reply;
    reply.call = r.call;
    session.send(wire::encodeFrame(reply));
    return;
  }
  auto self = session.shared_from_this();
  auto owed = session.owe();
  server.lanes().post(*file->device, [self, file, r, owed](bool) {
    wire::CancelReply reply;
    reply.call = r.call;
    reply.count = static_cast<uint32_t>(
        file->device->driver->cancel(file->id, reinterpret_cast<const void*>(static_cast<uintptr_t>(r.overlapped))));
    self->send(wire::encodeFrame(reply));
  });
}

void close(Server& server, Session& session, const wire::Close& r) {
  wire::Done done;
  done.call = r.call;
  std::shared_ptr<ServerFile> file = session.file(r.file);
  if (!file) {
    session.send(wire::encodeFrame(done));
    return;
  }
  auto self = session.shared_from_this();
  auto owed = session.owe();
  server.lanes().post(*file->device, [self, file, done, owed](bool) {
    closeInDriver(*file);  // the completions of what it ends go out first
    self->removeFile(file->id);
    self->send(wire::encodeFrame(done));
  });
}

void faultCheck(Server& server, Session& session, const wire::FaultCheck& r) {
  const uint64_t before = server.faults().changes();
  wire::FaultAnswer answer;
  answer.call = r.call;
  answer.error = server.faults().consume(r.function);
  session.send(wire::encodeFrame(answer));
  if (server.faults().changes() != before) server.announceFaults();
}

}  // namespace

void closeInDriver(ServerFile& file) { file.device->driver->cleanup(file.id); }

bool handleMachine(Server& server, Session& session, uint8_t type, const char* body, std::size_t size) {
  switch (static_cast<wire::Type>(type)) {
    case wire::Type::epoch:
      epoch(server, session, decoded<wire::Epoch>(body, size));
      return true;
    case wire::Type::snapshot:
      snapshot(server, session, decoded<wire::Snapshot>(body, size));
      return true;
    case wire::Type::open:
      open(server, session, decoded<wire::Open>(body, size));
      return true;
    case wire::Type::io: {
      wire::Io request = decoded<wire::Io>(body, size);
      io(server, session, request);
      return true;
    }
    case wire::Type::cancel:
      cancel(server, session, decoded<wire::Cancel>(body, size));
      return true;
    case wire::Type::close:
      close(server, session, decoded<wire::Close>(body, size));
      return true;
    case wire::Type::faultCheck:
      faultCheck(server, session, decoded<wire::FaultCheck>(body, size));
      return true;
    default:
      return false;
  }
}

}  // namespace server
}  // namespace simwin
