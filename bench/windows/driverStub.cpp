/*
 * Answers attribute requests inside the calling process, without looking at the device handle.
 * Both stubs pass the request to answer(), which checks it, picks the reply by control code and
 * finishes through complete(); the busy one first spins for gWaitTicks, which all threads share.
 * No attribute is stored: a set is acknowledged, and a later get still reads 41.
 */
#include "bench/windows/driverStub.h"

#include <cstring>

#include "codegen/kestrelProtocol.h"

namespace wineBench {

namespace {

constexpr uint32_t kTemperature = 41;  // what the stub's devices read, degrees Celsius

// Not synchronised, so setBusyWait() belongs before any thread starts making requests. At 0 the
// spin ends after one pass.
LONGLONG gWaitTicks = 0;

double ticksPerSecond() {
  static const double frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<double>(f.QuadPart);
  }();
  return frequency;
}

// A synchronous completion on an overlapped handle: TRUE, the count, the OVERLAPPED completed.
BOOL complete(DWORD bytes, LPDWORD count, LPOVERLAPPED overlapped) {
  if (count != nullptr) *count = bytes;
  if (overlapped != nullptr) {
    // Internal holds the status, 0 for success, and InternalHigh the byte count, where
    // GetOverlappedResult looks for them.
    overlapped->Internal = 0;
    overlapped->InternalHigh = bytes;
  }
  return TRUE;
}

BOOL answer(DWORD code, LPVOID input, DWORD inputSize, LPVOID output, DWORD outputSize, LPDWORD count,
            LPOVERLAPPED overlapped) {
  kestrelAttributeRequest request;
  if (inputSize != sizeof request || input == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::memcpy(&request, input, sizeof request);
  void* buffer = reinterpret_cast<void*>(static_cast<uintptr_t>(request.buffer));
  if (code == KESTREL_IOCTL_GET_ATTRIBUTE && outputSize >= sizeof(kestrelGetAttributeReply)) {
    kestrelGetAttributeReply reply = {sizeof kTemperature, 0};
    if (request.size >= sizeof kTemperature && buffer != nullptr) {
      std::memcpy(buffer, &kTemperature, sizeof kTemperature);
    } else {
      // Only the status reports this: the call itself still returns TRUE, and the reply keeps the
      // size needed, 4 bytes.
      reply.status = -20005;  // the driver's "buffer too small"
    }
    std::memcpy(output, &reply, sizeof reply);
    return complete(sizeof reply, count, overlapped);
  }
  if (code == KESTREL_IOCTL_SET_ATTRIBUTE && outputSize >= sizeof(kestrelStatusReply)) {
    kestrelStatusReply reply = {0};
    std::memcpy(output, &reply, sizeof reply);
    return complete(sizeof reply, count, overlapped);
  }
  // A known code whose output buffer is too small for its reply also ends here.
  SetLastError(ERROR_INVALID_FUNCTION);
  return FALSE;
}

}  // namespace

double now() {
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  return static_cast<double>(t.QuadPart) / ticksPerSecond();
}

// The cast drops a fraction of a tick: 0.25 us at 10 MHz is 2.5 ticks and becomes 2.
void setBusyWait(double microseconds) { gWaitTicks = static_cast<LONGLONG>(microseconds * 1e-6 * ticksPerSecond()); }

BOOL WINAPI stubAtOnce(HANDLE, DWORD code, LPVOID input, DWORD inputSize, LPVOID output, DWORD outputSize,
                       LPDWORD count, LPOVERLAPPED overlapped) {
  return answer(code, input, inputSize, output, outputSize, count, overlapped);
}

BOOL WINAPI stubBusyWait(HANDLE, DWORD code, LPVOID input, DWORD inputSize, LPVOID output, DWORD outputSize,
                         LPDWORD count, LPOVERLAPPED overlapped) {
  LARGE_INTEGER start, t;
  QueryPerformanceCounter(&start);
  do {
    // A pause hint to the processor; the thread keeps its time slice, so the wait shows up as CPU
    // time.
    YieldProcessor();
    QueryPerformanceCounter(&t);
  } while (t.QuadPart - start.QuadPart < gWaitTicks);
  return answer(code, input, inputSize, output, outputSize, count, overlapped);
}

}  // namespace wineBench
