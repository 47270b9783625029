// Preloaded into kestrelctl by the tests, beside openCountsAtExit.cpp: devices that come and go
// between the looks of a watch in a single process, at exactly the look the test names, with
// kestrelctl's own code paths untouched (the shared-machine tests unplug from another process).
//   KESTRELCTL_TEST_SESSION_SCRIPT="2:unplug:0;4:plug:0;6:stop"
//                                      before the Nth CabledPcie_OpenSession: unplug or plug the
//                                      Kth kestrel device of the machine, or raise SIGTERM.
#include <dlfcn.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "simwin/machine.h"

namespace {

template <typename Function>
Function next(const char* name) {
  void* found = dlsym(RTLD_NEXT, name);
  if (!found) {
    std::fprintf(stderr, "sessionHooks: no %s after the preloaded one\n", name);
    std::abort();
  }
  return reinterpret_cast<Function>(found);
}

void runScriptStep(unsigned session) {
  const char* script = std::getenv("KESTRELCTL_TEST_SESSION_SCRIPT");
  if (!script) return;
  std::string steps = script;
  std::size_t from = 0;
  while (from < steps.size()) {
    std::size_t end = steps.find(';', from);
    std::string step = steps.substr(from, end == std::string::npos ? std::string::npos : end - from);
    from = end == std::string::npos ? steps.size() : end + 1;
    unsigned at = 0, device = 0;
    char action[16] = {};
    int fields = std::sscanf(step.c_str(), "%u:%15[a-z]:%u", &at, action, &device);
    if (fields < 2 || at != session) continue;
    if (std::strcmp(action, "stop") == 0) {
      std::raise(SIGTERM);
    } else if (fields == 3 && device < simwin::kestrelDevices().size()) {
      const std::string id = simwin::kestrelDevices()[device];
      std::strcmp(action, "unplug") == 0 ? simwin::unplug(id) : simwin::plug(id);
    }
  }
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int32_t CabledPcie_OpenSession(uint32_t* session) {
  using Open = int32_t (*)(uint32_t*);
  static Open open = next<Open>("CabledPcie_OpenSession");
  static unsigned calls = 0;
  runScriptStep(++calls);
  return open(session);
}

}  // extern "C"
