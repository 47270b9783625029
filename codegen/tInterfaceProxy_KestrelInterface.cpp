/*
 * Turns typed calls on the kestrel interface into driver requests: a call fills a zeroed request
 * structure, send passes it to the proxy's ioControl, and the driver's reply code is folded into
 * the caller's status. A status that already holds a failure makes a call return before anything
 * is sent, so a chain of calls can share one status and be checked at its end. Two outcomes are
 * kept apart: a request that got no answer merges its own failure and leaves the reply unread,
 * while an answered one goes through recordReply.
 */
#include "codegen/tInterfaceProxy_KestrelInterface.h"

#include "codegen/kestrelProtocol.h"

namespace nKestrel_19_5 {

using nZYVELA000::tStatus;

namespace {

// Lines recorded with the driver's reply code of each request.
constexpr uint32_t kLineGetAttribute = 66;
constexpr uint32_t kLineSetAttribute = 94;
constexpr uint32_t kLineLoadFirmwareImage = 123;
constexpr uint32_t kLineApplyFirmware = 149;

// Pointers travel as 64-bit numbers, widened through uintptr_t so that a 32-bit address gets zero
// upper bits. Only the address is passed on, so the caller's buffer has to stay alive for the
// length of the request.
uint64_t addressOf(const void* pointer) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(pointer)); }

// Sends one request; true when the driver answered (the reply is then complete). A failed
// request leaves its failure in status.
template <typename Request, typename Reply>
bool send(nZYVELA000::iInterfaceProxy& proxy, uint32_t code, const Request& request, Reply& reply,
          tStatus& status) {
  // Starts fresh, so the test below sees this request's outcome alone and not a warning the
  // caller's status already carries.
  tStatus callStatus;
  proxy.ioControl(code, &request, sizeof request, &reply, sizeof reply, callStatus);
  // Only a negative code counts as a failure. With zero or a positive code the reply is used, and
  // callStatus is dropped without being merged.
  if (callStatus.getCode() < 0) {
    nZYVELA000::mergeStatusRecord(status, callStatus);
    return false;
  }
  return true;
}

// The precedence rule never takes a code of 0, so the common reply is not offered to setStatus.
void recordReply(int32_t code, uint32_t line, tStatus& status) {
  // The line is a fixed constant, not __LINE__, so moving code in this file leaves the recorded
  // position unchanged.
  if (code != 0) nZYVELA000::setStatus(status, code, nZYVELA000::kComponent, __FILE__, line);
}

}  // namespace

void tInterfaceProxy_KestrelInterface::getAttribute(uint32_t attribute, void* value, uint32_t* size,
                                                    tStatus& status) {
  if (status.getCode() < 0) {
    return;
  }
  kestrelAttributeRequest request = {};
  request.attribute = attribute;
  request.buffer = addressOf(value);
  // The size goes both ways: the buffer's capacity is read here and the driver's figure is written
  // back later, so the pointer must be valid even if value is null.
  request.size = *size;
  request.callerStatus = status.getCode();
  kestrelGetAttributeReply reply = {};
  // Without an answer the caller's size stays as it was. With one it is overwritten whatever the
  // reply code says, so a refusal can still tell how much room is needed.
  if (!send(static_cast<nZYVELA000::iInterfaceProxy&>(*this), KESTREL_IOCTL_GET_ATTRIBUTE, request, reply,
            status)) {
    return;
  }
  *size = reply.size;
  recordReply(reply.status, kLineGetAttribute, status);
}

void tInterfaceProxy_KestrelInterface::setAttribute(uint32_t attribute, const void* value, uint32_t size,
                                                    tStatus& status) {
  if (status.getCode() < 0) {
    return;
  }
  kestrelAttributeRequest request = {};
  request.attribute = attribute;
  request.buffer = addressOf(value);
  request.size = size;
  // Can only be zero or positive here, because a negative code has already returned above.
  request.callerStatus = status.getCode();
  kestrelStatusReply reply = {};
  if (send(static_cast<nZYVELA000::iInterfaceProxy&>(*this), KESTREL_IOCTL_SET_ATTRIBUTE, request, reply,
           status)) {
    recordReply(reply.status, kLineSetAttribute, status);
  }
}

void tInterfaceProxy_KestrelInterface::loadFirmwareImage(uint32_t value1, uint32_t value2, const void* image,
                                                         uint32_t size, tStatus& status) {
  if (status.getCode() < 0) {
    return;
  }
  kestrelLoadFirmwareRequest request = {};
  request.value1 = value1;
  request.value2 = value2;
  request.image = addressOf(image);
  request.size = size;
  request.callerStatus = status.getCode();
  kestrelStatusReply reply = {};
  if (send(static_cast<nZYVELA000::iInterfaceProxy&>(*this), KESTREL_IOCTL_LOAD_FIRMWARE_IMAGE, request, reply,
           status)) {
    recordReply(reply.status, kLineLoadFirmwareImage, status);
  }
}

void tInterfaceProxy_KestrelInterface::applyFirmware(uint32_t value, tStatus& status) {
  if (status.getCode() < 0) {
    return;
  }
  kestrelApplyFirmwareRequest request = {};
  request.value = value;
  request.callerStatus = status.getCode();
  kestrelStatusReply reply = {};
  if (send(static_cast<nZYVELA000::iInterfaceProxy&>(*this), KESTREL_IOCTL_APPLY_FIRMWARE, request, reply,
           status)) {
    recordReply(reply.status, kLineApplyFirmware, status);
  }
}

}  // namespace nKestrel_19_5
