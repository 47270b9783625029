// A plugin that embeds the platform layer, as a host application's DLL (or shared object) may:
// it starts an asynchronous call on a device, ends it, and its host unloads it. With a call that
// the driver does not end, the call's worker outlives the end and still waits in the driver
// when the plugin is unloaded (tests/platform/driver/pluginUnload_test.cpp on simwin,
// tests/wine/plugin under Wine).
#include <cstdint>

#include "zyvela/protons/driver/windowsU/tAsyncCall.h"
#include "zyvela/protons/driver/windowsU/tDeviceInterfaceProxy.h"

#if defined(_WIN32)
#define ASYNC_PLUGIN_EXPORT extern "C" __declspec(dllexport)
#else
#define ASYNC_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

using nKestrel_19_5::nZYVELA000::tAsyncCall;
using nKestrel_19_5::nZYVELA000::tDeviceInterfaceProxy;
using nKestrel_19_5::nZYVELA000::tStatus;

// Closed when the plugin is unloaded for good, as a plugin's statics are.
tDeviceInterfaceProxy proxy;
tAsyncCall call;

}  // namespace

// Opens the device and starts a call with that value; the call handle, or 0.
ASYNC_PLUGIN_EXPORT uint64_t asyncPluginBegin(const char* path, uint32_t value32) {
  tStatus status;
  proxy.open(path, status);
  if (status.getCode() < 0) return 0;
  return proxy.beginAsyncCall(1, value32, 0, &call, status);
}

// Ends the call; the code its record holds afterwards.
ASYNC_PLUGIN_EXPORT int32_t asyncPluginEnd() {
  proxy.endAsyncCall(&call);
  return call.status.getCode();
}
