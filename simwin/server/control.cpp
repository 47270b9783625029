// The control requests: what the simwin program asks of the server.
#include <stdexcept>

#include "simwin/machine.h"
#include "simwin/server/devices.h"
#include "simwin/server/server.h"

namespace simwin {
namespace server {
namespace {

using wire::ControlError;

// Carries out control requests on the server's machine, faults and journal, and posts each answer
// to the session that asked. handleControl() picks the branch by message type and decodes the
// body; the answer repeats the request's call number, by which the client finds it. Status and log
// post their own reply types, the other requests end in a Done that holds either no error or a
// ControlError with its text. Except for stop, the work is done before success is posted, so a
// client that sees it can build on the result.
void answer(Session& session, uint64_t call, ControlError error = ControlError::none, const std::string& message = "") {
  wire::Done done;
  done.call = call;
  done.error = static_cast<uint32_t>(error);
  done.message = message;
  session.post(wire::encode(done));
}

void status(Server& server, Session& session, const wire::Status& request) {
  wire::StatusReply reply;
  reply.call = request.call;
  reply.serverPid = static_cast<uint32_t>(server.pid());
  reply.socket = server.options().socket;
  reply.stateFile = server.options().stateFile;
  reply.epoch = server.epoch();
  for (const auto& d : detail::currentMachine()->kestrels) {
    wire::DeviceState state;
    state.instanceId = d->instanceId;
    state.interfacePath = d->interfacePath;
    // Worked out afresh for each status, so it follows changes to the device's BusProperties
    // values.
    state.identifier = identifierOf(*d);
    // Tells whether the interface is active, so a device that is plugged in with its interface not
    // enabled also reports 0.
    state.present = d->interfaceActive() ? 1 : 0;
    reply.devices.push_back(std::move(state));
  }
  for (const auto& s : server.sessions()) {
    wire::ClientState client;
    client.pid = static_cast<uint32_t>(s->pid());
    client.program = s->program();
    client.role = static_cast<uint8_t>(s->role());
    for (const auto& f : s->files()) {
      wire::OpenFileState open;
      open.file = f->id;
      open.instanceId = f->device->instanceId;
      // An atomic read, since requests may start or finish while the reply is being built.
      open.pending = f->pending.load();
      client.files.push_back(std::move(open));
    }
    reply.clients.push_back(std::move(client));
  }
  reply.armedCalls = server.faults().describe();
  session.post(wire::encode(reply));
}

// Runs a change on a named device; unknown or malformed names are the caller's error.
template <class Change>
void onDevice(Server& server, Session& session, uint64_t call, const std::string& name, Change change) {
  // Holds the device for the whole change, even if the machine is replaced meanwhile. The try
  // covers the lookup alone, so an exception from the change itself is never answered as an
  // unknown device.
  std::shared_ptr<detail::Device> device;
  try {
    device = findKestrel(*detail::currentMachine(), name);
  } catch (const std::invalid_argument& e) {
    answer(session, call, ControlError::unknownDevice, e.what());
    return;
  }
  change(*device);
  // Reached only after a successful lookup, and run before the answer goes out.
  server.changed();
  answer(session, call);
}

}  // namespace

// True means the body was a control request and has been answered, even if with an error. False
// means that nothing was decoded or posted, and the message is left to the caller.
bool handleControl(Server& server, Session& session, const std::string& body) {
  switch (static_cast<wire::Type>(wire::typeOf(body))) {
    case wire::Type::status: {
      wire::Status request;
      wire::decode(body, request);
      status(server, session, request);
      return true;
    }
    case wire::Type::unplug: {
      wire::Unplug request;
      wire::decode(body, request);
      // The request may name the device as 0x0010 or 00:02.0; the lookup turns either into the
      // instance ID that simwin::unplug() takes.
      onDevice(server, session, request.call, request.device, [](detail::Device& d) { simwin::unplug(d.instanceId); });
      return true;
    }
    case wire::Type::plug: {
      wire::Plug request;
      wire::decode(body, request);
      onDevice(server, session, request.call, request.device, [](detail::Device& d) { simwin::plug(d.instanceId); });
      return true;
    }
    case wire::Type::fail: {
      wire::Fail request;
      wire::decode(body, request);
      try {
        // An unknown function name makes arm() throw, and the early return then skips the
        // announcement, so only accepted faults are announced.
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
      wire::ClearFaults request;
      wire::decode(body, request);
      server.faults().clear();
      server.announceFaults();
      answer(session, request.call);
      return true;
    }
    case wire::Type::log: {
      wire::Log request;
      wire::decode(body, request);
      std::string instanceId;
      // An empty name skips the lookup and goes to the journal as an empty ID. Any other is
      // resolved first, so every spelling of one device selects the same entries.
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
      session.post(wire::encode(reply));
      return true;
    }
    case wire::Type::save: {
      wire::Save request;
      wire::decode(body, request);
      try {
        saveMachine(request.path);
      } catch (const std::exception& e) {
        answer(session, request.call, ControlError::failed, e.what());
        return true;
      }
      answer(session, request.call);
      return true;
    }
    case wire::Type::stop: {
      wire::Stop request;
      wire::decode(body, request);
      server.say("stop asked by pid " + std::to_string(session.pid()) +
                 (session.program().empty() ? "" : " (" + session.program() + ")"));
      // Posted before stop(), so that the answer is on its way before the shutdown begins.
      answer(session, request.call);
      server.stop();
      return true;
    }
    default:
      return false;
  }
}

}  // namespace server
}  // namespace simwin
