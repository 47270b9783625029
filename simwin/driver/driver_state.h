// Inside the simulated kestrel driver: the state one device's driver keeps, shared by the
// files that answer its requests. Every function here expects `mutex` to be held unless it says
// otherwise.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "codegen/kestrelProtocol.h"
#include "simwin/driver/callerMemory.h"
#include "simwin/driver/driver.h"
#include "simwin/kestrelDriver.h"
#include "zyvela/protons/driver/windowsU/asyncCallProtocol.h"

namespace simwin {
namespace detail {

enum class AttributeType { text, u32 };

struct AttributeSlot {
  uint32_t id = 0;
  AttributeType type = AttributeType::u32;
  bool writable = false;
  std::size_t maxLength = 0;  // texts only, bytes without the NUL
  uint32_t number = 0;
  std::string text;  // capacity reserved up front, so a set never allocates
};

constexpr std::size_t kAttributeCount = attribute::kLast - attribute::kFirst + 1;

struct PendingCall {
  uint64_t handle = 0;
  uint64_t file = 0;
  const void* overlapped = nullptr;  // names the request to CancelIoEx
  bool stopRefused = false;          // asyncCall::kStopRefused and kStubborn
  bool ignoresCancel = false;        // asyncCall::kStubborn
  IoCompletion done;
};

// A read waiting for bytes, or a write waiting for room (driver_byteQueue.cpp).
struct PendingTransfer {
  IoRequest request;
  IoCompletion done;
};

// ReadFile and WriteFile: bytes written and not yet read, in order; the transfers waiting are
// all reads (the queue is empty) or all writes (the queue is full), oldest first.
struct ByteQueue {
  std::array<unsigned char, byteQueue::kCapacity> bytes{};
  std::size_t head = 0;
  std::size_t count = 0;
  std::deque<PendingTransfer> waiting;
};

// Which pending requests finishPending takes: those of one file (all files when all is set) and,
// when overlapped is not null, only the one of that OVERLAPPED. A cancel leaves a request that
// ignores cancellation in place, but counts it.
struct PendingMatch {
  bool all = false;
  uint64_t file = 0;
  const void* overlapped = nullptr;
  bool cancel = false;
};

struct ScriptEntry {
  bool callFailure = false;
  DWORD error = 0;      // callFailure
  int32_t status = 0;   // reply
  uint32_t size = 0;    // reply, get attribute only
};

struct DriverState {
  mutable std::mutex mutex;
  std::array<AttributeSlot, kAttributeCount> attributes;
  std::deque<ScriptEntry> script;

  bool staged = false;
  std::vector<unsigned char> stagedImage;
  uint32_t stagedVersion = 0;
  uint32_t stagedChecksum = 0;
  uint64_t appliedCount = 0;

  std::vector<PendingCall> pending;

  // How slow the device is: set while the machine is built, before any request, then fixed
  // (so read without the lock). A request to a slow device holds `queue` while it takes its time.
  uint32_t requestLatencyUs = 0;
  uint32_t firmwareLoadRate = 0;  // bytes per second
  std::mutex queue;

  bool readWrite = false;  // takes ReadFile and WriteFile
  ByteQueue byteQueue;

  bool holding = false;  // holdRequests: requests with a reply wait before they are answered
  std::size_t held = 0;
  std::condition_variable holdChanged;
};

// Where the addresses and events inside a request are.
inline CallerMemory& memoryOf(const IoRequest& request) { return request.memory ? *request.memory : localMemory(); }

// driver_attributes.cpp
void initialiseAttributes(DriverState& state, const DriverIdentity& identity);
AttributeSlot* findAttribute(DriverState& state, uint32_t id);
void storeText(AttributeSlot& slot, const char* text, std::size_t length);
// The value travels through the caller's memory; callError is set when it cannot be reached.
int32_t getAttribute(DriverState& state, const kestrelAttributeRequest& request, uint32_t& reportedSize,
                     CallerMemory& memory, DWORD& callError);
int32_t setAttribute(DriverState& state, const kestrelAttributeRequest& request, CallerMemory& memory,
                     DWORD& callError);

// driver_firmware.cpp. callError: set to a Win32 error when the request itself must fail.
int32_t loadFirmware(DriverState& state, const kestrelLoadFirmwareRequest& request, CallerMemory& memory,
                     DWORD& callError);
int32_t applyFirmware(DriverState& state, const kestrelApplyFirmwareRequest& request);
// Brings the staged firmware's version and size attributes in line with what is staged.
void publishStaging(DriverState& state);

// driver_timing.cpp, called without the lock: a request to a slow device waits its time in turn
// with the device's other requests and holds the returned turn until it is answered (an empty
// one when the device takes no time).
std::unique_lock<std::mutex> takeTurn(DriverState& state, const IoRequest& request);

// driver_async.cpp; called without the lock, they finish the request themselves.
void startAsyncCall(DriverState& state, const IoRequest& request, IoCompletion done);
void stopAsyncCall(DriverState& state, const IoRequest& request, IoCompletion done);
// Finishes, with error, the pending requests that match (calls, reads and writes), one at a time
// and each outside the lock. Called without the lock; returns how many matched.
std::size_t finishPending(DriverState& state, const PendingMatch& match, DWORD error);
bool matchesRequest(const PendingMatch& match, const IoRequest& request);

// driver_byteQueue.cpp; called without the lock, they finish the request themselves.
void readBytes(DriverState& state, const IoRequest& request, IoCompletion done);
void writeBytes(DriverState& state, const IoRequest& request, IoCompletion done);
// Under the lock: takes a waiting transfer that matches out of the queue's list.
bool takeWaitingTransfer(DriverState& state, const PendingMatch& match, IoCompletion& done);
// Under the lock: how many waiting transfers match.
std::size_t countWaitingTransfers(const DriverState& state, const PendingMatch& match);

}  // namespace detail
}  // namespace simwin
