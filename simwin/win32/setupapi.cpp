// SetupAPI: device information sets over the live machine, device interfaces and their
// details, device registry properties, and the hardware key.
#include <cstdio>
#include <cstring>
#include <memory>
#include <atomic>
#include <cstdint>
#include <vector>

#include "simwin/machine/faults.h"
#include "simwin/machine/model.h"
#include "simwin/machine/remote.h"
#include "simwin/win32/objects.h"

namespace simwin {
namespace detail {
namespace {

struct InterfaceRecord;

struct Element {
  std::shared_ptr<Device> device;
  std::vector<InterfaceRecord*> interfaces;  // this device's, in the set's order
  ULONG_PTR reserved;                        // how callers' records name it
};

struct InterfaceRecord {
  Element* element;
  GUID guid;
  DWORD flags;
  ULONG_PTR reserved;
};

// Interfaces of one class, in the set's order: the member index of an enumeration is a direct index.
struct InterfaceClass {
  GUID guid;
  std::vector<InterfaceRecord*> members;
};

// A caller's record names its element or interface by Reserved: the set's tag in the high half and
// the position + 1 in the low half, so every lookup is a direct index, never a walk from the start
// of the set, and a record from another set is refused.
std::atomic<uint32_t> gNextSetTag{1};

struct DevInfoSet : Object {
  explicit DevInfoSet(const GUID* setupClass)
      : Object(Kind::devInfoSet),
        tag(gNextSetTag.fetch_add(1, std::memory_order_relaxed)),
        hasClass(setupClass != nullptr),
        setupClass(setupClass != nullptr ? *setupClass : GUID{}) {}
  const uint32_t tag;
  // A set made for one setup class holds devices of that class only.
  const bool hasClass;
  const GUID setupClass;
  std::mutex mutex;
  std::vector<std::unique_ptr<Element>> elements;
  std::vector<std::unique_ptr<InterfaceRecord>> interfaces;
  std::vector<InterfaceClass> classes;  // few: one per interface class in the set

  ULONG_PTR reservedFor(std::size_t position) const {
    return (static_cast<ULONG_PTR>(tag) << 32) | static_cast<ULONG_PTR>(position + 1);
  }
  // The position a record of this set names, or SIZE_MAX.
  std::size_t positionOf(ULONG_PTR reserved, std::size_t count) const {
    if ((reserved >> 32) != tag) return SIZE_MAX;
    const std::size_t position = static_cast<std::size_t>(reserved & 0xFFFFFFFFu);
    return position >= 1 && position <= count ? position - 1 : SIZE_MAX;
  }

  // Caller holds mutex (for all below).
  Element* addElement(const std::shared_ptr<Device>& d) {
    elements.push_back(std::make_unique<Element>(Element{d, {}, reservedFor(elements.size())}));
    return elements.back().get();
  }
  // Adding a device already in the set is rare (SetupDiOpenDeviceInfoA), so it is looked up.
  Element* elementFor(const std::shared_ptr<Device>& d) {
    for (const auto& e : elements) {
      if (e->device == d) return e.get();
    }
    return addElement(d);
  }
  void addInterface(Element* e, const GUID& guid, DWORD flags) {
    interfaces.push_back(std::make_unique<InterfaceRecord>(InterfaceRecord{e, guid, flags, reservedFor(interfaces.size())}));
    InterfaceRecord* i = interfaces.back().get();
    e->interfaces.push_back(i);
    membersOf(guid).push_back(i);
  }
  std::vector<InterfaceRecord*>& membersOf(const GUID& guid) {
    for (InterfaceClass& c : classes) {
      if (guidEqual(c.guid, guid)) return c.members;
    }
    classes.push_back(InterfaceClass{guid, {}});
    return classes.back().members;
  }
  const std::vector<InterfaceRecord*>* findMembers(const GUID& guid) const {
    for (const InterfaceClass& c : classes) {
      if (guidEqual(c.guid, guid)) return &c.members;
    }
    return nullptr;
  }
  Element* elementOf(const SP_DEVINFO_DATA* data) {
    const std::size_t position = positionOf(data->Reserved, elements.size());
    if (position == SIZE_MAX || elements[position]->device->devInst != data->DevInst) return nullptr;
    return elements[position].get();
  }
  InterfaceRecord* interfaceOf(const SP_DEVICE_INTERFACE_DATA* data) {
    const std::size_t position = positionOf(data->Reserved, interfaces.size());
    return position == SIZE_MAX ? nullptr : interfaces[position].get();
  }
};

// Every device of the machine is of the System setup class.
const GUID& setupClassOf(const Device&) { return kSystemClassGuid; }

void fill(SP_DEVINFO_DATA* out, const Element* e) {
  out->ClassGuid = setupClassOf(*e->device);
  out->DevInst = e->device->devInst;
  out->Reserved = e->reserved;
}

BOOL fail(DWORD error) {
  setLastErrorValue(error);
  return FALSE;
}

bool enumeratorMatches(const char* enumerator, const Device& d) {
  return enumerator == nullptr || equalsNoCase(enumerator, d.enumerator) || equalsNoCase(enumerator, d.instanceId);
}

// Answers a property: type and bytes, or false with the error.
bool property(const Device& d, DWORD which, DWORD& type, std::string& bytes, DWORD& error) {
  auto text = [&](const std::string& s) {
    if (s.empty()) return false;
    type = REG_SZ;
    bytes = s;
    bytes.push_back('\0');
    return true;
  };
  auto dword = [&](uint32_t v) {
    type = REG_DWORD;
    bytes.assign(reinterpret_cast<const char*>(&v), 4);
    return true;
  };
  error = ERROR_INVALID_DATA;
  switch (which) {
    case SPDRP_DEVICEDESC: return text(d.description);
    case SPDRP_HARDWAREID:
      type = REG_MULTI_SZ;
      bytes = d.hardwareIds;
      return true;
    case SPDRP_SERVICE: return text(d.service);
    case SPDRP_CLASS: return text(d.className);
    case SPDRP_LOCATION_INFORMATION: return text(d.location);
    case 0x0E: {  // SPDRP_PHYSICAL_DEVICE_OBJECT_NAME
      char name[32];
      std::snprintf(name, sizeof name, "\\Device\\%08x", d.devInst);
      return text(name);
    }
    case SPDRP_BUSNUMBER:
      if (!d.pci && d.kind != NodeKind::rootBridge) return false;
      return dword(d.bus);
    case SPDRP_ENUMERATOR_NAME: return text(d.enumerator);
    case SPDRP_ADDRESS:
      if (!d.pci) return false;
      return dword((d.device << 16) | d.function);
    default:
      if (which >= 0x25) error = ERROR_INVALID_REG_PROPERTY;  // past SPDRP_MAXIMUM_PROPERTY
      return false;
  }
}

}  // namespace
}  // namespace detail
}  // namespace simwin

using namespace simwin::detail;

extern "C" {

HDEVINFO WINAPI SetupDiGetClassDevsA(const GUID* classGuid, PCSTR enumerator, HWND, DWORD flags) {
  if (DWORD e = enterCall(Fn::SetupDiGetClassDevsA)) {
    setLastErrorValue(e);
    return INVALID_HANDLE_VALUE;
  }
  if (classGuid == nullptr && (flags & DIGCF_ALLCLASSES) == 0) {
    setLastErrorValue(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  const bool presentOnly = (flags & DIGCF_PRESENT) != 0;
  const bool all = (flags & DIGCF_ALLCLASSES) != 0;
  const bool interfaces = (flags & DIGCF_DEVICEINTERFACE) != 0;
  // A set of devices of one setup class has that class; an interface set or one of every class
  // has none.
  auto set = std::make_shared<DevInfoSet>(interfaces || all ? nullptr : classGuid);
  // On the shared machine every enumeration sees the server's devices as they are now.
  if (remote::isClient()) remote::refresh();
  std::shared_ptr<Machine> m = currentMachine();
  // For interfaces the enumerator is a device instance ID, never an enumerator's name.
  std::shared_ptr<Device> only;
  if (interfaces && enumerator != nullptr && !(only = m->findById(enumerator))) {
    setLastErrorValue(ERROR_INVALID_DATA);
    return INVALID_HANDLE_VALUE;
  }
  if (interfaces) {
    if (all || guidEqual(*classGuid, kKestrelInterfaceGuid)) {
      for (const auto& d : m->kestrels) {
        if ((presentOnly && !d->interfaceActive()) || (only && d != only)) continue;
        Element* e = set->addElement(d);  // each device once: the set is new
        set->addInterface(e, kKestrelInterfaceGuid, d->interfaceActive() ? DWORD(SPINT_ACTIVE) : DWORD(0));
      }
    }
  } else if (all || guidEqual(*classGuid, kSystemClassGuid)) {
    for (const auto& d : m->devices) {
      if ((presentOnly && !d->present.load()) || !enumeratorMatches(enumerator, *d)) continue;
      set->addElement(d);
    }
  }
  HANDLE h = insertHandle(set);
  if (h == nullptr) {
    setLastErrorValue(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
  return h;
}

BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO setHandle, PSP_DEVINFO_DATA deviceFilter, const GUID* guid,
                                        DWORD index, PSP_DEVICE_INTERFACE_DATA out) {
  if (DWORD e = enterCall(Fn::SetupDiEnumDeviceInterfaces)) return fail(e);
  auto set = findAs<DevInfoSet>(setHandle, Kind::devInfoSet);
  if (!set) return fail(ERROR_INVALID_HANDLE);
  if (guid == nullptr || out == nullptr) return fail(ERROR_INVALID_PARAMETER);
  if (out->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) return fail(ERROR_INVALID_USER_BUFFER);
  std::lock_guard<std::mutex> guard(set->mutex);
  Element* only = nullptr;
  if (deviceFilter != nullptr) {
    if (deviceFilter->cbSize != sizeof(SP_DEVINFO_DATA) || !(only = set->elementOf(deviceFilter))) {
      return fail(ERROR_INVALID_PARAMETER);
    }
  }
  InterfaceRecord* found = nullptr;
  if (only != nullptr) {
    DWORD seen = 0;
    for (InterfaceRecord* i : only->interfaces) {  // a device has few interfaces
      if (guidEqual(i->guid, *guid) && seen++ == index) {
        found = i;
        break;
      }
    }
  } else if (const std::vector<InterfaceRecord*>* members = set->findMembers(*guid)) {
    if (index < members->size()) found = (*members)[index];
  }
  if (found != nullptr) {
    out->InterfaceClassGuid = found->guid;
    out->Flags = found->flags;
    out->Reserved = found->reserved;
    return TRUE;
  }
  std::memset(&out->InterfaceClassGuid, 0, sizeof out->InterfaceClassGuid);
  out->Flags = 0;
  out->Reserved = 0;
  return fail(ERROR_NO_MORE_ITEMS);
}

BOOL WINAPI SetupDiGetDeviceInterfaceDetailA(HDEVINFO setHandle, PSP_DEVICE_INTERFACE_DATA interfaceData,
                                             PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD detailSize,
                                             PDWORD requiredSize, PSP_DEVINFO_DATA deviceData) {
  if (DWORD e = enterCall(Fn::SetupDiGetDeviceInterfaceDetailA)) return fail(e);
  auto set = findAs<DevInfoSet>(setHandle, Kind::devInfoSet);
  if (!set) return fail(ERROR_INVALID_HANDLE);
  if (interfaceData == nullptr || interfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  std::lock_guard<std::mutex> guard(set->mutex);
  InterfaceRecord* record = set->interfaceOf(interfaceData);
  if (record == nullptr) return fail(ERROR_INVALID_PARAMETER);
  if (detail == nullptr && detailSize != 0) return fail(ERROR_INVALID_USER_BUFFER);
  constexpr DWORD kPathOffset = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);
  const bool tooSmallForHeader = detail != nullptr && detailSize < kPathOffset + 1;
  if (detail != nullptr && !tooSmallForHeader && detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) {
    return fail(ERROR_INVALID_USER_BUFFER);
  }
  if (deviceData != nullptr && deviceData->cbSize != sizeof(SP_DEVINFO_DATA)) return fail(ERROR_INVALID_USER_BUFFER);
  const std::string& path = record->element->device->interfacePath;
  const DWORD required = kPathOffset + static_cast<DWORD>(path.size()) + 1;
  if (requiredSize != nullptr) *requiredSize = required;
  // The device record is filled also when the path does not fit (callers rely on it).
  if (deviceData != nullptr) fill(deviceData, record->element);
  if (detail == nullptr || detailSize < required) return fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(detail->DevicePath, path.c_str(), path.size() + 1);
  return TRUE;
}

HKEY WINAPI SetupDiOpenDevRegKey(HDEVINFO setHandle, PSP_DEVINFO_DATA deviceData, DWORD scope, DWORD, DWORD keyType,
                                 REGSAM) {
  auto failKey = [](DWORD error) {
    setLastErrorValue(error);
    return reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE);
  };
  if (DWORD e = enterCall(Fn::SetupDiOpenDevRegKey)) return failKey(e);
  auto set = findAs<DevInfoSet>(setHandle, Kind::devInfoSet);
  if (!set) return failKey(ERROR_INVALID_HANDLE);
  if (deviceData == nullptr || deviceData->cbSize != sizeof(SP_DEVINFO_DATA)) return failKey(ERROR_INVALID_PARAMETER);
  if ((scope != DICS_FLAG_GLOBAL && scope != DICS_FLAG_CONFIGSPECIFIC) || (keyType != DIREG_DEV && keyType != DIREG_DRV)) {
    return failKey(ERROR_INVALID_FLAGS);
  }
  std::shared_ptr<RegKey> key;
  {
    std::lock_guard<std::mutex> guard(set->mutex);
    Element* e = set->elementOf(deviceData);
    if (e == nullptr) return failKey(ERROR_INVALID_PARAMETER);
    if (!e->device->hardwareKey) return failKey(ERROR_KEY_DOES_NOT_EXIST);
    key = keyType == DIREG_DEV ? e->device->hardwareKey : e->device->driverKey;
  }
  HKEY h = openKeyHandle(std::move(key));
  if (h == nullptr) return failKey(ERROR_NO_SYSTEM_RESOURCES);
  setLastErrorValue(0);
  return h;
}

BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO setHandle) {
  if (DWORD e = enterCall(Fn::SetupDiDestroyDeviceInfoList)) return fail(e);
  if (!removeHandle(setHandle, Kind::devInfoSet)) return fail(ERROR_INVALID_HANDLE);
  setLastErrorValue(0);
  return TRUE;
}

BOOL WINAPI SetupDiGetDeviceRegistryPropertyA(HDEVINFO setHandle, PSP_DEVINFO_DATA deviceData, DWORD which,
                                              PDWORD regType, PBYTE buffer, DWORD bufferSize, PDWORD requiredSize) {
  if (DWORD e = enterCall(Fn::SetupDiGetDeviceRegistryPropertyA)) return fail(e);
  auto set = findAs<DevInfoSet>(setHandle, Kind::devInfoSet);
  if (!set) return fail(ERROR_INVALID_HANDLE);
  if (deviceData == nullptr || deviceData->cbSize != sizeof(SP_DEVINFO_DATA)) return fail(ERROR_INVALID_PARAMETER);
  if (buffer == nullptr && bufferSize != 0) return fail(ERROR_INVALID_PARAMETER);
  std::shared_ptr<Device> device;
  {
    std::lock_guard<std::mutex> guard(set->mutex);
    Element* e = set->elementOf(deviceData);
    if (e == nullptr) return fail(ERROR_INVALID_PARAMETER);
    device = e->device;
  }
  DWORD type = REG_NONE;
  DWORD error = 0;
  std::string bytes;
  if (!property(*device, which, type, bytes, error)) return fail(error);
  const DWORD needed = static_cast<DWORD>(bytes.size());
  if (regType != nullptr) *regType = type;
  if (requiredSize != nullptr) *requiredSize = needed;
  if (bufferSize < needed) return fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(buffer, bytes.data(), needed);
  return TRUE;
}

BOOL WINAPI SetupDiOpenDeviceInfoA(HDEVINFO setHandle, PCSTR instanceId, HWND, DWORD flags, PSP_DEVINFO_DATA out) {
  if (DWORD e = enterCall(Fn::SetupDiOpenDeviceInfoA)) return fail(e);
  auto set = findAs<DevInfoSet>(setHandle, Kind::devInfoSet);
  if (!set) return fail(ERROR_INVALID_HANDLE);
  if (instanceId == nullptr) return fail(ERROR_INVALID_PARAMETER);
  if ((flags & ~0x6u) != 0) return fail(ERROR_INVALID_FLAGS);  // DIOD_INHERIT_CLASSDRVS | DIOD_CANCEL_REMOVE
  std::shared_ptr<Device> device = currentMachine()->findById(instanceId);
  if (!device) return fail(ERROR_NO_SUCH_DEVINST);
  if (set->hasClass && !guidEqual(set->setupClass, setupClassOf(*device))) return fail(ERROR_CLASS_MISMATCH);
  std::lock_guard<std::mutex> guard(set->mutex);
  Element* e = set->elementFor(device);
  if (out != nullptr) {
    if (out->cbSize != sizeof(SP_DEVINFO_DATA)) return fail(ERROR_INVALID_USER_BUFFER);  // element stays added
    fill(out, e);
  }
  setLastErrorValue(0);
  return TRUE;
}

}  // extern "C"
