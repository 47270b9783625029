// The messages of the machine server's protocol. Each is a struct whose fields() lists its fields
// in wire order, once, for encoding and decoding alike. A connection opens with hello (the
// client) and welcome or refused (the server); a machine client's welcome carries the machine.
// Every request a client sends carries a call number that its reply repeats, so many threads of
// one process can share the connection. The server never waits for a client: a request carries
// the caller's memory that the driver reads, and what the driver writes into the caller's memory
// (or the events it sets) comes back with the request's answer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "simwin/protocol/wire.h"

namespace simwin {
namespace wire {

constexpr uint32_t kMagic = 0x574D4953;  // "SIMW"
constexpr uint16_t kProtocolVersion = 2;
// Limits on counts within one message (devices, clients, log entries, ...).
constexpr uint32_t kMaxElements = 1u << 20;
constexpr uint32_t kMaxText = 64u * 1024u;  // names, paths and messages

enum class Type : uint8_t {
  hello = 1,
  welcome = 2,
  refused = 3,
  // Control: the simwin program, and the control API of a process on the shared machine.
  done = 10,  // the answer to a control request without data of its own
  status = 11,
  statusReply = 12,
  unplug = 13,
  plug = 14,
  fail = 15,
  clearFaults = 16,
  log = 17,
  logReply = 18,
  // 19 was save, which the simwin program now writes itself from a snapshot.
  stop = 20,
  // The machine, for libsimwin in a process on the shared machine.
  epoch = 40,
  epochReply = 41,
  snapshot = 42,
  snapshotPiece = 43,
  open = 44,
  openReply = 45,
  close = 46,
  io = 47,
  ioPending = 48,
  ioDone = 49,
  cancel = 50,
  cancelReply = 51,
  faultCheck = 52,
  faultAnswer = 53,
  faultsArmed = 54,
  machineChanged = 55,
  // The simulated driver reaching the memory and events of the process that sent a request,
  // for a request that is pending (60, 61 and 64 were the server's questions and their answers).
  writeMemory = 62,
  signalEvent = 63,
};

enum class Role : uint8_t { machine = 1, control = 2 };

struct Hello {
  static constexpr Type kType = Type::hello;
  uint32_t magic = kMagic;
  uint16_t version = kProtocolVersion;
  uint8_t role = static_cast<uint8_t>(Role::control);
  uint32_t pid = 0;
  std::string program;
  template <class V, class S>
  static void fields(V& v, S& m) {
    v(m.magic), v(m.version), v(m.role), v(m.pid), v(m.program);
  }
};

// To a machine client, with the machine as a description (its devices, registry, interfaces and
// attribute values; never a staged firmware image's bytes). A description longer than one
// message goes on in snapshot pieces of call 0, the last with last = 1 (more = 1 here says so).
struct Welcome {
  static constexpr Type kType = Type::welcome;
  uint16_t version = kProtocolVersion;
  uint32_t serverPid = 0;
  std::vector<std::string> armedCalls;  // the calls armed now (later changes: faultsArmed)
  uint64_t structure = 0;
  uint32_t firstDevInst = 0;
  std::vector<uint8_t> presence;  // as in epochReply
  uint8_t more = 0;
  std::vector<uint8_t> snapshot;  // empty for a control client
  template <class V, class S>
  static void fields(V& v, S& m) {
    v(m.version), v(m.serverPid), v(m.armedCalls), v(m.structure), v(m.firstDevInst), v(m.presence), v(m.more),
        v(m.snapshot);
  }
};

struct Refused {
  static constexpr Type kType = Type::refused;
  std::string reason;
  template <class V, class S>
  static void fields(V& v, S& m) {
    v(m.reason);
  }
};

// ---- control

// error 0: done; otherwise one of the ControlError values, with a message for the user.
enum class ControlError : uint32_t { none = 0, badRequest = 1, unknownDevice = 2, unknownCall = 3, failed = 4 };

// notice: the change was made but could not be kept in the state file (why), else empty.
struct Done {
  static constexpr Type kType = Type::done;
  uint64_t call = 0;
  uint32_t error = 0;
  std::string message;
  std::string notice;
  template <class V, class S>
  static void fields(V& v, S& m) {
    v(m.call), v(m.error), v(m.message), v(m.notice);
  }
};

struct Status {
  static constexpr Type kType = Type::status;
  uint64_t call = 0;
  template <class V, class S>
  static void fields(V& v, S& m) {
    v(m.call);
  }
};

struct DeviceState {
  std::string instanceId;
  std::string interfacePath;
  uint16_t identifier = 0;  // bus * 256 + device * 8 + function
  uint8_t present = 0;
  template <class V, class S>
  static void fields(V& v, S& m) {
    v(m.instanceId), v(m.interfacePath), v(m.identifier), v(m.present);
  }
};

struct OpenFileState {
  uint64_t file = 0;
  std::string instanceId;
  uint32_t pending = 0;  // requests of this file the driver holds
  template <class V, class S>
  static void fields(V& v, S& m) {
    v(m.file), v(m.instanceId), v(m.pending);
  }
};

struct ClientState {
  uint32_t pid = 0;
  std::string program;
  uint8_t role = 0;
  std::vector<OpenFileState> files;
  template <class V, class S>
  static void fields(V& v, S& m) {
    v(m.pid), v(m.program), v(m.role), v(m.files);
  }
};

struct StatusReply {
  static constexpr Type kType = Type::statusReply;
  uint64_t call = 0;
  uint32_t serverPid = 0;
  std::string socket;
  std::string stateFile;     // empty: no --state
  std::string stateProblem;  // why the last write of the state file failed; empty while it is kept
  std::string logFile;       // where the server writes its messages; empty: standard error
  uint64_t epoch = 0;        // counts the changes of the machine
  std::vector<DeviceState> devices;
  std::vector<ClientState> clients;
  std::vector<std::string> armedCalls;  // "Name: N after M, error E"
  template <class V, class S>
  static void fields(V& v, S& m) {
    v(m.call), v(m.serverPid), v(m.socket), v(m.stateFile), v(m.stateProblem), v(m.logFile), v(m.epoch), v(m.devices),
        v(m.clients), v(m.armedCalls);
  }
};

// A device named as a user names it: instance ID, identifier (0x0010) or bus:device.function.
struct Unplug {
  static constexpr Type kType = Type::unplug;
  uint64_t call = 0;
  std::string device;
  template <class V, class S>
  static void fields(V& v, S& m) {
    v(m.call), v(m.device);
  }
};

struct Plug {
  static constexpr Type kType = Type::plug;
  uint64_t call = 0;
  std::string device;
  template <class V, class S>
  static void fields(V& v, S& m) {
    v(m.call), v(m.device);
  }
};

struct Fail {
  static constexpr Type kType = Type::fail;
  uint64_t call = 0;
  std::string function;
  uint32_t error = 0;
  uint32_t count = 1;
  uint32_t skip = 0;
  template <class V, class S>
  static void fields(V& v, S& m) {
    v(m.call), v(m.function), v(m.error), v(m.count), v(m.skip);
  }
};

struct ClearFaults {
  static constexpr Type kType = Type::clearFaults;
  uint64_t call = 0;
  template <class V, class S>
  static void fields(V& v, S& m) {
    v(m.call);
  }
};

struct Log {
  static constexpr Type kType = Type::log;
  uint64_t call = 0;
  std::string device;  // empty: every device
  template <class V, class S>
  static void fields(V& v, S& m) {
    v(m.call), v(m.device);
  }
};

struct LogEntry {
  uint64_t sequence = 0;  // order of arrival at the server, over all devices
  std::string instanceId;
  uint32_t pid = 0;
  uint32_t code = 0;
  uint32_t inputSize = 0;
  uint32_t outputSize = 0;
  std::vector<uint8_t> input;  // the first bytes of the input (at most 64)
  uint8_t finished = 0;        // 0: still pending in the driver
  uint32_t error = 0;    // the Win32 error of the request, 0 for success
  uint32_t bytes = 0;    // bytes returned
  uint8_t hasStatus = 0;
  int32_t status = 0;  // the driver's status code in the reply
  template <class V, class S>
  static void fields(V& v, S& m) {
    v(m.sequence), v(m.instanceId), v(m.pid), v(m.code), v(m.inputSize), v(m.outputSize), v(m.input), v(m.finished),
        v(m.error), v(m.bytes), v(m.hasStatus), v(m.status);
  }
};

struct LogReply {
  static constexpr Type kType = Type::logReply;
  uint64_t call = 0;
  std::vector<LogEntry> entries;
  template <class V, class S>
  static void fields(V& v, S& m) {
    v(m.call), v(m.entries);
  }
};

struct Stop {
  static constexpr Type kType = Type::stop;
  uint64_t call = 0;
  template <class V, class S>
  static void fields(V& v, S& m) {
    v(m.call);
  }
};

// ---- the machine

struct Epoch {
  static constexpr Type kType = Type::epoch;
  uint64_t call = 0;
  template <class V, class S>
  static void fields(V& v, S& m) {
    v(m.call);
  }
};

// structure: changes with anything a snapshot shows but presence; presence: one byte per
// kestrel device in interface order.
struct EpochReply {
  static constexpr Type kType = Type::epochReply;
  uint64_t call = 0;
  uint64_t structure = 0;
  std::vector<uint8_t> presence;
  template <class V, class S>
  static void fields(V& v, S& m) {
    v(m.call), v(m.structure), v(m.presence);
  }
};

// images = 1: with the bytes of every staged firmware image, the machine as a save writes it;
// 0: as a welcome carries it.
struct Snapshot {
  static constexpr Type kType = Type::snapshot;
  uint64_t call = 0;
  uint8_t images = 0;
  template <class V, class S>
  static void fields(V& v, S& m) {
    v(m.call), v(m.images);
  }
};

// The machine as a description, in pieces; the last piece has last = 1. A large snapshot goes
// out a piece at a time as the client reads it.
struct SnapshotPiece {
  static constexpr Type kType = Type::snapshotPiece;
  uint64_t call = 0;
  uint64_t structure = 0;
  uint32_t firstDevInst = 0;
  uint8_t last = 0;
  std::vector<uint8_t> text;
  template <class V, class S>
  static void fields(V& v, S& m) {
    v(m.call), v(m.structure), v(m.firstDevInst), v(m.last), v(m.text);
  }
};

struct Open {
  static constexpr Type kType = Type::open;
  uint64_t call = 0;
  std::string path;
  uint8_t overlapped = 0;
  template <class V, class S>
  static void fields(V& v, S& m) {
    v(m.call), v(m.path), v(m.overlapped);
  }
};

struct OpenReply {
  static constexpr Type kType = Type::openReply;
  uint64_t call = 0;
  uint32_t error = 0;
  uint64_t file = 0;
  uint32_t device = 0;  // the kestrel device's index in interface order
  template <class V, class S>
  static void fields(V& v, S& m) {
    v(m.call), v(m.error), v(m.file), v(m.device);
  }
};

struct Close {
  static constexpr Type kType = Type::close;
  uint64_t call = 0;
  uint64_t file = 0;
  template <class V, class S>
  static void fields(V& v, S& m) {
    v(m.call), v(m.file);
  }
};

enum class IoKind : uint8_t { control = 0, read = 1, write = 2 };

// Bytes of the caller's memory at address, as they were when the request was sent.
struct MemoryRange {
  uint64_t address = 0;
  std::vector<uint8_t> data;
  template <class V, class S>
  static void fields(V& v, S& m) {
    v(m.address), v(m.data);
  }
};

// What the driver did to the caller while it ran a request, in order: bytes written to the
// caller's memory (write), or an event of the caller's set (signal: address is the handle).
enum class EffectKind : uint8_t { write = 0, signal = 1 };
struct Effect {
  uint8_t kind = 0;
  uint64_t address = 0;
  std::vector<uint8_t> data;  // write only
  template <class V, class S>
  static void fields(V& v, S& m) {
    v(m.kind), v(m.address), v(m.data);
  }
};

// At most this many memory ranges and events in one request.
constexpr uint32_t kMaxRequestRanges = 16;

// A request on an open file. Answered by ioDone, preceded by ioPending when the driver keeps the
// request; an ioDone without ioPending is a request the driver finished at once. memory: the
// caller's memory the driver reads for this request (the value of an attribute set, a firmware
// image); events: the caller's event handles in the request that are events of the caller's, which
// the driver may set. A read of memory not given here fails as unreachable.
struct Io {
  static constexpr Type kType = Type::io;
  uint64_t call = 0;
  uint64_t file = 0;
  uint8_t kind = 0;
  uint32_t code = 0;
  uint64_t overlapped = 0;  // the caller's OVERLAPPED address (0: none), names the request for cancel
  std::vector<uint8_t> input;
  uint32_t outputSize = 0;
  std::vector<MemoryRange> memory;
  std::vector<uint64_t> events;
  template <class V, class S>
  static void fields(V& v, S& m) {
    v(m.call), v(m.file), v(m.kind), v(m.code), v(m.overlapped), v(m.input), v(m.outputSize), v(m.memory), v(m.events);
  }
};

// effects: what the driver did to the caller before it kept the request.
struct IoPending {
  static constexpr Type kType = Type::ioPending;
  uint64_t call = 0;
  std::vector<Effect> effects;
  template <class V, class S>
  static void fields(V& v, S& m) {
    v(m.call), v(m.effects);
  }
};

// The request's completion with its value: the output, and what the driver did to the caller's
// memory and events, carried out before the completion. notice as for done.
struct IoDone {
  static constexpr Type kType = Type::ioDone;
  uint64_t call = 0;
  uint32_t error = 0;
  uint32_t bytes = 0;
  std::vector<uint8_t> output;  // the first `bytes` bytes of the output buffer
  std::vector<Effect> effects;
  std::string notice;
  template <class V, class S>
  static void fields(V& v, S& m) {
    v(m.call), v(m.error), v(m.bytes), v(m.output), v(m.effects), v(m.notice);
  }
};

// overlapped 0: every pending request of the file.
struct Cancel {
  static constexpr Type kType = Type::cancel;
  uint64_t call = 0;
  uint64_t file = 0;
  uint64_t overlapped = 0;
  template <class V, class S>
  static void fields(V& v, S& m) {
    v(m.call), v(m.file), v(m.overlapped);
  }
};

struct CancelReply {
  static constexpr Type kType = Type::cancelReply;
  uint64_t call = 0;
  uint32_t count = 0;
  template <class V, class S>
  static void fields(V& v, S& m) {
    v(m.call), v(m.count);
  }
};

// An armed Win32 call is about to run: the server counts it and answers the error to fail it with.
struct FaultCheck {
  static constexpr Type kType = Type::faultCheck;
  uint64_t call = 0;
  std::string function;
  template <class V, class S>
  static void fields(V& v, S& m) {
    v(m.call), v(m.function);
  }
};

struct FaultAnswer {
  static constexpr Type kType = Type::faultAnswer;
  uint64_t call = 0;
  uint32_t error = 0;
  template <class V, class S>
  static void fields(V& v, S& m) {
    v(m.call), v(m.error);
  }
};

// Sent to every machine client whenever the set of armed calls changes (only the latest goes to a
// client that has not read the one before).
struct FaultsArmed {
  static constexpr Type kType = Type::faultsArmed;
  std::vector<std::string> functions;
  template <class V, class S>
  static void fields(V& v, S& m) {
    v(m.functions);
  }
};

// Sent to every machine client when the machine changes (a device unplugged or plugged in),
// before the change is answered, so a process that has read what came knows the machine as it is
// (only the latest goes to a client that has not read the one before). As in epochReply.
struct MachineChanged {
  static constexpr Type kType = Type::machineChanged;
  uint64_t structure = 0;
  std::vector<uint8_t> presence;
  template <class V, class S>
  static void fields(V& v, S& m) {
    v(m.structure), v(m.presence);
  }
};

// The driver writes into the memory of a process whose request is pending (no answer).
struct WriteMemory {
  static constexpr Type kType = Type::writeMemory;
  uint64_t address = 0;
  std::vector<uint8_t> data;
  template <class V, class S>
  static void fields(V& v, S& m) {
    v(m.address), v(m.data);
  }
};

// The driver sets an event of a process whose request is pending (no answer).
struct SignalEvent {
  static constexpr Type kType = Type::signalEvent;
  uint64_t handle = 0;
  template <class V, class S>
  static void fields(V& v, S& m) {
    v(m.handle);
  }
};

// ---- encoding and decoding

struct FieldWriter {
  Encoder& out;
  void operator()(const uint8_t& v) { out.u8(v); }
  void operator()(const uint16_t& v) { out.u16(v); }
  void operator()(const uint32_t& v) { out.u32(v); }
  void operator()(const uint64_t& v) { out.u64(v); }
  void operator()(const int32_t& v) { out.i32(v); }
  void operator()(const std::string& v) { out.text(v); }
  void operator()(const std::vector<uint8_t>& v) { out.bytes(v.data(), v.size()); }
  template <class T>
  void operator()(const std::vector<T>& v) {
    out.u32(static_cast<uint32_t>(v.size()));
    for (const T& element : v) element_(element);
  }

 private:
  void element_(const std::string& v) { out.text(v); }
  void element_(const uint64_t& v) { out.u64(v); }
  template <class T>
  void element_(const T& v) {
    T::fields(*this, v);
  }
};

struct FieldReader {
  Decoder& in;
  void operator()(uint8_t& v) { in.u8(v); }
  void operator()(uint16_t& v) { in.u16(v); }
  void operator()(uint32_t& v) { in.u32(v); }
  void operator()(uint64_t& v) { in.u64(v); }
  void operator()(int32_t& v) { in.i32(v); }
  void operator()(std::string& v) { in.text(v, kMaxText); }
  void operator()(std::vector<uint8_t>& v) { in.bytes(v); }
  template <class T>
  void operator()(std::vector<T>& v) {
    uint32_t n = 0;
    // Every element takes at least 4 bytes (a text's length or a u32 field).
    if (!in.count(n, kMaxElements, 4)) return;
    v.clear();
    v.reserve(n);
    for (uint32_t i = 0; i < n && in.ok(); ++i) {
      v.emplace_back();
      element_(v.back());
    }
  }

 private:
  void element_(std::string& v) { in.text(v, kMaxText); }
  void element_(uint64_t& v) { in.u64(v); }
  template <class T>
  void element_(T& v) {
    T::fields(*this, v);
  }
};

template <class M>
std::string encode(const M& message) {
  Encoder e;
  e.u8(static_cast<uint8_t>(M::kType));
  FieldWriter w{e};
  M::fields(w, message);
  return e.take();
}

// The message in its frame, ready to send: encoded once, copied never.
template <class M>
std::string encodeFrame(const M& message) {
  Encoder e;
  e.beginFrame();
  e.u8(static_cast<uint8_t>(M::kType));
  FieldWriter w{e};
  M::fields(w, message);
  return e.takeFrame();
}

// False when the size bytes at body are not exactly one message of type M.
template <class M>
bool decode(const char* body, std::size_t size, M& message) {
  Decoder d(body, size);
  uint8_t type = 0;
  if (!d.u8(type) || type != static_cast<uint8_t>(M::kType)) return false;
  FieldReader r{d};
  M::fields(r, message);
  return d.atEnd();
}

template <class M>
bool decode(const std::string& body, M& message) {
  return decode(body.data(), body.size(), message);
}

// The call number a reply (or request) carries as its first field; false when it has none.
bool callOf(const char* body, std::size_t size, uint64_t& call);

// The type byte of a body (0 for an empty one).
inline uint8_t typeOf(const std::string& body) { return body.empty() ? 0 : static_cast<uint8_t>(body[0]); }
// The name of a message type, "unknown" for a byte no message has.
const char* typeName(uint8_t type);
// True when body decodes as the message its type byte names.
bool wellFormed(const std::string& body);
// Decodes body as the message its type byte names and encodes that message again into out.
bool reencoded(const std::string& body, std::string& out);

}  // namespace wire
}  // namespace simwin
