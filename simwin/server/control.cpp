// The control requests: what the simwin program asks of the server.
#include <stdexcept>

#include "simwin/machine.h"
#include "simwin/machine/model.h"
#include "simwin/server/devices.h"
#include "simwin/server/server.h"

namespace simwin {
namespace server {
namespace {

using wire::ControlError;

template <class M>
M decoded(const char* body, std::size_t size) {
  M message;
  if (!wire::decode(body, size, message)) throw BadMessage{"malformed " + std::string(wire::typeName(static_cast<uint8_t>(M::kType))) + " message"};
  return message;
}

void answer(Session& session, uint64_t call, ControlError error = ControlError::none, const std::string& message = "",
            const std::string& notice = "") {
  wire::Done done;
  done.call = call;
  done.error = static_cast<uint32_t>(error);
  done.message = message;
  done.notice = notice;
  session.send(wire::encodeFrame(done));
}

void status(Server& server, Session& session, const wire::Status& request) {
  wire::StatusReply reply;
  reply.call = request.call;
  reply.serverPid = static_cast<uint32_t>(server.pid());
  reply.socket = server.options().socket;
  reply.stateFile = server.options().stateFile;
  reply.stateProblem = server.stateProblem();
  reply.logFile = server.options().logFile;
  reply.epoch = server.epoch();
  for (const auto& d : detail::currentMachine()->kestrels) {
    wire::DeviceState state;
    state.instanceId = d->instanceId;
    state.interfacePath = d->interfacePath;
    state.identifier = identifierOf(*d);
    state.present = d->interfaceActive() ? 1 : 0;
    reply.devices.push_back(std::move(state));
  }
  for (const auto& s : server.sessions()) {
    if (!s->greeted()) continue;
    wire::ClientState client;
    client.pid = static_cast<uint32_t>(s->pid());
    client.program = s->program();
    client.role = static_cast<uint8_t>(s->role());
    for (const auto& f : s->files()) {
      wire::OpenFileState open;
      open.file = f->id;
      open.instanceId = f->device->instanceId;
      open.pending = f->pending.load();
      client.files.push_back(std::move(open));
    }
    reply.clients.push_back(std::move(client));
  }
  reply.armedCalls = server.faults().describe();
  session.send(wire::encodeFrame(reply));
}

// Runs a change on a named device; unknown or malformed names are the caller's error. The answer
// goes once the change is kept.
template <class Change>
void onDevice(Server& server, Session& session, uint64_t call, const std::string& name, Change change) {
  std::shared_ptr<detail::Device> device;
  try {
    device = findKestrel(*detail::currentMachine(), name);
  } catch (const std::invalid_argument& e) {
    answer(session, call, ControlError::unknownDevice, e.what());
    return;
  }
  change(*device);
  server.changing();  // a welcome from now on shows the change
  auto self = session.shared_from_this();
  auto owed = session.owe();
  // Every process is told before the change is answered, then it is kept.
  Server* s = &server;
  server.machineChanged([s, self, call, owed] {
    s->changed([self, call, owed](const std::string& notice) { answer(*self, call, ControlError::none, "", notice); });
  });
}

}  // namespace

bool handleControl(Server& server, Session& session, uint8_t type, const char* body, std::size_t size) {
  switch (static_cast<wire::Type>(type)) {
    case wire::Type::status:
      status(server, session, decoded<wire::Status>(body, size));
      return true;
    case wire::Type::unplug: {
      const auto request = decoded<wire::Unplug>(body, size);
      onDevice(server, session, request.call, request.device, [](detail::Device& d) { simwin::unplug(d.instanceId); });
      return true;
    }
    case wire::Type::plug: {
      const auto request = decoded<wire::Plug>(body, size);
      onDevice(server, session, request.call, request.device, [](detail::Device& d) { simwin::plug(d.instanceId); });
      return true;
    }
    case wire::Type::fail: {
      const auto request = decoded<wire::Fail>(body, size);
      try {
        server.faults().arm(request.function, request.error, request.count, request.skip);
      } catch (const std::invalid_argument& e) {
        answer(session, request.call, ControlError::unknownCall, e.what());
        return true;
      }
      server.announceFaults();
      answer(session, request.call);
      return true;
    }
    case wire::Type::clearFaults: {
      const auto request = decoded<wire::ClearFaults>(body, size);
      server.faults().clear();
      server.announceFaults();
      answer(session, request.call);
      return true;
    }
    case wire::Type::log: {
      const auto request = decoded<wire::Log>(body, size);
      std::string instanceId;
      if (!request.device.empty()) {
        try {
          instanceId = findKestrel(*detail::currentMachine(), request.device)->instanceId;
        } catch (const std::invalid_argument& e) {
          answer(session, request.call, ControlError::unknownDevice, e.what());
          return true;
        }
      }
      wire::LogReply reply;
      reply.call = request.call;
      reply.entries = server.journal().entries(instanceId);
      session.send(wire::encodeFrame(reply));
      return true;
    }
    case wire::Type::stop: {
      const auto request = decoded<wire::Stop>(body, size);
      answer(session, request.call);
      server.stop("stop asked by pid " + std::to_string(session.pid()) +
                  (session.program().empty() ? "" : " (" + session.program() + ")"));
      return true;
    }
    default:
      return false;
  }
}

}  // namespace server
}  // namespace simwin
