// The twelve exports in random call sequences on a random simwin machine, with random injected
// Win32 failures. A model of the session manager (sessions, device tables, open devices, which
// physical device each one is) and of the simulated driver's rules predicts the return code of
// every call and what it writes back; after the input every session is closed and simwin must
// hold exactly what it held before (the manager's own lock).
//
// The process-wide manager cannot be reset, so it is created once at start-up (after checking
// the calls that come before it); every input opens its own sessions and closes them all.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzzSupport.h"
#include "include/kestrel.h"
#include "simwin/kestrelDriver.h"
#include "simwin/machine.h"

namespace {

constexpr const char* kTarget = "exports";
void fail(const std::string& what) { kestrelFuzz::fail(kTarget, what); }

// The expected codes are written out as numbers, so a changed code in the library has to be
// changed here too. kRemoved and kNotFound are also what mapped gives for the Win32 errors 1617
// and 2.
constexpr int32_t kNoSession = -388830, kInvalid = -388831, kTooSmall = -388838, kUnknownDevice = -388839,
                  kAlreadyOpen = -388840, kNotOpen = -388841, kRemoved = -52020, kNotFound = -52006;
// The largest size that fits the driver's 32-bit field. The model expects larger sizes to be
// refused when loading an image or setting text, but clamped to this value when reading text.
constexpr uint64_t k32 = 0xFFFFFFFFull;

void expectCode(int32_t got, int32_t expected, const std::string& call) {
  if (got != expected) fail(call + " returned " + std::to_string(got) + ", expected " + std::to_string(expected));
}

// ---------------------------------------------------------------------------------------------
// The machine of one input

struct Device {
  std::string instanceId;
  uint16_t identifier = 0;
  bool present = true;
  bool missingFunction = false;  // no "pciFunctionNumber": every walk that reaches it fails
};

// Kept once for each physical device, at the same index as in World::devices, and not per session
// or handle. What is staged therefore outlives closing the device and unplugging it.
struct Firmware {  // the driver's staging area, as the rules leave it
  bool staged = false;
  uint32_t version = 0, checksum = 0;
  std::vector<uint8_t> image;
};

// Bus 3, device 15, function 7 gives (3 << 5 | 15) = 111, then 111 << 3 | 7 = 895, which is
// 0x037F. The masks keep eight bits, so larger numbers run into the neighbouring field: bus 0,
// device 32 gives 0x0100, the same as bus 1, device 0. openDevice passes arbitrary bytes, so such
// overlaps do occur.
uint16_t identifierOf(uint32_t bus, uint32_t device, uint32_t function) {
  return static_cast<uint16_t>((((bus & 0xFFu) << 5 | (device & 0xFFu)) << 3) | (function & 0xFFu));
}

// ---------------------------------------------------------------------------------------------
// The model of the session manager

struct Entry {
  // A default Entry is a closed device. Closing resets the entry to this state and does not remove
  // it, because the identifier stays in the session's table and can be opened again.
  bool open = false;
  // An index into World::devices, meaningful only while open is true. It is needed because several
  // physical devices can share one identifier.
  size_t device = 0;  // the physical device the open proxy talks to
  bool dead = false;  // that device was unplugged since: its requests fail
};
using Table = std::map<uint16_t, Entry>;

// What the library should believe, next to what the machine holds. A session's table is a snapshot
// taken when it was opened: plugging or unplugging later changes present and dead, but adds or
// removes no table entry.
struct World {
  std::vector<Device> devices;  // in interface (enumeration) order
  std::vector<Firmware> firmware;
  std::map<uint32_t, Table> sessions;

  // openSession's walk: the table, or the platform code of the first failing read.
  std::optional<Table> enumerate(int32_t& failure) const {
    Table table;
    for (size_t i = 0; i < devices.size(); ++i) {
      // Tested before the missing property, so an unplugged device cannot make the walk fail even
      // if its location is incomplete.
      if (!devices[i].present) continue;
      // One unreadable device fails the whole walk: the entries collected so far are dropped and
      // no session comes of it.
      if (devices[i].missingFunction) {
        failure = kNotFound;
        return std::nullopt;
      }
      // emplace keeps the first entry for an identifier, so devices at the same location collapse
      // into one and the table can be shorter than the list of present devices.
      table.emplace(devices[i].identifier, Entry{});
    }
    return table;
  }
  // The lowest unused number from 1 up, relying on the map being sorted. With sessions 1, 2 and 4
  // the loop advances to 3, meets 4 and stops, so the answer is 3. Handle 0 is never given.
  uint32_t freeHandle() const {
    uint32_t handle = 1;
    for (const auto& s : sessions) {
      if (s.first != handle) break;
      ++handle;
    }
    return handle;
  }
};

// ---------------------------------------------------------------------------------------------
// Fault injection: one armed failure for the next call, and whether that call reached it.

struct Fault {
  // Null means that no failure is armed, which is the test that step and faultFired use.
  const char* function = nullptr;
  uint32_t error = 0;
  // Calls of the function that still succeed before the failure: with skip 2 the third call is the
  // one that fails.
  unsigned skip = 0;
  bool fired = false;
  bool checked = false;  // fired is known (the recording is read once per call)
};

const char* const kFaultFunctions[] = {"SetupDiGetClassDevsA", "SetupDiEnumDeviceInterfaces",
                                       "SetupDiGetDeviceInterfaceDetailA", "SetupDiOpenDevRegKey",
                                       "RegOpenKeyExA", "RegQueryValueExA", "CreateFileA", "DeviceIoControl"};
const uint32_t kFaultErrors[] = {5, 8, 31, 87, 2, 21, 170, 1617, 1450, 6};

// The status code the library should report for an injected Win32 error. Of the errors in
// kFaultErrors, 31 and 6 have no case and share the default; an error added there needs a case
// here unless it belongs to the default as well.
int32_t mapped(uint32_t error) {
  switch (error) {
    case 5: return -52009;
    case 8: case 1450: return -52000;
    case 87: return -52005;
    case 2: return -52006;
    case 21: return -52010;
    case 170: return -52031;
    case 1617: return -52020;
    default: return -52003;
  }
}

// ---------------------------------------------------------------------------------------------
// The simulated driver's rules (doc/simulated-driver.md), on its live state

bool isText(uint32_t attribute) {
  return attribute == 1 || attribute == 2 || attribute == 3 || attribute == 10 || attribute == 12;
}
// Has to be tested before isText, which is also false for an unknown identifier. Otherwise the
// caller would take it for a number attribute and ask numberOf for it.
bool isKnown(uint32_t attribute) { return attribute >= 1 && attribute <= 13; }
// One attribute of each kind: 10 holds text and 11 a number, so both branches of the set rules can
// be reached.
bool isWritable(uint32_t attribute) { return attribute == 10 || attribute == 11; }

// Reads the simulated driver's state directly and not through the exports, so the expected value
// does not depend on the code under test. numberOf does the same for numbers.
std::string textOf(const Device& d, uint32_t attribute) {
  std::string value;
  if (!simwin::driver(d.instanceId).attributeText(attribute, value)) fail("driver has no text attribute");
  return value;
}
uint32_t numberOf(const Device& d, uint32_t attribute) {
  uint32_t value = 0;
  if (!simwin::driver(d.instanceId).attributeU32(attribute, value)) fail("driver has no number attribute");
  return value;
}

// Unpacks major << 16 | minor << 8 | patch: 0x010203 becomes "1.2.3" and 0x020000 becomes "2.0.0".
std::string versionText(uint32_t version) {
  return std::to_string(version >> 16) + "." + std::to_string((version >> 8) & 0xFF) + "." +
         std::to_string(version & 0xFF);
}

// ---------------------------------------------------------------------------------------------

class Run {
 public:
  explicit Run(FuzzedDataProvider& in) : in_(in) {}

  void buildMachine() {
    simwin::MachineSpec machine;
    // At most six devices, which keeps the identifiers within the eight-element array of
    // getDevices and leaves elements behind them to detect an overrun.
    const size_t count = in_.ConsumeIntegralInRange<size_t>(0, 6);
    // Few distinct locations, so duplicates are common.
    static const uint8_t kBuses[] = {0, 1, 3, 0xFF};
    for (size_t i = 0; i < count; ++i) {
      Device d;
      d.instanceId = "ROOT\\KESTREL\\000" + std::to_string(i);
      const uint32_t bus = in_.PickValueInArray(kBuses);
      const uint32_t device = in_.ConsumeIntegralInRange<uint32_t>(0, 2) * 15;  // 0, 15, 30
      const uint32_t function = in_.ConsumeIntegralInRange<uint32_t>(0, 1) * 7;
      simwin::NodeRef node = machine.kestrelOffBus(d.instanceId, bus, device, function);
      d.identifier = identifierOf(bus, device, function);
      // Three of the sixteen values change the device and the other thirteen leave it plain. The
      // identifier is already computed above, and the first twist must not alter it: bus 3 stored
      // as 0x103 still counts as bus 3.
      const int twist = in_.ConsumeIntegralInRange<int>(0, 15);
      if (twist == 1) {  // only the low 8 bits of a bus number count
        node.value("BusProperties", "pciBusNumber", simwin::RegValue::dword(0x100 | bus));
      } else if (twist == 2) {
        node.present(false);
        // Absent from the start but still listed in the model, so plugOrUnplug can bring it in
        // later.
        d.present = false;
      } else if (twist == 3) {
        node.removeValue("BusProperties", "pciFunctionNumber");
        d.missingFunction = true;
      }
      world_.devices.push_back(d);
    }
    simwin::setMachine(machine);
    // The model identifies a device by its index and predicts that an open takes the first match,
    // so its list must have the same order as simwin's. Absent devices count here too, since the
    // sizes are compared with the full list.
    const std::vector<std::string> order = simwin::kestrelDevices();
    if (order.size() != world_.devices.size()) fail("machine has another number of devices");
    for (size_t i = 0; i < order.size(); ++i) {
      if (order[i] != world_.devices[i].instanceId) fail("interface order differs from the description");
    }
    // Sized together with devices, because the firmware calls and checkFirmware index both with
    // the same number.
    world_.firmware.assign(world_.devices.size(), Firmware{});
  }

  void step() {
    // One step in eight runs with a failure armed. It is armed before the call is chosen, so the
    // chosen call may never reach the function concerned; faultFired tells the two cases apart.
    if (in_.ConsumeIntegralInRange<int>(0, 7) == 0) armFault();
    switch (in_.ConsumeIntegralInRange<int>(0, 12)) {
      case 0: openSession(); break;
      case 1: closeSession(); break;
      case 2: getDevices(); break;
      case 3: openDevice(true); break;
      case 4: openDevice(false); break;
      case 5: closeDevice(); break;
      case 6: loadFirmware(); break;
      case 7: applyFirmware(); break;
      case 8: getText(); break;
      case 9: getNumber(); break;
      case 10: setText(); break;
      case 11: setNumber(); break;
      case 12: plugOrUnplug(); break;
    }
    // Disarms the failure even if it did not fire, so that it cannot hit a later step for which
    // the model expects no fault.
    if (fault_.function != nullptr) finishFault();
    checkFirmware();
  }

  void closeEverything() {
    // Must come first, so that no armed failure can disturb the cleanup.
    simwin::clearInjectedFailures();
    // Devices are left open on purpose of the check: closing a session has to release them as
    // well, and the comparison with gBaseline after the input shows whether it did.
    for (const auto& s : world_.sessions) CabledPcie_CloseSession(s.first);
    world_.sessions.clear();
    // No session is left by now, so this closes an unknown handle. It returns nothing, and any
    // effect on open objects would show in the final count.
    CabledPcie_CloseSession(1);
  }

 private:
  // -- choices -------------------------------------------------------------------------------
  uint32_t pickSession() {
    // Four times out of five an open session is taken, so that most calls get past the session
    // lookup. The test for an empty map also guards the size() - 1 below.
    if (!world_.sessions.empty() && in_.ConsumeIntegralInRange<int>(0, 4) != 0) {
      auto it = world_.sessions.begin();
      std::advance(it, in_.ConsumeIntegralInRange<size_t>(0, world_.sessions.size() - 1));
      return it->first;
    }
    static const uint32_t kOthers[] = {0, 1, 2, 3, 7, 0xFFFFFFFFu};
    return in_.ConsumeBool() ? in_.PickValueInArray(kOthers) : in_.ConsumeIntegral<uint32_t>();
  }
  uint16_t pickIdentifier() {
    if (!world_.devices.empty() && in_.ConsumeIntegralInRange<int>(0, 3) != 0) {
      // Chosen among all devices, absent ones included, so an identifier may be missing from a
      // session's table or belong to a device that has gone.
      return world_.devices[in_.ConsumeIntegralInRange<size_t>(0, world_.devices.size() - 1)].identifier;
    }
    return in_.ConsumeIntegral<uint16_t>();
  }
  uint32_t pickAttribute() {
    // The usual range of 0 to 15 goes just past both ends of the known identifiers 1 to 13.
    return in_.ConsumeIntegralInRange<int>(0, 7) != 0 ? in_.ConsumeIntegralInRange<uint32_t>(0, 15)
                                                      : in_.ConsumeIntegral<uint32_t>();
  }
  // Sizes: small ones inside the real buffer, and ones at and beyond 32 bits.
  uint64_t pickSize(uint64_t real) {
    // Values at which truncating to 32 bits would differ from clamping. k32 + 1 would turn into 0,
    // and k32 + 5 into 4, exactly the size of a number attribute, so a truncated size would be
    // accepted by mistake.
    static const uint64_t kBig[] = {0, k32, k32 + 1, k32 + 5, ~0ull};
    return in_.ConsumeBool() ? in_.ConsumeIntegralInRange<uint64_t>(0, real) : in_.PickValueInArray(kBig);
  }

  // -- faults --------------------------------------------------------------------------------
  void armFault() {
    fault_ = Fault{};
    fault_.function = in_.PickValueInArray(kFaultFunctions);
    fault_.error = in_.PickValueInArray(kFaultErrors);
    fault_.skip = in_.ConsumeIntegralInRange<unsigned>(0, 3);
    // Fails a single call, after skip successful ones. The recording started next is what lets
    // faultFired count how often the function was reached.
    simwin::injectFailure(fault_.function, fault_.error, 1, fault_.skip);
    simwin::startCallRecording();
  }
  void finishFault() {
    simwin::stopCallRecording();
    simwin::clearInjectedFailures();
    fault_ = Fault{};
  }
  // Called once the call under test returned: did the armed failure fire?
  bool faultFired() {
    if (fault_.function == nullptr) return false;
    // The answer is remembered because reading it ends the recording: a second count would start
    // from an empty list and report that nothing fired.
    if (fault_.checked) return fault_.fired;
    fault_.checked = true;
    const std::vector<std::string> calls = simwin::stopCallRecording();
    simwin::startCallRecording();
    // Compares the calls made with the calls let through: with skip 2, three recorded calls mean
    // that the failure fired, while two mean that it is still waiting.
    const auto made = static_cast<unsigned>(std::count(calls.begin(), calls.end(), fault_.function));
    fault_.fired = made > fault_.skip;
    return fault_.fired;
  }
  // What a walk (OpenSession, OpenDevice*) returns when the armed failure fired: every failure on
  // the way is reported with its own code. None of the injected errors is ERROR_NO_MORE_ITEMS,
  // the one failed enumeration step that just ends the walk, or ERROR_INSUFFICIENT_BUFFER, the
  // device-record query's normal answer.
  void expectFaultCode(int32_t got, const std::string& call) const {
    expectCode(got, mapped(fault_.error), call + " under a " + fault_.function + " failure");
  }

  // -- lookups shared by the attribute and firmware calls ------------------------------------
  // The code of the lookup, 0 and the entry when the device is open.
  int32_t lookUp(uint32_t session, uint16_t identifier, Entry*& entry) {
    // The checks run in the order session, identifier, open, and the first that fails decides the
    // code. The entry returned points into the session's table, so it is valid only as long as
    // that session stays in the model.
    entry = nullptr;
    auto s = world_.sessions.find(session);
    if (s == world_.sessions.end()) return kNoSession;
    auto e = s->second.find(identifier);
    if (e == s->second.end()) return kUnknownDevice;
    if (!e->second.open) return kNotOpen;
    entry = &e->second;
    return 0;
  }

  // A driver request: the predicted code stands unless the armed failure hit DeviceIoControl.
  // Returns true when the driver saw the request.
  bool checkRequest(int32_t got, int32_t predicted, const std::string& call) {
    // Only a DeviceIoControl failure changes the outcome of a request on an open device; an armed
    // failure of another function leaves the predicted code in force. A false result tells the
    // caller not to update the model, since the driver changed nothing.
    if (faultFired() && std::string(fault_.function) == "DeviceIoControl") {
      expectCode(got, mapped(fault_.error), call + " under an injected DeviceIoControl failure");
      return false;
    }
    expectCode(got, predicted, call);
    return true;
  }

  // -- the calls -----------------------------------------------------------------------------
  void openSession() {
    const bool null = in_.ConsumeIntegralInRange<int>(0, 9) == 0;
    // A marker value, so that a failed call that writes the handle anyway is noticed.
    uint32_t handle = 0xA5A5A5A5u;
    const int32_t got = CabledPcie_OpenSession(null ? nullptr : &handle);
    if (null) return expectCode(got, kInvalid, "OpenSession(null)");
    int32_t failure = 0;
    std::optional<Table> table = world_.enumerate(failure);
    const uint32_t expectedHandle = world_.freeHandle();
    // Comes before the test for a missing table. If the armed failure fired, it ended the walk
    // before the incomplete device could; if the walk stopped earlier at that device, the failure
    // was not reached and the next branch applies.
    if (faultFired()) {
      expectFaultCode(got, "OpenSession");
      if (handle != 0xA5A5A5A5u) fail("failed OpenSession wrote the handle");
      return;
    }
    if (!table) {
      expectCode(got, failure, "OpenSession with a device lacking a bus property");
      if (handle != 0xA5A5A5A5u) fail("failed OpenSession wrote the handle");
      return;
    }
    expectCode(got, 0, "OpenSession");
    if (handle != expectedHandle) fail("OpenSession gave handle " + std::to_string(handle) + ", expected " + std::to_string(expectedHandle));
    // Stores the table as it is now; from here on it changes only through opening, closing and
    // unplugging devices.
    world_.sessions[handle] = *table;
  }

  void closeSession() {
    const uint32_t session = pickSession();
    CabledPcie_CloseSession(session);
    // Erasing an unknown handle does nothing, matching a close that has no effect. As CloseSession
    // returns no code, its result shows in later lookups and in the final count.
    world_.sessions.erase(session);
  }

  void getDevices() {
    const uint32_t session = pickSession();
    const bool nullCount = in_.ConsumeIntegralInRange<int>(0, 9) == 0;
    const bool nullArray = in_.ConsumeIntegralInRange<int>(0, 4) == 0;
    // Values around the possible device counts, plus a claim far beyond the real array. That claim
    // is harmless only if the call writes no more than the session's own devices.
    static const uint32_t kCapacities[] = {0, 1, 2, 3, 5, 6, 8, 0xFFFFFFFFu};
    uint32_t count = in_.PickValueInArray(kCapacities);
    const uint32_t capacity = count;
    uint16_t ids[8];
    // No device can have the identifier 0xEEEE, because its high byte is the bus and the machine
    // uses buses 0, 1, 3 and 255. Any other value in an element therefore means that the call
    // wrote it.
    std::fill(std::begin(ids), std::end(ids), 0xEEEE);
    const int32_t got = CabledPcie_GetDevices(session, nullArray ? nullptr : ids, nullCount ? nullptr : &count);
    if (nullCount) return expectCode(got, kInvalid, "GetDevices(null count)");
    auto s = world_.sessions.find(session);
    if (s == world_.sessions.end()) {
      expectCode(got, kNoSession, "GetDevices(unknown session)");
      if (count != capacity) fail("GetDevices on an unknown session changed the count");
      return;
    }
    const uint32_t n = static_cast<uint32_t>(s->second.size());
    // Checked before the return code because the count is expected in both cases: with an array
    // that is too short, it is how the caller learns the size needed.
    if (count != n) fail("GetDevices count");
    // A null array counts as too small whatever the capacity, even for an empty table. A real
    // array with capacity 0 succeeds if the table is empty.
    if (nullArray || capacity < n) {
      expectCode(got, kTooSmall, "GetDevices with room for " + std::to_string(capacity));
      for (uint16_t id : ids) {
        if (id != 0xEEEE) fail("GetDevices wrote a short array");
      }
      return;
    }
    expectCode(got, 0, "GetDevices");
    size_t i = 0;
    // The map is sorted, so this also requires the identifiers in ascending order.
    for (const auto& e : s->second) {
      if (ids[i++] != e.first) fail("GetDevices identifiers");
    }
    if (n < 8 && ids[n] != 0xEEEE) fail("GetDevices wrote past its devices");
  }

  void openDevice(bool byLocation) {
    const uint32_t session = pickSession();
    uint16_t identifier = 0;
    int32_t got = 0;
    std::string call;
    if (byLocation) {
      uint8_t bus = in_.ConsumeIntegral<uint8_t>(), device = in_.ConsumeIntegral<uint8_t>(),
              function = in_.ConsumeIntegral<uint8_t>();
      if (!world_.devices.empty() && in_.ConsumeBool()) {  // mostly a real device's location
        const uint16_t id = world_.devices[in_.ConsumeIntegralInRange<size_t>(0, world_.devices.size() - 1)].identifier;
        // The reverse of identifierOf: 0x037F gives bus 3, device 111 & 31 = 15 and function 7.
        bus = static_cast<uint8_t>(id >> 8);
        device = static_cast<uint8_t>((id >> 3) & 31);
        function = static_cast<uint8_t>(id & 7);
      }
      const bool null = in_.ConsumeIntegralInRange<int>(0, 9) == 0;
      uint16_t out = 0x5A5A;
      got = CabledPcie_OpenDeviceByPciLocation(session, bus, device, function, null ? nullptr : &out);
      if (null) return expectCode(got, kInvalid, "OpenDeviceByPciLocation(null)");
      identifier = identifierOf(bus, device, function);
      // Checked before the return code: once a manager exists, the identifier is written even if
      // the open itself then fails, for instance on an unknown session.
      if (out != identifier) fail("OpenDeviceByPciLocation did not write the identifier");
      call = "OpenDeviceByPciLocation";
    } else {
      identifier = pickIdentifier();
      got = CabledPcie_OpenDeviceByDeviceIdentifier(session, identifier);
      call = "OpenDeviceByDeviceIdentifier";
    }

    // Prediction: lookups, then a fresh walk to the first present device with the identifier.
    int32_t predicted = 0;
    // Stays null if a lookup refuses the call, so that the update at the end cannot touch a table
    // in that case.
    Entry* entry = nullptr;
    size_t target = 0;
    auto s = world_.sessions.find(session);
    if (s == world_.sessions.end()) {
      predicted = kNoSession;
    } else if (s->second.count(identifier) == 0) {
      predicted = kUnknownDevice;
    } else if (s->second[identifier].open) {
      predicted = kAlreadyOpen;
    } else {
      entry = &s->second[identifier];
      // Stands if the walk finds nothing: the identifier is in the session's snapshot, but its
      // device has been unplugged since.
      predicted = kUnknownDevice;
      for (size_t i = 0; i < world_.devices.size(); ++i) {
        const Device& d = world_.devices[i];
        if (!d.present) continue;
        // Matters only if this device comes before the match. The walk ends at the first match, so
        // an incomplete device behind it is never read.
        if (d.missingFunction) {
          predicted = kNotFound;
          break;
        }
        if (d.identifier == identifier) {
          predicted = 0;
          // With two devices at one location the first present one is taken. If device 0 is
          // unplugged, closing and opening the same identifier reaches device 1, which is why the
          // index is stored and not just the identifier.
          target = i;
          break;
        }
      }
    }
    if (faultFired()) {
      expectFaultCode(got, call);
    } else {
      expectCode(got, predicted, call);
    }
    // The new entry also clears dead, since a fresh open talks to a device that is present now.
    if (got == 0 && entry != nullptr) *entry = Entry{true, target, false};
  }

  void closeDevice() {
    const uint32_t session = pickSession();
    const uint16_t identifier = pickIdentifier();
    CabledPcie_CloseDevice(session, identifier);
    auto s = world_.sessions.find(session);
    if (s == world_.sessions.end()) return;
    auto e = s->second.find(identifier);
    // Applies to dead entries too: after a close the identifier can be opened again, provided the
    // walk finds a present device.
    if (e != s->second.end()) e->second = Entry{};
  }

  void loadFirmware() {
    const uint32_t session = pickSession();
    const uint16_t identifier = pickIdentifier();
    std::vector<uint8_t> image(in_.ConsumeIntegralInRange<size_t>(1, 64));
    for (auto& b : image) b = in_.ConsumeIntegral<uint8_t>();
    const bool null = in_.ConsumeIntegralInRange<int>(0, 9) == 0;
    // Sizes past the real image only where the driver refuses before reading (above 16 MiB).
    static const uint64_t kLarge[] = {0, simwin::firmware::kMaxImageSize + 1ull, k32, k32 + 1, ~0ull};
    const uint64_t size = in_.ConsumeBool() ? in_.ConsumeIntegralInRange<uint64_t>(0, image.size()) : in_.PickValueInArray(kLarge);
    static const uint32_t kVersions[] = {0, 0x010203, 0x020000};
    const uint32_t version = in_.PickValueInArray(kVersions);
    const int sumChoice = in_.ConsumeIntegralInRange<int>(0, 2);
    // A sum of 0 means that the driver does not check it. The correct sum is computed only if size
    // lies within the image, because checksum would otherwise read past the vector; larger sizes
    // get an arbitrary value.
    const uint32_t sum = sumChoice == 0 ? 0
                         : sumChoice == 1 && size <= image.size() ? simwin::firmware::checksum(image.data(), size)
                                                                  : in_.ConsumeIntegral<uint32_t>();
    const int32_t got = CabledPcie_LoadFirmwareImage(session, identifier, version, sum, null ? nullptr : image.data(), size);
    const std::string call = "LoadFirmwareImage of " + std::to_string(size) + " bytes";
    // Bad arguments are refused before the session is looked up, so this code is expected even for
    // an unknown session.
    if (null || size == 0 || size > k32) return expectCode(got, kInvalid, call);
    Entry* entry = nullptr;
    int32_t predicted = lookUp(session, identifier, entry);
    if (entry == nullptr) return expectCode(got, predicted, call);
    if (entry->dead) return (void)checkRequest(got, kRemoved, call + " on a removed device");
    Firmware& fw = world_.firmware[entry->device];
    bool stages = false;
    // The conditions follow the driver's order, and the first that applies gives the code. The
    // size limit has to lead: the sizes above the real image all exceed it, so the checksum and
    // comparison below read only bytes that exist. Loading the same image with the same version
    // and sum again succeeds without changing the staging.
    if (size > simwin::firmware::kMaxImageSize) predicted = simwin::driverStatus::kImageTooLarge;
    else if (version == 0) predicted = simwin::driverStatus::kInvalidValue;
    else if (sum != 0 && simwin::firmware::checksum(image.data(), size) != sum) predicted = simwin::driverStatus::kChecksumMismatch;
    else if (fw.staged && fw.version == version && fw.checksum == sum && fw.image.size() == size &&
             std::equal(fw.image.begin(), fw.image.end(), image.begin())) predicted = 0;  // a warning
    else stages = true;
    // The model takes over the image only if the driver saw the request and accepted it as new;
    // otherwise the earlier staging stays in force, which checkFirmware then confirms.
    if (checkRequest(got, predicted, call) && stages) {
      fw.staged = true;
      fw.version = version;
      fw.checksum = sum;
      fw.image.assign(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(size));
    }
  }

  void applyFirmware() {
    const uint32_t session = pickSession();
    const uint16_t identifier = pickIdentifier();
    static const uint32_t kValues[] = {0, 1, 2, 0xFFFFFFFFu};
    const uint32_t value = in_.PickValueInArray(kValues);
    const int32_t got = CabledPcie_ApplyFirmware(session, value, identifier);
    const std::string call = "ApplyFirmware(" + std::to_string(value) + ")";
    Entry* entry = nullptr;
    const int32_t lookup = lookUp(session, identifier, entry);
    if (entry == nullptr) return expectCode(got, lookup, call);
    if (entry->dead) return (void)checkRequest(got, kRemoved, call + " on a removed device");
    Firmware& fw = world_.firmware[entry->device];
    int32_t predicted = 0;
    // The value is judged before the staging, so value 2 is invalid even with nothing staged.
    // Value 1 is accepted once an image is staged, but neither installs nor discards it.
    if (value > 1) predicted = simwin::driverStatus::kInvalidValue;
    else if (!fw.staged) predicted = simwin::driverStatus::kNothingStaged;
    const std::string before = textOf(world_.devices[entry->device], simwin::attribute::kFirmwareVersion);
    if (checkRequest(got, predicted, call) && predicted == 0 && value == 0) {
      const std::string now = textOf(world_.devices[entry->device], simwin::attribute::kFirmwareVersion);
      if (now != versionText(fw.version)) fail("ApplyFirmware did not install the staged version");
      // Installing uses up the staged image, so a second apply is predicted to find nothing
      // staged.
      fw = Firmware{};
    } else if (textOf(world_.devices[entry->device], simwin::attribute::kFirmwareVersion) != before) {
      fail(call + " changed the running firmware");
    }
  }

  void getText() {
    const uint32_t session = pickSession();
    const uint16_t identifier = pickIdentifier();
    const uint32_t attribute = pickAttribute();
    char value[256];
    // Fills the buffer with a marker byte, so that the last check can tell which bytes the call
    // wrote.
    std::memset(value, 0x7E, sizeof value);
    const bool nullValue = in_.ConsumeIntegralInRange<int>(0, 5) == 0;
    const bool nullSize = in_.ConsumeIntegralInRange<int>(0, 9) == 0;
    uint64_t size = pickSize(sizeof value);
    const uint64_t asked = size;
    const int32_t got = CabledPcie_GetAttributeUTF8(session, identifier, attribute, nullValue ? nullptr : value,
                                                    nullSize ? nullptr : &size);
    const std::string call = "GetAttributeUTF8(" + std::to_string(attribute) + ", size " + std::to_string(asked) + ")";
    // Only a null size is refused up front. A null value goes on to the driver, since together
    // with size 0 it is the way to ask for the length.
    if (nullSize) return expectCode(got, kInvalid, call);
    Entry* entry = nullptr;
    const int32_t lookup = lookUp(session, identifier, entry);
    if (entry == nullptr) {
      expectCode(got, lookup, call);
      if (size != asked) fail(call + ": a failed lookup changed the size");
      return;
    }
    // Clamped, not truncated: a request for k32 + 5 bytes reaches the driver as 0xFFFFFFFF and not
    // as 4.
    const uint32_t sent = static_cast<uint32_t>(std::min(asked, k32));
    // Without an answer from the driver the caller finds the clamped size, not the one passed in:
    // asking with ~0 leaves 0xFFFFFFFF. For an injected failure checkRequest replaces kRemoved
    // with the mapped code.
    if (entry->dead || (faultFired() && std::string(fault_.function) == "DeviceIoControl")) {
      checkRequest(got, kRemoved, call + " on a removed device");
      if (size != sent) fail(call + ": a failed request must leave the size sent");
      return;
    }
    // The driver's answer.
    const Device& d = world_.devices[entry->device];
    int32_t predicted = 0;
    uint32_t reported = 0;
    std::string expected;
    if (!isKnown(attribute)) {
      predicted = simwin::driverStatus::kUnknownAttribute;
    } else if (!isText(attribute)) {
      // A number always reports four bytes, and the size sent must be exactly that; a larger
      // buffer is refused as well. Text, by contrast, accepts any size with enough room.
      reported = 4;
      const uint32_t number = numberOf(d, attribute);
      expected.assign(reinterpret_cast<const char*>(&number), 4);
      if (nullValue && sent != 0) predicted = simwin::driverStatus::kNullBuffer;
      else if (sent != 4) predicted = simwin::driverStatus::kWrongSize;
    } else {
      expected = textOf(d, attribute);
      // The reported size includes the NUL, so "1.2.3" needs 6 bytes. Null with size 0 passes the
      // null test and ends as too small, with the needed size reported.
      expected.push_back('\0');
      reported = static_cast<uint32_t>(expected.size());
      if (nullValue && sent != 0) predicted = simwin::driverStatus::kNullBuffer;
      else if (sent < reported) predicted = simwin::driverStatus::kBufferTooSmall;
    }
    checkRequest(got, predicted, call);
    // Required for refusals too, since the driver's size is handed back whatever its code.
    if (size != reported) fail(call + ": size " + std::to_string(size) + ", the driver reported " + std::to_string(reported));
    if (predicted == 0 && std::memcmp(value, expected.data(), expected.size()) != 0) fail(call + ": value differs");
    // After a success the scan starts behind the value. After a refusal the product is 0, so the
    // whole buffer must still hold the marker.
    if (std::any_of(value + expected.size() * (predicted == 0), value + sizeof value, [](char c) { return c != 0x7E; })) {
      fail(call + " wrote more than the value");
    }
  }

  void getNumber() {
    const uint32_t session = pickSession();
    const uint16_t identifier = pickIdentifier();
    const uint32_t attribute = pickAttribute();
    const bool null = in_.ConsumeIntegralInRange<int>(0, 9) == 0;
    uint32_t value = 0xDEADBEEF;
    const int32_t got = CabledPcie_GetAttributeU32(session, identifier, attribute, null ? nullptr : &value);
    const std::string call = "GetAttributeU32(" + std::to_string(attribute) + ")";
    if (null) return expectCode(got, kInvalid, call);
    Entry* entry = nullptr;
    const int32_t lookup = lookUp(session, identifier, entry);
    if (entry == nullptr) return expectCode(got, lookup, call);
    if (entry->dead) return (void)checkRequest(got, kRemoved, call + " on a removed device");
    const Device& d = world_.devices[entry->device];
    int32_t predicted = 0;
    // Reads through a four-byte buffer, so a text attribute succeeds if it fits with its NUL:
    // "abc" takes 4 bytes and passes, while "abcd" takes 5 and is too small. For such a text only
    // the code is checked, not the value.
    if (!isKnown(attribute)) predicted = simwin::driverStatus::kUnknownAttribute;
    else if (isText(attribute) && textOf(d, attribute).size() + 1 > 4) predicted = simwin::driverStatus::kBufferTooSmall;
    const bool reached = checkRequest(got, predicted, call);
    if (reached && predicted == 0 && !isText(attribute) && value != numberOf(d, attribute)) fail(call + ": value differs");
  }

  void setText() {
    const uint32_t session = pickSession();
    const uint16_t identifier = pickIdentifier();
    const uint32_t attribute = in_.ConsumeBool() ? simwin::attribute::kAlias : pickAttribute();
    char text[128];
    // One byte less than the buffer, so a NUL always remains at the end however many bytes the
    // input supplies.
    const std::string bytes = in_.ConsumeBytesAsString(sizeof text - 1);
    std::memset(text, 0, sizeof text);
    std::memcpy(text, bytes.data(), bytes.size());
    const bool null = in_.ConsumeIntegralInRange<int>(0, 9) == 0;
    // Within the buffer, or claimed larger: the text then ends at its NUL inside the buffer.
    const uint64_t size = in_.ConsumeBool() ? in_.ConsumeIntegralInRange<uint64_t>(0, sizeof text)
                          : in_.ConsumeBool() ? in_.ConsumeIntegralInRange<uint64_t>(sizeof text, k32)
                                              : pickSize(sizeof text);
    const int32_t got = CabledPcie_SetAttributeUTF8(session, identifier, attribute, null ? nullptr : text, size);
    const std::string call = "SetAttributeUTF8(" + std::to_string(attribute) + ", size " + std::to_string(size) + ")";
    // As when loading firmware, the arguments are judged before the session and device are looked
    // up.
    if (null || size == 0 || size > k32) return expectCode(got, kInvalid, call);
    Entry* entry = nullptr;
    const int32_t lookup = lookUp(session, identifier, entry);
    if (entry == nullptr) return expectCode(got, lookup, call);
    if (entry->dead) return (void)checkRequest(got, kRemoved, call + " on a removed device");
    const Device& d = world_.devices[entry->device];
    int32_t predicted = 0;
    std::string stored;
    // An unknown attribute comes first, then a read-only one, and only then the rules for the
    // content. The order decides the code if several apply.
    if (!isKnown(attribute)) predicted = simwin::driverStatus::kUnknownAttribute;
    else if (!isWritable(attribute)) predicted = simwin::driverStatus::kReadOnly;
    else if (!isText(attribute)) {
      uint32_t number = 0;
      // Copied only if the size is exactly 4, the one size accepted for a number; its value must
      // then be 0 or 1.
      if (size == 4) std::memcpy(&number, text, 4);
      if (size != 4) predicted = simwin::driverStatus::kWrongSize;
      else if (number > 1) predicted = simwin::driverStatus::kInvalidValue;
    } else {
      // The text ends at its NUL, at the given size or at the end of the buffer, whichever comes
      // first: "abcd" with size 2 stores "ab", while a size of 5000 stores "abcd". The cap keeps
      // the model from reading beyond the array when the claimed size is larger.
      stored.assign(text, strnlen(text, static_cast<size_t>(std::min<uint64_t>(size, sizeof text))));
      if (stored.size() > simwin::kMaxAliasLength) predicted = simwin::driverStatus::kTextTooLong;
    }
    const std::string before = isText(attribute) && isKnown(attribute) ? textOf(d, attribute) : "";
    const bool reached = checkRequest(got, predicted, call);
    if (isText(attribute) && isKnown(attribute)) {
      const std::string now = textOf(d, attribute);
      if (now != (reached && predicted == 0 && isWritable(attribute) ? stored : before)) fail(call + ": stored text");
    }
  }

  void setNumber() {
    const uint32_t session = pickSession();
    const uint16_t identifier = pickIdentifier();
    const uint32_t attribute = in_.ConsumeBool() ? simwin::attribute::kBeacon : pickAttribute();
    // Half of the values are 0, 1 or 2, the two accepted numbers and the first refused one;
    // arbitrary 32-bit values would rarely hit the accepted pair.
    const uint32_t value = in_.ConsumeBool() ? in_.ConsumeIntegralInRange<uint32_t>(0, 2) : in_.ConsumeIntegral<uint32_t>();
    const int32_t got = CabledPcie_SetAttributeU32(session, identifier, attribute, value);
    const std::string call = "SetAttributeU32(" + std::to_string(attribute) + ", " + std::to_string(value) + ")";
    Entry* entry = nullptr;
    const int32_t lookup = lookUp(session, identifier, entry);
    if (entry == nullptr) return expectCode(got, lookup, call);
    if (entry->dead) return (void)checkRequest(got, kRemoved, call + " on a removed device");
    int32_t predicted = 0;
    if (!isKnown(attribute)) predicted = simwin::driverStatus::kUnknownAttribute;
    else if (!isWritable(attribute)) predicted = simwin::driverStatus::kReadOnly;
    else if (!isText(attribute) && value > 1) predicted = simwin::driverStatus::kInvalidValue;
    // On the text attribute the four bytes are the text, up to the first NUL.
    const bool reached = checkRequest(got, predicted, call);
    // Confirms the number in the driver's own state. The text attribute is left out, because four
    // bytes stored as text have no number to compare with.
    if (reached && predicted == 0 && !isText(attribute) && numberOf(world_.devices[entry->device], attribute) != value) {
      fail(call + ": value not stored");
    }
  }

  void plugOrUnplug() {
    if (world_.devices.empty()) return;
    const size_t i = in_.ConsumeIntegralInRange<size_t>(0, world_.devices.size() - 1);
    Device& d = world_.devices[i];
    if (d.present) {
      simwin::unplug(d.instanceId);
      // Handles opened on it stay dead, also once it is back.
      for (auto& s : world_.sessions) {
        for (auto& e : s.second) {
          // Compares the physical index and not the identifier: a twin at the same location may be
          // open in another session, and its requests keep working.
          if (e.second.open && e.second.device == i) e.second.dead = true;
        }
      }
    } else {
      // Plugging back in revives no entry. A session that still has the device open keeps getting
      // kRemoved until it closes and reopens it.
      simwin::plug(d.instanceId);
    }
    d.present = !d.present;
  }

  // Runs after every step and over all devices, absent ones included, so a change of staging is
  // caught at the step that caused it, even if it hit a device the call did not address.
  void checkFirmware() {
    for (size_t i = 0; i < world_.devices.size(); ++i) {
      const Firmware& fw = world_.firmware[i];
      const size_t staged = simwin::driver(world_.devices[i].instanceId).stagedFirmwareSize();
      if (staged != (fw.staged ? fw.image.size() : 0)) fail("staged firmware size differs from the model");
    }
  }

  // A reference, so the provider has to outlive the Run; both are locals of the test function,
  // with the provider declared first.
  FuzzedDataProvider& in_;
  World world_;
  Fault fault_;
};

// Taken once at start-up, after the first session is closed, so it holds just what the manager
// itself keeps open.
simwin::OpenCounts gBaseline;

// Must run before the first successful OpenSession, because the manager then stays for the life of
// the process. It is run twice, the second time after a failed creation, which must look no
// different from none at all.
void checkNoManagerYet() {
  uint32_t count = 0, u32 = 0, session = 0;
  uint16_t id = 0x1234;
  uint64_t size = 4;
  char text[4] = "abc";
  const uint8_t image[1] = {1};
  expectCode(CabledPcie_GetDevices(1, nullptr, nullptr), kInvalid, "GetDevices(null count) before a manager");
  expectCode(CabledPcie_GetDevices(1, nullptr, &count), kNoSession, "GetDevices before a manager");
  expectCode(CabledPcie_OpenDeviceByPciLocation(1, 1, 2, 3, nullptr), kInvalid, "OpenDeviceByPciLocation(null)");
  expectCode(CabledPcie_OpenDeviceByPciLocation(1, 1, 2, 3, &id), kNoSession, "OpenDeviceByPciLocation before a manager");
  if (id != 0x1234) fail("OpenDeviceByPciLocation wrote its identifier without a manager");
  expectCode(CabledPcie_OpenDeviceByDeviceIdentifier(1, 0), kNoSession, "OpenDeviceByDeviceIdentifier before a manager");
  // Null image and size 0, yet kNoSession is expected: without a manager these calls do not get as
  // far as their arguments. With one, loadFirmware predicts kInvalid for the same input.
  // GetDevices and OpenDeviceByPciLocation differ, refusing a null result pointer even without a
  // manager.
  expectCode(CabledPcie_LoadFirmwareImage(1, 0, 1, 0, nullptr, 0), kNoSession, "LoadFirmwareImage before a manager");
  expectCode(CabledPcie_LoadFirmwareImage(1, 0, 1, 0, image, 1), kNoSession, "LoadFirmwareImage before a manager");
  expectCode(CabledPcie_ApplyFirmware(1, 0, 0), kNoSession, "ApplyFirmware before a manager");
  expectCode(CabledPcie_GetAttributeUTF8(1, 0, 1, nullptr, nullptr), kNoSession, "GetAttributeUTF8 before a manager");
  expectCode(CabledPcie_GetAttributeUTF8(1, 0, 1, text, &size), kNoSession, "GetAttributeUTF8 before a manager");
  expectCode(CabledPcie_GetAttributeU32(1, 0, 1, nullptr), kNoSession, "GetAttributeU32 before a manager");
  expectCode(CabledPcie_GetAttributeU32(1, 0, 1, &u32), kNoSession, "GetAttributeU32 before a manager");
  expectCode(CabledPcie_SetAttributeUTF8(1, 0, 10, nullptr, 0), kNoSession, "SetAttributeUTF8 before a manager");
  expectCode(CabledPcie_SetAttributeU32(1, 0, 11, 1), kNoSession, "SetAttributeU32 before a manager");
  CabledPcie_CloseSession(1);
  CabledPcie_CloseDevice(1, 0);
  expectCode(CabledPcie_OpenSession(nullptr), kInvalid, "OpenSession(null)");
  if (count != 0 || session != 0) fail("out-parameters written without a manager");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // With no devices the walk has nothing to read, so the first sessions depend on the manager
  // alone.
  simwin::setEmptyMachine();
  const simwin::OpenCounts atLoad = simwin::openCounts();
  checkNoManagerYet();
  // A manager whose lock cannot be initialised is not kept: the next call still finds none.
  simwin::injectFailure("InitializeCriticalSectionEx", 8, 1, 0);
  uint32_t session = 0;
  // The code that error 8 maps to, as in mapped.
  expectCode(CabledPcie_OpenSession(&session), -52000, "OpenSession when the manager's lock fails");
  simwin::clearInjectedFailures();
  checkNoManagerYet();
  if (simwin::openCounts() != atLoad) fail("a failed first OpenSession left something open");
  expectCode(CabledPcie_OpenSession(&session), 0, "first OpenSession");
  // The first handle has to be 1, which freeHandle relies on when it predicts the handles of each
  // input.
  if (session != 1) fail("first session handle");
  CabledPcie_CloseSession(session);
  gBaseline = simwin::openCounts();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  Run run(in);
  // Has to come before the first step, as it installs the machine the steps work on. The manager
  // carries over from earlier inputs, which is why each input must close all its sessions.
  run.buildMachine();
  // Stops when the input is used up, since exhausted data would only repeat the lowest choices,
  // and after 64 steps at the latest.
  for (int steps = 0; in.remaining_bytes() > 0 && steps < 64; ++steps) run.step();
  run.closeEverything();
  const simwin::OpenCounts now = simwin::openCounts();
  if (now != gBaseline) fail("left open after closing every session: " + now.toString() + " (before: " + gBaseline.toString() + ")");
  return 0;
}
