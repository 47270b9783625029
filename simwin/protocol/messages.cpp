#include "simwin/protocol/messages.h"

namespace simwin {
namespace wire {
namespace {

template <class M>
bool reencode(const std::string& body, std::string& out) {
  M message;
  if (!decode(body, message)) return false;
  out = encode(message);
  return true;
}

struct TypeInfo {
  Type type;
  const char* name;
  bool (*reencode)(const std::string&, std::string&);
};

#define SIMWIN_MESSAGE(T, name) {T::kType, name, &reencode<T>}
const TypeInfo kTypes[] = {
    SIMWIN_MESSAGE(Hello, "hello"),
    SIMWIN_MESSAGE(Welcome, "welcome"),
    SIMWIN_MESSAGE(Refused, "refused"),
    SIMWIN_MESSAGE(Done, "done"),
    SIMWIN_MESSAGE(Status, "status"),
    SIMWIN_MESSAGE(StatusReply, "status reply"),
    SIMWIN_MESSAGE(Unplug, "unplug"),
    SIMWIN_MESSAGE(Plug, "plug"),
    SIMWIN_MESSAGE(Fail, "fail"),
    SIMWIN_MESSAGE(ClearFaults, "clear faults"),
    SIMWIN_MESSAGE(Log, "log"),
    SIMWIN_MESSAGE(LogReply, "log reply"),
    SIMWIN_MESSAGE(Stop, "stop"),
    SIMWIN_MESSAGE(Epoch, "epoch"),
    SIMWIN_MESSAGE(EpochReply, "epoch reply"),
    SIMWIN_MESSAGE(Snapshot, "snapshot"),
    SIMWIN_MESSAGE(SnapshotPiece, "snapshot piece"),
    SIMWIN_MESSAGE(Open, "open"),
    SIMWIN_MESSAGE(OpenReply, "open reply"),
    SIMWIN_MESSAGE(Close, "close"),
    SIMWIN_MESSAGE(Io, "io"),
    SIMWIN_MESSAGE(IoPending, "io pending"),
    SIMWIN_MESSAGE(IoDone, "io done"),
    SIMWIN_MESSAGE(Cancel, "cancel"),
    SIMWIN_MESSAGE(CancelReply, "cancel reply"),
    SIMWIN_MESSAGE(FaultCheck, "fault check"),
    SIMWIN_MESSAGE(FaultAnswer, "fault answer"),
    SIMWIN_MESSAGE(FaultsArmed, "faults armed"),
    SIMWIN_MESSAGE(MachineChanged, "machine changed"),
    SIMWIN_MESSAGE(WriteMemory, "write memory"),
    SIMWIN_MESSAGE(SignalEvent, "signal event"),
};
#undef SIMWIN_MESSAGE

const TypeInfo* find(uint8_t type) {
  for (const TypeInfo& t : kTypes) {
    if (static_cast<uint8_t>(t.type) == type) return &t;
  }
  return nullptr;
}

}  // namespace

const char* typeName(uint8_t type) {
  const TypeInfo* t = find(type);
  return t ? t->name : "unknown";
}

bool reencoded(const std::string& body, std::string& out) {
  const TypeInfo* t = find(typeOf(body));
  return t != nullptr && t->reencode(body, out);
}

bool callOf(const char* body, std::size_t size, uint64_t& call) {
  Decoder d(body, size);
  uint8_t type = 0;
  return d.u8(type) && d.u64(call);
}

bool wellFormed(const std::string& body) {
  std::string ignored;
  return reencoded(body, ignored);
}

}  // namespace wire
}  // namespace simwin
