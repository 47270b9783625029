// Small helpers shared by simwin's own tests.
#pragma once

#include <string>
#include <thread>

#include "simwin/machine.h"
#include "tests/support/simwinFixture.h"

namespace simwin {
namespace test {

inline const GUID kKestrelGuid = {0x18fa3e16, 0xaa1a, 0x43df, {0xbe, 0xf5, 0xc5, 0xc9, 0x19, 0x8f, 0xc2, 0x05}};

// A device information set that is destroyed with its scope.
class DevSet {
 public:
  explicit DevSet(const GUID& guid = kKestrelGuid, DWORD flags = DIGCF_PRESENT | DIGCF_DEVICEINTERFACE)
      : set_(SetupDiGetClassDevsA(&guid, nullptr, nullptr, flags)) {}
  // A failed SetupDiGetClassDevsA yields INVALID_HANDLE_VALUE, not null, and then there is no list
  // to destroy.
  ~DevSet() {
    if (set_ != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(set_);
  }
  DevSet(const DevSet&) = delete;
  DevSet& operator=(const DevSet&) = delete;
  HDEVINFO get() const { return set_; }
  bool interfaceAt(DWORD index, SP_DEVICE_INTERFACE_DATA& data) const {
    data = {};
    // SetupAPI checks cbSize to learn the structure's layout, so it must be set after the zeroing
    // and before the call.
    data.cbSize = sizeof data;
    return SetupDiEnumDeviceInterfaces(set_, nullptr, &kKestrelGuid, index, &data) != FALSE;
  }
  bool deviceAt(DWORD index, SP_DEVINFO_DATA& device) const {
    SP_DEVICE_INTERFACE_DATA data;
    if (!interfaceAt(index, data)) return false;
    device = {};
    device.cbSize = sizeof device;
    // With no detail buffer this call reports failure but still fills device, which is all that is
    // wanted, so its result is ignored.
    SetupDiGetDeviceInterfaceDetailA(set_, &data, nullptr, 0, nullptr, &device);
    return true;
  }

 private:
  HDEVINFO set_;
};

// A handle closed with its scope.
class Handle {
 public:
  explicit Handle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  // Both values mean failure, because CreateEventA returns null while CreateFileA returns
  // INVALID_HANDLE_VALUE.
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  void reset() {
    if (valid()) CloseHandle(h_);
    // Forgetting the handle lets a test call reset early without the destructor closing it again.
    h_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE h_;
};

// The caller owns the result. Passing 0 for flags gives a synchronous handle, on which a pending
// request blocks its caller.
inline HANDLE openDevice(const std::string& path, DWORD flags = FILE_FLAG_OVERLAPPED) {
  return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                     OPEN_EXISTING, flags, nullptr);
}

// A machine with one kestrel device on bus 0 of one ACPI root bridge.
inline MachineSpec oneDevice() {
  MachineSpec m;
  // The registry tests read the function number 1 back, and the serial number is compared in both
  // the I/O and registry tests.
  m.kestrel(m.rootBridge("ACPI\\PNP0A08\\0", 0), 2, 1).serialNumber("KST-ONE");
  return m;
}

}  // namespace test
}  // namespace simwin
