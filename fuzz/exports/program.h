// One input of the exports target: a machine (the SIMWIN_MACHINE format), a fault schedule and
// a sequence of calls, as text:
//
//   machine {"devices":[...]}
//   fault 2 RegQueryValueExA skip=4 count=1 error=234
//   call OpenSession
//   call OpenById s=#0 d=@1
//   call GetText s=#0 d=@1 a=10 size=64
//
// A fault is armed right before the call with its number (counted from 0) and stays armed, over
// as many calls as it takes, until its count is used up or another fault of the same function
// replaces it. A session `#n` is the n-th open session of the model (by handle), any other number
// the handle itself; a device `@n` is the identifier of the machine's n-th kestrel device (in
// interface order), `0x...` an identifier as it is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/support/win32Tap.h"
#include "simwin/machine.h"

namespace kestrelFuzz {
namespace exports {

enum class Op : uint8_t {
  OpenSession,
  CloseSession,
  GetDevices,
  OpenByLocation,
  OpenById,
  CloseDevice,
  LoadFirmware,
  ApplyFirmware,
  GetText,
  GetNumber,
  SetText,
  SetNumber,
  Unplug,     // the machine's device @d is pulled out
  Plug,       // and put back
  ScriptReply,    // the driver of @d answers its next request with status v (and size)
  ScriptFailure,  // the driver of @d fails its next request's call with Win32 error v
  count
};

const char* nameOf(Op op);

// A session or device argument: an index into what the model knows, or a number as it is.
struct Ref {
  bool indexed = true;
  uint32_t value = 0;
};

// Flags of a call: which pointer arguments are null, and a firmware checksum computed from the
// image itself.
constexpr uint8_t kNullFirst = 1, kNullSecond = 2, kChecksumOfImage = 4;

struct Call {
  Op op = Op::OpenSession;
  Ref session;
  Ref device;
  uint32_t attribute = 0;
  uint32_t value = 0;   // number to set, firmware value (1st), apply value, script status or error
  uint32_t value2 = 0;  // second firmware value
  uint64_t size = 0;    // size argument (text get/set, image), or script size
  uint8_t flags = 0;
  uint8_t bus = 0, deviceNumber = 0, function = 0;  // OpenByLocation
  std::vector<uint8_t> bytes;  // text to set (at most 127 bytes), firmware image
};

struct ScheduledFault {
  uint32_t before = 0;  // the call it is armed before
  Fault fault;
};

struct Program {
  simwin::MachineSpec machine;
  std::vector<ScheduledFault> faults;
  std::vector<Call> calls;
};

constexpr std::size_t kMaxCalls = 48;
constexpr std::size_t kMaxFaults = 8;
constexpr std::size_t kMaxTextBytes = 127;
constexpr std::size_t kMaxImageBytes = 96;

std::string formatProgram(const Program& program);
// Null when the text is no program (the target then skips the input).
std::optional<Program> parseProgram(const std::string& text);

}  // namespace exports
}  // namespace kestrelFuzz
