#include "fuzz/exports/model.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "fuzz/support/win32Errors.h"
#include "simwin/kestrelDriver.h"
#include "simwin/windows.h"

namespace kestrelFuzz {
namespace exports {

namespace {

using simwin::NodeKind;

// The library's own codes.
constexpr int32_t kNoSession = -388830, kInvalid = -388831, kTooSmall = -388838, kUnknownDevice = -388839,
                  kAlreadyOpen = -388840, kNotOpen = -388841;
constexpr int32_t kBufferTooSmall = -52019, kInvalidParameterCode = -52005;
constexpr uint64_t kLargest32 = 0xFFFFFFFFull;

// The four driver requests.
constexpr uint32_t kGetAttribute = 0x807AE004, kSetAttribute = 0x807AE008, kLoadFirmware = 0x807AE00C,
                   kApplyFirmware = 0x807AE010;

// The device path fits the 256-byte detail record with its 4-byte size field and NUL.
constexpr std::size_t kLongestPath = 251;

const char* const kBusProperties[] = {"pciBusNumber", "pciDeviceNumber", "pciFunctionNumber"};

struct Mismatch {
  std::string what;
};

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

uint16_t identifierOf(uint32_t bus, uint32_t device, uint32_t function) {
  return static_cast<uint16_t>((((bus & 0xFFu) << 5 | (device & 0xFFu)) << 3) | (function & 0xFFu));
}

uint32_t littleEndian(const std::vector<uint8_t>& bytes) {
  uint32_t value = 0;
  for (std::size_t i = 0; i < bytes.size() && i < 4; ++i) value |= uint32_t(bytes[i]) << (8 * i);
  return value;
}

std::vector<uint8_t> dwordBytes(uint32_t value) {
  return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
          static_cast<uint8_t>(value >> 24)};
}

// The simulated driver's attributes (doc/simulated-driver.md).
bool isKnown(uint32_t a) { return a >= simwin::attribute::kFirst && a <= simwin::attribute::kLast; }
bool isText(uint32_t a) {
  return a == simwin::attribute::kSerialNumber || a == simwin::attribute::kModelName ||
         a == simwin::attribute::kFirmwareVersion || a == simwin::attribute::kAlias ||
         a == simwin::attribute::kPendingFirmwareVersion;
}
bool isWritable(uint32_t a) { return a == simwin::attribute::kAlias || a == simwin::attribute::kBeacon; }

std::string versionText(uint32_t version) {
  return std::to_string(version >> 16) + "." + std::to_string((version >> 8) & 0xFF) + "." + std::to_string(version & 0xFF);
}

std::string liveText(const DeviceFacts& d, uint32_t attribute) {
  std::string value;
  if (!simwin::driver(d.instanceId).attributeText(attribute, value)) throw Mismatch{"the driver has no text attribute"};
  return value;
}
uint32_t liveNumber(const DeviceFacts& d, uint32_t attribute) {
  uint32_t value = 0;
  if (!simwin::driver(d.instanceId).attributeU32(attribute, value)) throw Mismatch{"the driver has no number attribute"};
  return value;
}

std::string hexOf(uintptr_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%#lx", static_cast<unsigned long>(value));
  return text;
}


}  // namespace

// ---------------------------------------------------------------------------------------------
// The machine, as its description makes it

std::vector<DeviceFacts> factsOf(const simwin::MachineSpec& machine, const std::vector<std::string>& instanceIds) {
  std::vector<DeviceFacts> facts;
  std::size_t k = 0;
  for (std::size_t i = 0; i < machine.nodes.size(); ++i) {
    const simwin::NodeSpec& n = machine.nodes[i];
    if (n.kind != NodeKind::kestrel) continue;
    DeviceFacts d;
    d.instanceId = k < instanceIds.size() ? instanceIds[k] : std::string();
    ++k;
    d.path = simwin::interfacePath(d.instanceId);
    d.present = n.present;
    d.interfaceEnabled = n.interfacePresent;
    d.hardwareKey = n.hardwareKey;
    const bool pci = n.instanceId.empty() || upper(n.instanceId.substr(0, 4)) == "PCI\\";
    const uint32_t bus = pci && n.parent ? machine.nodes[*n.parent].bus : n.bus;
    d.describedIdentifier = identifierOf(bus, n.device, n.function);
    // The store and values a kestrel device gets, then the description's own: made, set or
    // removed in its order, stores left out last.
    const uint32_t location[3] = {bus, n.device, n.function};
    for (int p = 0; p < 3; ++p) d.properties[p] = {true, dwordBytes(location[p])};
    for (const simwin::NodeSpec::Value& v : n.values) {
      if (upper(v.store) != "BUSPROPERTIES") continue;
      for (int p = 0; p < 3; ++p) {
        if (upper(v.name) != upper(kBusProperties[p])) continue;
        d.properties[p].exists = v.value.has_value();
        d.properties[p].bytes = v.value ? v.value->data : std::vector<uint8_t>();
      }
    }
    for (const std::string& store : n.removedStores) {
      if (upper(store) == "BUSPROPERTIES") d.busStore = false;
    }
    if (n.stagedFirmware) {
      d.firmware.staged = true;
      d.firmware.version = n.stagedFirmware->version;
      d.firmware.checksum = n.stagedFirmware->checksum;
      d.firmware.image = n.stagedFirmware->image;
    }
    facts.push_back(std::move(d));
  }
  return facts;
}

// ---------------------------------------------------------------------------------------------

Model::Model(std::vector<DeviceFacts> devices, const simwin::OpenCounts& baseline)
    : devices_(std::move(devices)), baseline_(baseline) {}

std::vector<uint32_t> Model::sessionHandles() const {
  std::vector<uint32_t> handles;
  for (const auto& s : sessions_) handles.push_back(s.first);
  return handles;
}

Resolved Model::resolve(const Call& call) const {
  Resolved r;
  const std::vector<uint32_t> handles = sessionHandles();
  if (!call.session.indexed) {
    r.session = call.session.value;
  } else {
    r.session = handles.empty() ? call.session.value + 1 : handles[call.session.value % handles.size()];
  }
  if (!call.device.indexed || devices_.empty()) {
    r.identifier = static_cast<uint16_t>(call.device.value);
  } else {
    r.deviceIndex = call.device.value % devices_.size();
    const DeviceFacts& d = devices_[r.deviceIndex];
    // The identifier its bus properties give, where they can be read; else its location's.
    bool readable = d.hardwareKey && d.busStore;
    uint32_t values[3] = {0, 0, 0};
    for (int p = 0; p < 3 && readable; ++p) {
      readable = d.properties[p].exists && d.properties[p].bytes.size() <= 4;
      values[p] = littleEndian(d.properties[p].bytes);
    }
    r.identifier = readable ? identifierOf(values[0], values[1], values[2]) : d.describedIdentifier;
  }
  r.size = call.size;
  if (call.op == Op::LoadFirmware && call.size > call.bytes.size() && call.size <= simwin::firmware::kMaxImageSize) {
    // Sizes past the image only where the driver refuses before reading it.
    r.size = call.bytes.size();
  }
  return r;
}

simwin::OpenCounts Model::expectedOpen() const {
  simwin::OpenCounts c = baseline_;
  for (const auto& s : sessions_) {
    for (const auto& e : s.second) {
      if (!e.second.open) continue;
      ++c.files;
      if (e.second.event != 0) ++c.events;
    }
  }
  c.files += leaked_.files;
  c.events += leaked_.events;
  c.registryKeys += leaked_.registryKeys;
  c.deviceInfoSets += leaked_.deviceInfoSets;
  return c;
}

void Model::problem(const std::string& what) { throw Mismatch{what}; }

std::string Model::describeCalls() const {
  std::string out;
  for (std::size_t i = 0; i < calls_.size(); ++i) {
    const TappedCall& c = calls_[i];
    out += "\n    " + std::string(i == consumed_ ? "> " : "  ") + nameOf(c.fn) + "(" + hexOf(c.object) +
           (c.text.empty() ? "" : ", \"" + c.text + "\"") + ", detail " + std::to_string(c.detail) + ")" +
           (c.injected ? " failed with " + std::to_string(c.error) + " (injected)"
                       : c.succeeded ? " -> " + hexOf(c.made) : " failed with " + std::to_string(c.error));
  }
  return out.empty() ? " none" : out;
}

Model::Step Model::step(Win32 fn, uint32_t detail, std::optional<uintptr_t> object, const char* text) {
  std::string expected = std::string(nameOf(fn)) + (object ? "(" + hexOf(*object) + ")" : "") +
                         (text ? " of \"" + std::string(text) + "\"" : "");
  if (consumed_ >= calls_.size()) problem("the library made no call " + expected);
  const TappedCall& c = calls_[consumed_];
  bool matches = c.fn == fn && (!object || c.object == *object) && (!text || c.text == text);
  if (fn == Win32::SetupDiGetDeviceInterfaceDetailA || fn == Win32::DeviceIoControl ||
      fn == Win32::SetupDiEnumDeviceInterfaces) {
    matches = matches && c.detail == detail;
  }
  if (!matches) problem("call " + std::to_string(consumed_) + " of the library is not the " + expected + " expected");
  Step s;
  s.call = &c;
  s.injected = schedule_.take(fn, detail, s.error);
  if (s.injected != c.injected || (s.injected && s.error != c.error)) {
    problem("the schedule and the call " + expected + " disagree on its failure");
  }
  ++consumed_;
  return s;
}

void Model::expectResult(const Step& s, bool succeeds, uint32_t error) {
  if (s.injected) return;
  if (s.call->succeeded != succeeds || (!succeeds && error != 0 && s.call->error != error)) {
    problem(std::string(nameOf(s.call->fn)) + (succeeds ? " was expected to succeed" : " was expected to fail with " + std::to_string(error)) +
            (s.call->succeeded ? ", it succeeded" : ", it failed with " + std::to_string(s.call->error)));
  }
}

// kind: 0 a file, 1 an event, 2 a registry key, 3 a device information set.
void Model::release(Win32 fn, uintptr_t object, int kind) {
  const Step s = step(fn, 0, object);
  expectResult(s, true);
  if (!s.injected) return;
  // A failed release keeps its object, as Windows would lose it.
  switch (kind) {
    case 0: ++leaked_.files; break;
    case 1: ++leaked_.events; break;
    case 2: ++leaked_.registryKeys; break;
    default: ++leaked_.deviceInfoSets; break;
  }
}

// ---------------------------------------------------------------------------------------------
// The walk over the present interfaces of the kestrel class

class Model::Walk {
 public:
  explicit Walk(Model& model) : m_(model) {
    for (std::size_t i = 0; i < m_.devices_.size(); ++i) {
      if (m_.devices_[i].present && m_.devices_[i].interfaceEnabled) listed_.push_back(i);
    }
  }
  Walk(const Walk&) = delete;
  Walk& operator=(const Walk&) = delete;

  // The set and the first step; the code of a failure (the walk is then over).
  int32_t start() {
    const Step s = m_.step(Win32::SetupDiGetClassDevsA, 0, std::nullopt);
    if (s.injected) return platformCode(s.error);
    m_.expectResult(s, true);
    set_ = s.call->made;
    haveSet_ = true;
    enumerate();
    if (stepError_ != 0) {
      finish();
      return platformCode(stepError_);
    }
    return 0;
  }
  bool done() const { return !valid_; }
  std::size_t device() const { return listed_[index_]; }
  uintptr_t set() const { return set_; }
  // The next step; a failure other than the end of the list is raised.
  int32_t next() {
    if (stepError_ == 0) {
      ++index_;
      enumerate();
    }
    if (stepError_ != 0) {
      finish();
      return platformCode(stepError_);
    }
    return 0;
  }
  void finish() {
    if (!haveSet_) return;
    haveSet_ = false;
    m_.release(Win32::SetupDiDestroyDeviceInfoList, set_, 3);
  }

 private:
  void enumerate() {
    const Step s = m_.step(Win32::SetupDiEnumDeviceInterfaces, static_cast<uint32_t>(index_), set_);
    if (s.injected) {
      valid_ = false;
      if (s.error != win32Error::kNoMoreItems) stepError_ = s.error;
      return;
    }
    valid_ = index_ < listed_.size();
    m_.expectResult(s, valid_, win32Error::kNoMoreItems);
  }

  Model& m_;
  std::vector<std::size_t> listed_;
  uintptr_t set_ = 0;
  bool haveSet_ = false;
  std::size_t index_ = 0;
  bool valid_ = false;
  uint32_t stepError_ = 0;
};

// One bus property of a device at the walk's position, into a 4-byte value set to 0 before.
int32_t Model::readProperty(std::size_t device, int which, uintptr_t set, uint32_t& value) {
  const DeviceFacts& d = devices_[device];
  const char* name = kBusProperties[which];
  // The device record (its normal answer is ERROR_INSUFFICIENT_BUFFER with the record filled).
  const Step record = step(Win32::SetupDiGetDeviceInterfaceDetailA, 0, set);
  bool filled = true;
  if (record.injected) {
    if (record.error != win32Error::kInsufficientBuffer) return platformCode(record.error);
    filled = false;  // the same answer, but the record is empty
  } else {
    expectResult(record, false, win32Error::kInsufficientBuffer);
  }
  const Step key = step(Win32::SetupDiOpenDevRegKey, 0, set);
  if (key.injected) return platformCode(key.error);
  if (!filled) {
    expectResult(key, false, win32Error::kInvalidParameter);
    return kInvalidParameterCode;
  }
  if (!d.hardwareKey) {
    expectResult(key, false, win32Error::kKeyDoesNotExist);
    return platformCode(win32Error::kKeyDoesNotExist);
  }
  expectResult(key, true);
  const uintptr_t deviceKey = key.call->made;
  const Step store = step(Win32::RegOpenKeyExA, 0, deviceKey, "BusProperties");
  int32_t code = 0;
  if (store.injected || !d.busStore) {
    if (!store.injected) expectResult(store, false, win32Error::kFileNotFound);
    code = platformCode(store.injected ? store.error : win32Error::kFileNotFound);
  } else {
    expectResult(store, true);
    const uintptr_t storeKey = store.call->made;
    const Step query = step(Win32::RegQueryValueExA, 4, storeKey, name);
    const DeviceFacts::Value& v = d.properties[which];
    uint32_t result = 0;
    if (query.injected) {
      result = query.error;
    } else {
      result = !v.exists ? win32Error::kFileNotFound : v.bytes.size() > 4 ? win32Error::kMoreData : 0;
      expectResult(query, result == 0, result);
    }
    if (result == 0) {
      value = littleEndian(v.bytes);
    } else {
      code = result == win32Error::kMoreData ? kBufferTooSmall : platformCode(result);
    }
    release(Win32::RegCloseKey, storeKey, 2);
  }
  release(Win32::RegCloseKey, deviceKey, 2);
  return code;
}

int32_t Model::readIdentifier(std::size_t device, uintptr_t set, uint16_t& identifier) {
  uint32_t values[3] = {0, 0, 0};
  for (int p = 0; p < 3; ++p) {
    if (const int32_t code = readProperty(device, p, set, values[p])) return code;
  }
  identifier = identifierOf(values[0], values[1], values[2]);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Sessions and devices

int32_t Model::openSession(uint32_t& handle) {
  handle = 1;
  while (sessions_.count(handle)) ++handle;
  Walk walk(*this);
  if (const int32_t code = walk.start()) return code;
  Table table;
  while (!walk.done()) {
    uint16_t identifier = 0;
    if (const int32_t code = readIdentifier(walk.device(), walk.set(), identifier)) {
      walk.finish();
      return code;
    }
    table.emplace(identifier, Entry{});  // the device enumerated first keeps the entry
    if (const int32_t code = walk.next()) return code;
  }
  walk.finish();
  sessions_[handle] = std::move(table);
  return 0;
}

int32_t Model::openDevice(uint32_t session, uint16_t identifier) {
  auto s = sessions_.find(session);
  if (s == sessions_.end()) return kNoSession;
  auto e = s->second.find(identifier);
  if (e == s->second.end()) return kUnknownDevice;
  if (e->second.open) return kAlreadyOpen;
  Walk walk(*this);
  if (const int32_t code = walk.start()) return code;
  for (;;) {
    if (walk.done()) {
      walk.finish();
      return kUnknownDevice;
    }
    uint16_t found = 0;
    if (const int32_t code = readIdentifier(walk.device(), walk.set(), found)) {
      walk.finish();
      return code;
    }
    if (found == identifier) break;
    if (const int32_t code = walk.next()) return code;
  }
  const std::size_t device = walk.device();
  const DeviceFacts& d = devices_[device];
  const Step path = step(Win32::SetupDiGetDeviceInterfaceDetailA, 1, walk.set());
  int32_t code = 0;
  if (path.injected) {
    code = platformCode(path.error);
  } else if (d.path.size() > kLongestPath) {
    expectResult(path, false, win32Error::kInsufficientBuffer);
    code = kBufferTooSmall;
  } else {
    expectResult(path, true);
    const Step open = step(Win32::CreateFileA, 0, std::nullopt, d.path.c_str());
    if (open.injected) {
      code = platformCode(open.error);
    } else {
      expectResult(open, true);
      e->second = Entry{true, device, false, open.call->made, 0};
    }
  }
  walk.finish();
  return code;
}

void Model::closeEntry(Entry& entry) {
  release(Win32::CloseHandle, entry.file, 0);
  if (entry.event != 0) release(Win32::CloseHandle, entry.event, 1);
  entry = Entry{};
}

void Model::closeSession(uint32_t session) {
  auto s = sessions_.find(session);
  if (s == sessions_.end()) return;
  // The devices go in no order the library promises: each with its file, then its event.
  for (;;) {
    std::vector<Entry*> open;
    for (auto& e : s->second) {
      if (e.second.open) open.push_back(&e.second);
    }
    if (open.empty()) break;
    Entry* next = nullptr;
    if (consumed_ < calls_.size()) {
      for (Entry* e : open) {
        if (calls_[consumed_].object == e->file) next = e;
      }
    }
    if (next == nullptr) problem("closing the session does not close the file of each open device next");
    closeEntry(*next);
  }
  sessions_.erase(s);
}

int32_t Model::lookUp(uint32_t session, uint16_t identifier, Entry*& entry) {
  entry = nullptr;
  auto s = sessions_.find(session);
  if (s == sessions_.end()) return kNoSession;
  auto e = s->second.find(identifier);
  if (e == s->second.end()) return kUnknownDevice;
  if (!e->second.open) return kNotOpen;
  entry = &e->second;
  return 0;
}

int32_t Model::request(Entry& entry, uint32_t code) {
  if (entry.event == 0) {
    const Step event = step(Win32::CreateEventA, 0, std::nullopt);
    if (event.injected) return platformCode(event.error);  // the request is not sent
    expectResult(event, true);
    entry.event = event.call->made;
  }
  const Step io = step(Win32::DeviceIoControl, code, entry.file);
  if (io.injected) return platformCode(io.error);
  if (entry.dead) {
    expectResult(io, false, win32Error::kDeviceRemoved);
    return platformCode(win32Error::kDeviceRemoved);
  }
  DeviceFacts& d = devices_[entry.device];
  if (!d.scripts.empty() && d.scripts.front().callFailure) {
    const uint32_t error = d.scripts.front().value;
    d.scripts.pop_front();
    expectResult(io, false, error);
    return platformCode(error);
  }
  expectResult(io, true);
  return 0;
}

std::optional<DeviceFacts::Script> Model::takeScriptedReply(std::size_t device) {
  DeviceFacts& d = devices_[device];
  if (d.scripts.empty() || d.scripts.front().callFailure) return std::nullopt;
  const DeviceFacts::Script s = d.scripts.front();
  d.scripts.pop_front();
  return s;
}

// ---------------------------------------------------------------------------------------------
// The driver's answers

void Model::getText(const Call& call, const Resolved& args, Expected& e) {
  if (call.flags & kNullSecond) {
    e.code = kInvalid;
    e.size = args.size;
    return;
  }
  Entry* entry = nullptr;
  e.code = lookUp(args.session, args.identifier, entry);
  e.size = args.size;
  e.value = "";
  if (entry == nullptr) return;
  const uint32_t sent = static_cast<uint32_t>(std::min<uint64_t>(args.size, kLargest32));
  e.size = sent;
  if ((e.code = request(*entry, kGetAttribute)) != 0) return;
  const bool nullValue = (call.flags & kNullFirst) != 0;
  const DeviceFacts& d = devices_[entry->device];
  int32_t status = 0;
  uint32_t reported = 0;
  std::string value;
  if (!isKnown(call.attribute)) {
    status = simwin::driverStatus::kUnknownAttribute;
  } else if (!isText(call.attribute)) {
    const uint32_t number = liveNumber(d, call.attribute);
    value.assign(reinterpret_cast<const char*>(&number), 4);
    reported = 4;
    if (nullValue && sent != 0) status = simwin::driverStatus::kNullBuffer;
    else if (sent != 4) status = simwin::driverStatus::kWrongSize;
  } else {
    value = liveText(d, call.attribute);
    value.push_back('\0');
    reported = static_cast<uint32_t>(value.size());
    if (nullValue && sent != 0) status = simwin::driverStatus::kNullBuffer;
    else if (sent < reported) status = simwin::driverStatus::kBufferTooSmall;
  }
  const std::optional<DeviceFacts::Script> script = takeScriptedReply(entry->device);
  if (script && static_cast<int32_t>(script->value) < 0) {
    e.code = static_cast<int32_t>(script->value);
    e.size = script->size;
    return;
  }
  e.code = script ? 0 : status;
  e.size = script ? script->size : reported;
  if (status == 0 && !nullValue) e.value = value;
}

void Model::getNumber(const Call& call, const Resolved& args, Expected& e) {
  const std::string untouched("\xEF\xBE\xAD\xDE", 4);
  if (call.flags & kNullFirst) {
    e.code = kInvalid;
    return;
  }
  Entry* entry = nullptr;
  e.code = lookUp(args.session, args.identifier, entry);
  e.value = untouched;
  if (entry == nullptr) return;
  if ((e.code = request(*entry, kGetAttribute)) != 0) return;
  const DeviceFacts& d = devices_[entry->device];
  int32_t status = 0;
  std::string written;
  if (!isKnown(call.attribute)) {
    status = simwin::driverStatus::kUnknownAttribute;
  } else if (!isText(call.attribute)) {
    const uint32_t number = liveNumber(d, call.attribute);
    written.assign(reinterpret_cast<const char*>(&number), 4);
  } else {
    written = liveText(d, call.attribute);
    written.push_back('\0');
    if (written.size() > 4) status = simwin::driverStatus::kBufferTooSmall;
  }
  const std::optional<DeviceFacts::Script> script = takeScriptedReply(entry->device);
  if (script && static_cast<int32_t>(script->value) < 0) {
    e.code = static_cast<int32_t>(script->value);
    return;
  }
  e.code = script ? 0 : status;
  if (status == 0) e.value = written + untouched.substr(written.size());
}

// A set request as the driver runs it; what it stores is checked against the driver afterwards.
int32_t Model::driverSet(uint32_t attribute, const std::vector<uint8_t>& bytes, uint32_t size) {
  if (!isKnown(attribute)) return simwin::driverStatus::kUnknownAttribute;
  if (!isWritable(attribute)) return simwin::driverStatus::kReadOnly;
  if (!isText(attribute)) {
    if (size != 4) return simwin::driverStatus::kWrongSize;
    const uint32_t value = littleEndian(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 4));
    if (value > 1) return simwin::driverStatus::kInvalidValue;
    if (value == numberBefore_) return simwin::driverStatus::kValueUnchanged;
    numberAfter_ = value;
    return 0;
  }
  // The bytes up to the first NUL within size (the buffer always holds one).
  std::size_t length = 0;
  while (length < size && length < bytes.size() && bytes[length] != 0) ++length;
  const std::string text(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
  if (text.size() > simwin::kMaxAliasLength) return simwin::driverStatus::kTextTooLong;
  if (text == textBefore_) return simwin::driverStatus::kValueUnchanged;
  textAfter_ = text;
  return 0;
}

void Model::setText(const Call& call, const Resolved& args, Expected& e) {
  if ((call.flags & kNullFirst) || args.size == 0 || args.size > kLargest32) {
    e.code = kInvalid;
    return;
  }
  Entry* entry = nullptr;
  e.code = lookUp(args.session, args.identifier, entry);
  if (entry == nullptr) return;
  if ((e.code = request(*entry, kSetAttribute)) != 0) return;
  const std::optional<DeviceFacts::Script> script = takeScriptedReply(entry->device);
  if (script && static_cast<int32_t>(script->value) < 0) {
    e.code = static_cast<int32_t>(script->value);
    return;
  }
  std::vector<uint8_t> buffer(kMaxTextBytes + 1, 0);
  std::copy(call.bytes.begin(), call.bytes.end(), buffer.begin());
  const int32_t status = driverSet(call.attribute, buffer, static_cast<uint32_t>(args.size));
  e.code = script || status >= 0 ? 0 : status;
}

void Model::setNumber(const Call& call, const Resolved& args, Expected& e) {
  Entry* entry = nullptr;
  e.code = lookUp(args.session, args.identifier, entry);
  if (entry == nullptr) return;
  if ((e.code = request(*entry, kSetAttribute)) != 0) return;
  const std::optional<DeviceFacts::Script> script = takeScriptedReply(entry->device);
  if (script && static_cast<int32_t>(script->value) < 0) {
    e.code = static_cast<int32_t>(script->value);
    return;
  }
  const int32_t status = driverSet(call.attribute, dwordBytes(call.value), 4);
  e.code = script || status >= 0 ? 0 : status;
}

void Model::loadFirmware(const Call& call, const Resolved& args, Expected& e) {
  if ((call.flags & kNullFirst) || args.size == 0 || args.size > kLargest32) {
    e.code = kInvalid;
    return;
  }
  Entry* entry = nullptr;
  e.code = lookUp(args.session, args.identifier, entry);
  if (entry == nullptr) return;
  if ((e.code = request(*entry, kLoadFirmware)) != 0) return;
  const std::optional<DeviceFacts::Script> script = takeScriptedReply(entry->device);
  if (script && static_cast<int32_t>(script->value) < 0) {
    e.code = static_cast<int32_t>(script->value);
    return;
  }
  DeviceFacts::Staged& fw = devices_[entry->device].firmware;
  const std::vector<uint8_t> image(call.bytes.begin(), call.bytes.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(args.size, call.bytes.size())));
  const uint32_t value2 = (call.flags & kChecksumOfImage) ? simwin::firmware::checksum(image.data(), image.size()) : call.value2;
  int32_t status = 0;
  if (args.size > simwin::firmware::kMaxImageSize) status = simwin::driverStatus::kImageTooLarge;
  else if (call.value == 0) status = simwin::driverStatus::kInvalidValue;
  else if (value2 != 0 && value2 != simwin::firmware::checksum(image.data(), image.size())) status = simwin::driverStatus::kChecksumMismatch;
  else if (fw.staged && fw.version == call.value && fw.checksum == value2 && fw.image == image) status = simwin::driverStatus::kImageAlreadyStaged;
  else fw = DeviceFacts::Staged{true, call.value, value2, image};
  e.code = script || status >= 0 ? 0 : status;
}

void Model::applyFirmware(const Call& call, const Resolved& args, Expected& e) {
  Entry* entry = nullptr;
  e.code = lookUp(args.session, args.identifier, entry);
  if (entry == nullptr) return;
  if ((e.code = request(*entry, kApplyFirmware)) != 0) return;
  const std::optional<DeviceFacts::Script> script = takeScriptedReply(entry->device);
  if (script && static_cast<int32_t>(script->value) < 0) {
    e.code = static_cast<int32_t>(script->value);
    return;
  }
  DeviceFacts::Staged& fw = devices_[entry->device].firmware;
  int32_t status = 0;
  if (call.value > 1) {
    status = simwin::driverStatus::kInvalidValue;
  } else if (!fw.staged) {
    status = simwin::driverStatus::kNothingStaged;
  } else if (call.value == simwin::firmware::kApplyNow) {
    textAfter_ = versionText(fw.version);  // what it runs afterwards
    fw = DeviceFacts::Staged{};
  }
  e.code = script || status >= 0 ? 0 : status;
}

// ---------------------------------------------------------------------------------------------

void Model::before(const Call& call, const Resolved& args) {
  textBefore_.clear();
  numberBefore_ = 0;
  textAfter_.reset();
  numberAfter_.reset();
  watched_ = std::nullopt;
  Entry* entry = nullptr;
  if (lookUp(args.session, args.identifier, entry) != 0 || entry == nullptr) return;
  const DeviceFacts& d = devices_[entry->device];
  if ((call.op == Op::SetText || call.op == Op::SetNumber) && isKnown(call.attribute)) {
    watched_ = std::make_pair(entry->device, call.attribute);
    if (isText(call.attribute)) textBefore_ = liveText(d, call.attribute);
    else numberBefore_ = liveNumber(d, call.attribute);
  } else if (call.op == Op::ApplyFirmware) {
    watched_ = std::make_pair(entry->device, simwin::attribute::kFirmwareVersion);
    textBefore_ = liveText(d, simwin::attribute::kFirmwareVersion);
  }
}

// What the driver holds after the call: the attribute a set or apply may change, and every
// device's staging area.
void Model::checkDriver() {
  if (watched_) {
    const DeviceFacts& d = devices_[watched_->first];
    const uint32_t attribute = watched_->second;
    if (isText(attribute)) {
      const std::string now = liveText(d, attribute);
      const std::string expected = textAfter_ ? *textAfter_ : textBefore_;
      if (now != expected) problem("the driver holds \"" + now + "\" for attribute " + std::to_string(attribute) + ", expected \"" + expected + "\"");
    } else {
      const uint32_t now = liveNumber(d, attribute);
      const uint32_t expected = numberAfter_ ? *numberAfter_ : numberBefore_;
      if (now != expected) problem("the driver holds " + std::to_string(now) + " for attribute " + std::to_string(attribute) + ", expected " + std::to_string(expected));
    }
  }
  for (const DeviceFacts& d : devices_) {
    const std::size_t staged = simwin::driver(d.instanceId).stagedFirmwareSize();
    if (staged != (d.firmware.staged ? d.firmware.image.size() : 0)) {
      problem("the driver of " + d.instanceId + " holds " + std::to_string(staged) + " bytes staged, expected " +
              std::to_string(d.firmware.staged ? d.firmware.image.size() : 0));
    }
  }
}

std::string Model::after(const Call& call, const Resolved& args, std::vector<TappedCall> calls, Expected& e) {
  calls_ = std::move(calls);
  consumed_ = 0;
  e = Expected{};
  e.what = nameOf(call.op);
  try {
    switch (call.op) {
      case Op::OpenSession: {
        if (call.flags & kNullFirst) {
          e.code = kInvalid;
          break;
        }
        uint32_t handle = 0;
        e.code = openSession(handle);
        if (e.code == 0) e.handle = handle;
        break;
      }
      case Op::CloseSession:
        e.hasCode = false;
        closeSession(args.session);
        break;
      case Op::GetDevices: {
        if (call.flags & kNullSecond) {
          e.code = kInvalid;
          break;
        }
        const uint32_t capacity = static_cast<uint32_t>(args.size);
        auto s = sessions_.find(args.session);
        if (s == sessions_.end()) {
          e.code = kNoSession;
          e.count = capacity;
          break;
        }
        e.count = static_cast<uint32_t>(s->second.size());
        if ((call.flags & kNullFirst) || capacity < *e.count) {
          e.code = kTooSmall;
          break;
        }
        for (const auto& entry : s->second) e.identifiers.push_back(entry.first);
        break;
      }
      case Op::OpenByLocation:
        if (call.flags & kNullFirst) {
          e.code = kInvalid;
          break;
        }
        e.identifier = identifierOf(call.bus, call.deviceNumber, call.function);
        e.code = openDevice(args.session, *e.identifier);
        break;
      case Op::OpenById: e.code = openDevice(args.session, args.identifier); break;
      case Op::CloseDevice: {
        e.hasCode = false;
        auto s = sessions_.find(args.session);
        if (s == sessions_.end()) break;
        auto entry = s->second.find(args.identifier);
        if (entry != s->second.end() && entry->second.open) closeEntry(entry->second);
        break;
      }
      case Op::LoadFirmware: loadFirmware(call, args, e); break;
      case Op::ApplyFirmware: applyFirmware(call, args, e); break;
      case Op::GetText: getText(call, args, e); break;
      case Op::GetNumber: getNumber(call, args, e); break;
      case Op::SetText: setText(call, args, e); break;
      case Op::SetNumber: setNumber(call, args, e); break;
      case Op::Unplug:
      case Op::Plug:
      case Op::ScriptReply:
      case Op::ScriptFailure: {
        e.hasCode = false;
        if (devices_.empty()) break;
        DeviceFacts& d = devices_[args.deviceIndex];
        if (call.op == Op::Unplug && d.present) {
          d.present = false;
          // Handles opened on it stay dead, also once it is back.
          for (auto& s : sessions_) {
            for (auto& entry : s.second) {
              if (entry.second.open && entry.second.device == args.deviceIndex) entry.second.dead = true;
            }
          }
        } else if (call.op == Op::Plug) {
          d.present = true;
        } else if (call.op == Op::ScriptReply) {
          d.scripts.push_back({false, call.value, static_cast<uint32_t>(call.size)});
        } else if (call.op == Op::ScriptFailure) {
          d.scripts.push_back({true, call.value, 0});
        }
        break;
      }
      default: break;
    }
    if (consumed_ != calls_.size()) problem("the library made more calls than expected");
    checkDriver();
  } catch (const Mismatch& m) {
    return m.what + "; the library's Win32 calls:" + describeCalls();
  }
  return std::string();
}

}  // namespace exports
}  // namespace kestrelFuzz
