// Requests to a KestrelDriver built from the protocol header, sent straight to dispatch.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "codegen/kestrelProtocol.h"
#include "simwin/driver/driver.h"
#include "simwin/kestrelDriver.h"
#include "simwin/machine.h"

namespace driverTest {

using simwin::detail::IoCompletion;
using simwin::detail::IoRequest;
using simwin::detail::KestrelDriver;

// What the completion was told; calls counts how often it ran (must end as 1).
struct Completion {
  int calls = 0;
  // The fill differs from 0, so a completion that did not run cannot pass for a success.
  DWORD error = 0xFFFFFFFFu;
  DWORD bytes = 0xFFFFFFFFu;
};

// The callback holds a reference, so the Completion must outlive the request, however long that
// stays pending.
inline IoCompletion recordInto(Completion& c) {
  return [&c](DWORD error, DWORD bytes) {
    ++c.calls;
    c.error = error;
    c.bytes = bytes;
  };
}

inline uint64_t addressOf(const void* p) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)); }

// The completion is recorded in a local, so this suits just requests that finish inside dispatch.
// A start that stays pending would later write into a dead object, which is why async tests keep
// its Completion elsewhere.
inline Completion send(KestrelDriver& driver, DWORD code, const void* input, DWORD inputSize, void* output,
                       DWORD outputSize, uint64_t file = 1) {
  IoRequest request;
  request.code = code;
  request.input = input;
  request.inputSize = inputSize;
  request.output = output;
  request.outputSize = outputSize;
  request.file = file;
  Completion c;
  driver.dispatch(request, recordInto(c));
  return c;
}

struct GetResult {
  Completion call;
  uint32_t size = 0xAAAAAAAAu;
  int32_t status = 0x55555555;
};

// The caller's buffer travels as an address inside the request, while the output buffer carries
// the reply. The reply is filled beforehand with the defaults of GetResult, so fields the driver
// did not write remain recognisable.
inline GetResult get(KestrelDriver& driver, uint32_t attribute, void* buffer, uint32_t size) {
  kestrelAttributeRequest request{attribute, 0, addressOf(buffer), size, 0};
  kestrelGetAttributeReply reply{0xAAAAAAAAu, 0x55555555};
  GetResult r;
  r.call = send(driver, KESTREL_IOCTL_GET_ATTRIBUTE, &request, sizeof request, &reply, sizeof reply);
  r.size = reply.size;
  r.status = reply.status;
  return r;
}

struct StatusResult {
  Completion call;
  int32_t status = 0x55555555;
};

// A null value becomes address 0 and is sent as it is, with the given size, so tests can probe
// that case.
inline StatusResult set(KestrelDriver& driver, uint32_t attribute, const void* value, uint32_t size) {
  kestrelAttributeRequest request{attribute, 0, addressOf(value), size, 0};
  kestrelStatusReply reply{0x55555555};
  StatusResult r;
  r.call = send(driver, KESTREL_IOCTL_SET_ATTRIBUTE, &request, sizeof request, &reply, sizeof reply);
  r.status = reply.status;
  return r;
}

inline StatusResult setU32(KestrelDriver& driver, uint32_t attribute, uint32_t value) {
  return set(driver, attribute, &value, sizeof value);
}

// Sends size() bytes without a closing NUL; NULs inside the string are sent along.
inline StatusResult setText(KestrelDriver& driver, uint32_t attribute, const std::string& value) {
  return set(driver, attribute, value.data(), static_cast<uint32_t>(value.size()));
}

// The image goes by address like an attribute value, so it needs to stay valid during dispatch.
inline StatusResult load(KestrelDriver& driver, uint32_t value1, uint32_t value2, const void* image, uint32_t size) {
  kestrelLoadFirmwareRequest request{value1, value2, addressOf(image), size, 0};
  kestrelStatusReply reply{0x55555555};
  StatusResult r;
  r.call = send(driver, KESTREL_IOCTL_LOAD_FIRMWARE_IMAGE, &request, sizeof request, &reply, sizeof reply);
  r.status = reply.status;
  return r;
}

inline StatusResult apply(KestrelDriver& driver, uint32_t value) {
  kestrelApplyFirmwareRequest request{value, 0};
  kestrelStatusReply reply{0x55555555};
  StatusResult r;
  r.call = send(driver, KESTREL_IOCTL_APPLY_FIRMWARE, &request, sizeof request, &reply, sizeof reply);
  r.status = reply.status;
  return r;
}

// The value of a text attribute read through a request, "" plus a test failure when it fails.
inline std::string getText(KestrelDriver& driver, uint32_t attribute) {
  char buffer[256];
  const GetResult r = get(driver, attribute, buffer, sizeof buffer);
  if (r.call.error != 0 || r.status != 0 || r.size == 0 || buffer[r.size - 1] != '\0') return "<failed>";
  // The reported size counts the NUL, which is dropped here: a size of 1 gives an empty string.
  return std::string(buffer, r.size - 1);
}

inline uint32_t getU32(KestrelDriver& driver, uint32_t attribute) {
  uint32_t value = 0xDEADBEEFu;
  const GetResult r = get(driver, attribute, &value, sizeof value);
  // A failed get yields the marker value, so a comparison with an expected number fails without a
  // separate status check.
  return r.call.error == 0 && r.status == 0 ? value : 0xDEADBEEFu;
}

// A stop sends the 8-byte handle as its whole input. The file defaults to 1, as in start, and can
// be changed to stop a call from another file.
inline Completion stop(KestrelDriver& driver, uint64_t handle, uint64_t file = 1) {
  return send(driver, ZYVELA_IOCTL_ASYNC_STOP, &handle, sizeof handle, nullptr, 0, file);
}

// A manual-reset simwin event, closed at the end of the scope.
struct Event {
  // Manual reset matters because isSet waits on the event: an auto-reset event would be cleared by
  // the first successful check.
  HANDLE handle = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  Event() = default;
  // A copy would close the same handle a second time.
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event() {
    if (handle != nullptr) CloseHandle(handle);
  }
  // A timeout of 0 makes this a poll that does not block.
  bool isSet() const { return WaitForSingleObject(handle, 0) == WAIT_OBJECT_0; }
};

// Every test of the driver ends with nothing of simwin's open (events above all).
class NothingLeftOpen : public testing::Test {
 protected:
  // TearDown runs after the test body has returned, so its local drivers and events are already
  // destroyed and anything still counted is a leak.
  void TearDown() override { EXPECT_EQ(simwin::openCounts().total(), 0u) << simwin::openCounts(); }
};

// The text fields keep their defaults, which gives a plain device.
inline simwin::detail::DriverIdentity identityAt(uint32_t bus, uint32_t device, uint32_t function) {
  simwin::detail::DriverIdentity identity;
  identity.bus = bus;
  identity.device = device;
  identity.function = function;
  return identity;
}

}  // namespace driverTest
