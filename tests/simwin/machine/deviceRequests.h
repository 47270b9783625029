// The four driver requests sent to a kestrel device through a Win32 handle, as an application
// sends them; each returns the driver's status, or kCallFailed when DeviceIoControl fails.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "codegen/kestrelProtocol.h"
#include "simwin/kestrelDriver.h"
#include "tests/simwin/machine/helpers.h"

namespace simwin {
namespace test {

// Returned through the same int32_t as the driver's status, so it has to be a value that no driver
// status uses.
constexpr int32_t kCallFailed = INT32_MIN;

// Holds one open handle for its whole life and sends its requests through it. The methods build a
// request around addresses of the caller's memory and pass it to call(), which waits for the
// answer; no address is needed after a method returns.
class DeviceRequests {
 public:
  // A failed open is not reported here. Ask ok() before sending, or the requests go to an invalid
  // handle and come back as kCallFailed.
  explicit DeviceRequests(const std::string& instanceId) : file_(openDevice(interfacePath(instanceId), 0)) {}
  bool ok() const { return file_.valid(); }

  int32_t getU32(uint32_t attribute, uint32_t& value) {
    kestrelAttributeRequest request{attribute, 0, address(&value), sizeof value, 0};
    kestrelGetAttributeReply reply{};
    return call(KESTREL_IOCTL_GET_ATTRIBUTE, request, reply) ? reply.status : kCallFailed;
  }
  // value changes only when the status is kOk and the size fits the buffer; after a warning or an
  // error it keeps what it held.
  int32_t getText(uint32_t attribute, std::string& value) {
    char buffer[128] = {};
    kestrelAttributeRequest request{attribute, 0, address(buffer), sizeof buffer, 0};
    kestrelGetAttributeReply reply{};
    if (!call(KESTREL_IOCTL_GET_ATTRIBUTE, request, reply)) return kCallFailed;
    if (reply.status == driverStatus::kOk && reply.size > 0 && reply.size <= sizeof buffer) {
      // The size counts the closing NUL, which is left off: "KST-7" arrives with size 6 and gives
      // 5 characters. Assigning by length also keeps zero bytes inside the text.
      value.assign(buffer, reply.size - 1);
    }
    return reply.status;
  }
  int32_t setU32(uint32_t attribute, uint32_t value) {
    // Points at the parameter itself, which is enough because the call has finished before this
    // method returns.
    kestrelAttributeRequest request{attribute, 0, address(&value), sizeof value, 0};
    kestrelStatusReply reply{};
    return call(KESTREL_IOCTL_SET_ATTRIBUTE, request, reply) ? reply.status : kCallFailed;
  }
  int32_t setText(uint32_t attribute, const std::string& value) {
    // The size sent is the text's length without a closing NUL.
    kestrelAttributeRequest request{attribute, 0, address(value.data()), static_cast<uint32_t>(value.size()), 0};
    kestrelStatusReply reply{};
    return call(KESTREL_IOCTL_SET_ATTRIBUTE, request, reply) ? reply.status : kCallFailed;
  }
  int32_t load(uint32_t version, uint32_t checksum, const std::vector<uint8_t>& image) {
    // The driver gets the vector's own bytes, with the size narrowed to the request's 32-bit
    // field. An empty image is sent with size 0 for the driver to judge.
    kestrelLoadFirmwareRequest request{version, checksum, address(image.data()), static_cast<uint32_t>(image.size()), 0};
    kestrelStatusReply reply{};
    return call(KESTREL_IOCTL_LOAD_FIRMWARE_IMAGE, request, reply) ? reply.status : kCallFailed;
  }
  int32_t apply(uint32_t value) {
    kestrelApplyFirmwareRequest request{value, 0};
    kestrelStatusReply reply{};
    return call(KESTREL_IOCTL_APPLY_FIRMWARE, request, reply) ? reply.status : kCallFailed;
  }

 private:
  // Requests carry addresses as 64-bit numbers; going through uintptr_t widens a pointer of a
  // 32-bit build without sign bits.
  static uint64_t address(const void* p) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)); }
  // Both sizes come from the types, so a code must be paired with its own request and reply
  // structs or the driver refuses the sizes.
  template <class Request, class Reply>
  bool call(DWORD code, Request& request, Reply& reply) {
    DWORD returned = 0;
    // With a null OVERLAPPED the call returns only once the request is finished, so reply can be
    // read straight away.
    return DeviceIoControl(file_.get(), code, &request, sizeof request, &reply, sizeof reply, &returned, nullptr) != FALSE;
  }
  Handle file_;
};

}  // namespace test
}  // namespace simwin
