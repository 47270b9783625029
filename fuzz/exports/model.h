// A model of the twelve exports on a simwin machine, written from the library's documented
// behaviour and not from its code: sessions with the smallest free handle, each session's table
// of the devices present when it was opened, which entries are open and on which physical
// device, the library's codes, the size protocol, the platform layer's walk over the devices
// (every Win32 call it makes, in order, and what a failure of each one answers), and the
// simulated driver's rules. After every call the target hands the model the call's result and
// the Win32 calls the library made; anything else than what the model expects is a finding.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/exports/program.h"
#include "fuzz/support/win32Tap.h"

namespace kestrelFuzz {
namespace exports {

// What one kestrel device of the machine is, from its description.
struct DeviceFacts {
  std::string instanceId;
  std::string path;
  bool present = true;           // changes with unplug and plug
  bool interfaceEnabled = true;  // false: never listed
  bool hardwareKey = true;
  bool busStore = true;  // "BusProperties" below the hardware key
  struct Value {
    bool exists = false;
    std::vector<uint8_t> bytes;
  };
  Value properties[3];  // pciBusNumber, pciDeviceNumber, pciFunctionNumber
  uint16_t describedIdentifier = 0;  // of the location the description gives it
  // The driver's staging area and the replies scripted for its next requests.
  struct Staged {
    bool staged = false;
    uint32_t version = 0, checksum = 0;
    std::vector<uint8_t> image;
  } firmware;
  struct Script {
    bool callFailure = false;
    uint32_t value = 0;  // the status, or the call's error
    uint32_t size = 0;
  };
  std::deque<Script> scripts;
};

std::vector<DeviceFacts> factsOf(const simwin::MachineSpec& machine, const std::vector<std::string>& instanceIds);

// The arguments of one call as the target passes them, resolved against the model.
struct Resolved {
  uint32_t session = 0;
  uint16_t identifier = 0;
  std::size_t deviceIndex = 0;  // Unplug, Plug, scripts
  uint64_t size = 0;
};

// What the model expects a call to answer.
struct Expected {
  int32_t code = 0;
  bool hasCode = true;  // the close functions answer nothing
  std::optional<uint32_t> handle;         // OpenSession's out-parameter
  std::optional<uint32_t> count;          // GetDevices's count
  std::vector<uint16_t> identifiers;      // GetDevices's array, when written
  std::optional<uint16_t> identifier;     // OpenByLocation's out-parameter
  std::optional<uint64_t> size;           // GetText's size after the call
  std::optional<std::string> value;       // GetText's bytes written (value and NUL), GetNumber's
  std::string what;                       // the call, for messages
};

class Model {
 public:
  Model(std::vector<DeviceFacts> devices, const simwin::OpenCounts& baseline);

  std::size_t deviceCount() const { return devices_.size(); }
  const DeviceFacts& device(std::size_t i) const { return devices_[i]; }
  Resolved resolve(const Call& call) const;
  void arm(const Fault& fault) { schedule_.arm(fault); }
  void disarm() { schedule_.clear(); }

  // Before the call: what the model needs of the driver's state as it was.
  void before(const Call& call, const Resolved& args);
  // After it: the answer it expects, checked against what the library made (the Win32 calls
  // it made are consumed here). Empty when all agrees, else what differed.
  std::string after(const Call& call, const Resolved& args, std::vector<TappedCall> calls, Expected& expected);

  // What simwin should count open now.
  simwin::OpenCounts expectedOpen() const;
  std::vector<uint32_t> sessionHandles() const;
  // What failed releases kept open, which closing every session leaves open still.
  unsigned long keptByFailedReleases() const { return static_cast<unsigned long>(leaked_.total()); }

 private:
  struct Entry {
    bool open = false;
    std::size_t device = 0;
    bool dead = false;      // unplugged since it was opened
    uintptr_t file = 0;     // its handle
    uintptr_t event = 0;    // the proxy's event, made by its first request
  };
  using Table = std::map<uint16_t, Entry>;

  // The library's Win32 calls of the current export, consumed one by one.
  struct Step {
    const TappedCall* call = nullptr;
    bool injected = false;
    uint32_t error = 0;
  };
  Step step(Win32 fn, uint32_t detail, std::optional<uintptr_t> object, const char* text = nullptr);
  void expectResult(const Step& s, bool succeeds, uint32_t error = 0);
  void release(Win32 fn, uintptr_t object, int kind);

  class Walk;
  int32_t readProperty(std::size_t device, int which, uintptr_t set, uint32_t& value);
  int32_t readIdentifier(std::size_t device, uintptr_t set, uint16_t& identifier);

  int32_t openSession(uint32_t& handle);
  int32_t openDevice(uint32_t session, uint16_t identifier);
  void closeEntry(Entry& entry);
  void closeSession(uint32_t session);
  int32_t lookUp(uint32_t session, uint16_t identifier, Entry*& entry);
  // The request's way to the driver: 0 when the driver got it, else the code of its failure.
  int32_t request(Entry& entry, uint32_t code);
  // The driver's scripted reply for the request that reached it, if one waits.
  std::optional<DeviceFacts::Script> takeScriptedReply(std::size_t device);

  void getText(const Call& call, const Resolved& args, Expected& e);
  void getNumber(const Call& call, const Resolved& args, Expected& e);
  void setText(const Call& call, const Resolved& args, Expected& e);
  void setNumber(const Call& call, const Resolved& args, Expected& e);
  void loadFirmware(const Call& call, const Resolved& args, Expected& e);
  void applyFirmware(const Call& call, const Resolved& args, Expected& e);
  int32_t driverSet(uint32_t attribute, const std::vector<uint8_t>& bytes, uint32_t size);
  void checkDriver();

  void problem(const std::string& what);
  std::string describeCalls() const;

  std::vector<DeviceFacts> devices_;
  std::map<uint32_t, Table> sessions_;
  Schedule schedule_;
  simwin::OpenCounts baseline_;
  simwin::OpenCounts leaked_;
  // The current export's calls and how far the model got.
  std::vector<TappedCall> calls_;
  std::size_t consumed_ = 0;
  // The driver's state before the call.
  std::optional<std::pair<std::size_t, uint32_t>> watched_;  // device and attribute a call may change
  std::string textBefore_;
  uint32_t numberBefore_ = 0;
  std::optional<std::string> textAfter_;
  std::optional<uint32_t> numberAfter_;
};

}  // namespace exports
}  // namespace kestrelFuzz
