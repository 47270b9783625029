// The device interface proxy on its own: open, close, ioControl with any code and size, read and
// write against the simulated driver's byte queue, the asynchronous call (and the driver's
// values that refuse it, refuse its stop or ignore its cancel), requests that the driver keeps
// pending while another thread of the test writes, reads, stops, cancels or pulls the device
// out, a request through the same proxy meanwhile, and failures of every Win32 call the proxy
// makes. A model of the proxy's rules (fuzz/proxy/session.cpp) predicts each operation's status
// record (code and line), its result, the bytes that come back and what stays open.
#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz/proxy/session.h"

// A worker thread of the library that is still on its way out when an input ends has its
// thread-local destructors' list half torn down when the leak check stops the world: the list's
// node is glibc's, freed as the thread finishes, not a leak of the library's.
extern "C" const char* __lsan_default_suppressions() { return "leak:__cxa_thread_atexit_impl\n"; }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kestrelFuzz::proxy::initialise();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  kestrelFuzz::proxy::Session session(input);
  session.run();
  return 0;
}
