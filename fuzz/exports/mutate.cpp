#include "fuzz/exports/mutate.h"

#include <algorithm>

#include "fuzz/support/machineMutator.h"
#include "fuzz/support/win32Errors.h"
#include "simwin/kestrelDriver.h"

namespace kestrelFuzz {
namespace exports {

namespace {

const MachineTraits kTraits{16, 6, false, true, true};

// The Win32 functions the exports reach, the walk's and the requests' most often.
const std::vector<Win32>& faultFunctions() {
  static const std::vector<Win32> functions = {
      Win32::SetupDiGetClassDevsA, Win32::SetupDiEnumDeviceInterfaces, Win32::SetupDiEnumDeviceInterfaces,
      Win32::SetupDiGetDeviceInterfaceDetailA, Win32::SetupDiGetDeviceInterfaceDetailA, Win32::SetupDiOpenDevRegKey,
      Win32::SetupDiDestroyDeviceInfoList, Win32::RegOpenKeyExA, Win32::RegQueryValueExA, Win32::RegQueryValueExA,
      Win32::RegCloseKey, Win32::RegCloseKey, Win32::CreateFileA, Win32::DeviceIoControl, Win32::DeviceIoControl,
      Win32::CloseHandle, Win32::CloseHandle, Win32::CreateEventA};
  return functions;
}

Fault randomFault(Random& r) {
  Fault f;
  f.fn = r.pick(faultFunctions());
  f.skip = r.chance(60) ? static_cast<uint32_t>(r.below(4)) : r.chance(80) ? static_cast<uint32_t>(r.below(40)) : static_cast<uint32_t>(r.below(200));
  f.count = r.chance(70) ? 1 : r.chance(70) ? static_cast<uint32_t>(r.between(2, 4)) : 1000;
  const std::vector<uint32_t>& errors = plausibleErrors(f.fn);
  f.error = !errors.empty() && r.chance(90) ? r.pick(errors) : static_cast<uint32_t>(r.between(1, 0xFFFF));
  if (f.error == win32Error::kIoPending) f.error = win32Error::kGenFailure;
  return f;
}

Ref randomSession(Random& r) {
  Ref s;
  if (r.chance(85)) {
    s.value = r.chance(70) ? 0 : static_cast<uint32_t>(r.below(3));
  } else {
    s.indexed = false;
    s.value = r.chance(60) ? r.pick<uint32_t>({0, 1, 2, 3, 7, 0xFFFFFFFFu}) : static_cast<uint32_t>(r.next());
  }
  return s;
}

Ref randomDevice(Random& r) {
  Ref d;
  if (r.chance(85)) {
    d.value = static_cast<uint32_t>(r.below(6));
  } else {
    d.indexed = false;
    d.value = r.chance(50) ? r.pick<uint32_t>({0, 0x0100, 0x0108, 0x0300, 0xFFFF}) : static_cast<uint32_t>(r.below(0x10000));
  }
  return d;
}

uint64_t textSize(Random& r, std::size_t length) {
  switch (r.below(8)) {
    case 0: return length;
    case 1: return length + 1;
    case 2: return r.below(length + 1);
    case 3: return r.between(128, 4096);
    case 4: return 0;
    case 5: return r.pick<uint64_t>({0xFFFFFFFFull, 0x100000000ull, 0x100000005ull, ~0ull});
    default: return r.pick<uint64_t>({1, 4, 63, 64, 65, 128});
  }
}

uint32_t randomAttribute(Random& r) {
  return r.chance(90) ? static_cast<uint32_t>(r.below(16)) : static_cast<uint32_t>(r.next());
}

void randomiseArguments(Call& c, Random& r) {
  c.session = randomSession(r);
  c.device = randomDevice(r);
  c.flags = r.chance(8) ? static_cast<uint8_t>(r.between(1, 3)) : 0;
  switch (c.op) {
    case Op::OpenSession: c.flags &= kNullFirst; break;
    case Op::GetDevices: c.size = r.chance(70) ? r.pick<uint64_t>({0, 1, 2, 3, 5, 6, 8}) : r.pick<uint64_t>({0xFFFFFFFFull, 4, 7}); break;
    case Op::OpenByLocation:
      c.flags &= kNullFirst;
      c.bus = static_cast<uint8_t>(r.chance(60) ? r.pick({0, 1, 3, 255}) : r.below(256));
      c.deviceNumber = static_cast<uint8_t>(r.chance(70) ? r.pick({0, 2, 15, 31}) : r.below(256));
      c.function = static_cast<uint8_t>(r.chance(70) ? r.pick({0, 1, 7}) : r.below(256));
      break;
    case Op::LoadFirmware:
      c.flags = static_cast<uint8_t>((r.chance(8) ? kNullFirst : 0) | (r.chance(60) ? kChecksumOfImage : 0));
      c.bytes = r.bytes(kMaxImageBytes);
      if (c.bytes.empty()) c.bytes.push_back(7);
      c.value = r.chance(80) ? r.pick<uint32_t>({0, simwin::firmware::version(1, 2, 3), simwin::firmware::version(2, 4, 0),
                                                  simwin::firmware::version(2, 5, 0)})
                             : r.edgy32();
      c.value2 = r.chance(50) ? 0 : r.edgy32();
      c.size = r.chance(70) ? c.bytes.size()
                            : r.pick<uint64_t>({0, 1, simwin::firmware::kMaxImageSize + 1ull, 0xFFFFFFFFull, 0x100000000ull, ~0ull});
      break;
    case Op::ApplyFirmware: c.value = r.chance(85) ? static_cast<uint32_t>(r.below(2)) : r.pick<uint32_t>({2, 0xFFFFFFFFu}); break;
    case Op::GetText:
      c.attribute = r.chance(60) ? r.pick<uint32_t>({1, 2, 3, 10, 12}) : randomAttribute(r);
      c.size = r.chance(60) ? r.pick<uint64_t>({0, 1, 4, 8, 13, 63, 64, 65, 256}) : textSize(r, 16);
      break;
    case Op::GetNumber: c.flags &= kNullFirst; c.attribute = randomAttribute(r); break;
    case Op::SetText: {
      c.flags &= kNullFirst;
      c.attribute = r.chance(70) ? simwin::attribute::kAlias : randomAttribute(r);
      const std::size_t length = r.chance(50) ? r.pick<std::size_t>({0, 1, 4, 62, 63, 64, 100, 127}) : r.below(kMaxTextBytes + 1);
      c.bytes.assign(length, static_cast<uint8_t>('a' + r.below(26)));
      if (!c.bytes.empty() && r.chance(20)) c.bytes[r.below(c.bytes.size())] = 0;
      c.size = textSize(r, length);
      break;
    }
    case Op::SetNumber:
      c.attribute = r.chance(70) ? simwin::attribute::kBeacon : randomAttribute(r);
      c.value = r.chance(80) ? static_cast<uint32_t>(r.below(3)) : r.edgy32();
      break;
    case Op::ScriptReply:
      c.value = static_cast<uint32_t>(r.pick<int32_t>({0, -20005, -20001, -1, 20003, 1, -388830, -52020}));
      c.size = r.pick<uint64_t>({0, 4, 13, 200, 0xFFFFFFFFull});
      break;
    case Op::ScriptFailure: c.value = r.pick(plausibleErrors(Win32::DeviceIoControl)); break;
    default: break;
  }
}

Op randomOp(Random& r) {
  static const Op kWeighted[] = {Op::OpenSession, Op::OpenSession, Op::CloseSession, Op::GetDevices, Op::OpenByLocation,
                                 Op::OpenById,    Op::OpenById,    Op::OpenById,     Op::CloseDevice, Op::LoadFirmware,
                                 Op::ApplyFirmware, Op::GetText,   Op::GetText,      Op::GetNumber,   Op::GetNumber,
                                 Op::SetText,     Op::SetNumber,   Op::Unplug,       Op::Plug,        Op::ScriptReply,
                                 Op::ScriptFailure};
  return kWeighted[r.below(sizeof kWeighted / sizeof kWeighted[0])];
}

Call randomCall(Random& r) {
  Call c;
  c.op = randomOp(r);
  randomiseArguments(c, r);
  return c;
}

void insertCall(Program& p, std::size_t at, Call c) {
  if (p.calls.size() >= kMaxCalls) return;
  p.calls.insert(p.calls.begin() + static_cast<std::ptrdiff_t>(at), std::move(c));
  for (ScheduledFault& f : p.faults) {
    if (f.before >= at && f.before > 0) ++f.before;
  }
}

void eraseCall(Program& p, std::size_t at) {
  p.calls.erase(p.calls.begin() + static_cast<std::ptrdiff_t>(at));
  for (ScheduledFault& f : p.faults) {
    if (f.before > at) --f.before;
  }
}

// One field of a call chosen again, keeping the rest.
void tweakCall(Call& c, Random& r) {
  Call fresh = c;
  randomiseArguments(fresh, r);
  switch (r.below(6)) {
    case 0: c.session = fresh.session; break;
    case 1: c.device = fresh.device; break;
    case 2: c.size = fresh.size; break;
    case 3: c.flags = fresh.flags; break;
    case 4: c.attribute = fresh.attribute; c.value = fresh.value; break;
    default: c = fresh; break;
  }
}

void mutateFaults(Program& p, Random& r) {
  const uint32_t calls = static_cast<uint32_t>(std::max<std::size_t>(p.calls.size(), 1));
  if (p.faults.empty() || (p.faults.size() < kMaxFaults && r.chance(45))) {
    p.faults.push_back({static_cast<uint32_t>(r.below(calls)), randomFault(r)});
    return;
  }
  ScheduledFault& f = p.faults[r.below(p.faults.size())];
  switch (r.below(6)) {
    case 0: p.faults.erase(p.faults.begin() + static_cast<std::ptrdiff_t>(&f - p.faults.data())); break;
    case 1: f.before = static_cast<uint32_t>(r.below(calls)); break;
    case 2: f.fault.skip = r.chance(50) ? f.fault.skip + 1 : f.fault.skip > 0 ? f.fault.skip - 1 : static_cast<uint32_t>(r.below(20)); break;
    case 3: f.fault.count = r.pick<uint32_t>({1, 2, 3, 1000}); break;
    case 4: {
      const std::vector<uint32_t>& errors = plausibleErrors(f.fault.fn);
      if (!errors.empty()) f.fault.error = r.pick(errors);
      break;
    }
    default: f.fault = randomFault(r); break;
  }
}

void mutateCalls(Program& p, Random& r) {
  if (p.calls.empty()) {
    insertCall(p, 0, randomCall(r));
    return;
  }
  const std::size_t at = r.below(p.calls.size());
  switch (r.below(8)) {
    case 0:
    case 1: insertCall(p, r.below(p.calls.size() + 1), randomCall(r)); break;
    case 2: eraseCall(p, at); break;
    case 3: insertCall(p, r.below(p.calls.size() + 1), p.calls[at]); break;
    case 4:
      if (at + 1 < p.calls.size()) std::swap(p.calls[at], p.calls[at + 1]);
      break;
    default: tweakCall(p.calls[at], r); break;
  }
}

}  // namespace

Program randomProgram(Random& r) {
  Program p;
  p.machine = randomMachine(r, kTraits);
  Call open;
  open.op = Op::OpenSession;
  p.calls.push_back(open);
  for (std::size_t i = r.below(4); i > 0; --i) {
    Call device;
    device.op = Op::OpenById;
    device.device.value = static_cast<uint32_t>(r.below(4));
    p.calls.push_back(device);
  }
  for (std::size_t i = r.between(1, 10); i > 0; --i) p.calls.push_back(randomCall(r));
  if (r.chance(60)) p.faults.push_back({static_cast<uint32_t>(r.below(p.calls.size())), randomFault(r)});
  return p;
}

void mutateProgram(Program& p, Random& r) {
  const unsigned what = static_cast<unsigned>(r.below(100));
  if (what < 20) {
    mutateMachine(p.machine, r, kTraits);
  } else if (what < 45) {
    mutateFaults(p, r);
  } else {
    mutateCalls(p, r);
  }
}

Program crossOver(const Program& a, const Program& b, Random& r) {
  Program p;
  p.machine = r.coin() ? a.machine : b.machine;
  const std::size_t keep = r.below(a.calls.size() + 1);
  p.calls.assign(a.calls.begin(), a.calls.begin() + static_cast<std::ptrdiff_t>(keep));
  const std::size_t from = r.below(b.calls.size() + 1);
  for (std::size_t i = from; i < b.calls.size() && p.calls.size() < kMaxCalls; ++i) p.calls.push_back(b.calls[i]);
  for (const ScheduledFault& f : a.faults) {
    if (f.before < keep && p.faults.size() < kMaxFaults) p.faults.push_back(f);
  }
  for (const ScheduledFault& f : b.faults) {
    if (f.before >= from && p.faults.size() < kMaxFaults) {
      ScheduledFault moved = f;
      moved.before = static_cast<uint32_t>(f.before - from + keep);
      p.faults.push_back(moved);
    }
  }
  return p;
}

}  // namespace exports
}  // namespace kestrelFuzz
