// A process on the shared machine, for the multi-process tests: it runs the steps named on its
// command line, in order, through simwin's Win32 calls, and prints one line per step:
//
//   count          enumerate the present kestrel interfaces: "count N", or "count error E"
//   open[:I]       open the I-th present device (default 0), overlapped: "open 0" or "open E"
//   get            get the alias on the open device: "get 0 status S alias TEXT" or "get E"
//   set:TEXT       set the alias: "set 0 status S" or "set E"
//   async          start an asynchronous call on the open device: "async pending" or "async E"
//   await          wait (at most 30 s) for it to end: "await E"
//   wait           "waiting", then read a line from standard input
//   hold           "holding", then sleep until killed
//   close          close the open device and the call's event: "close"
//   counts         what simwin still has open here: "counts FILES PENDING EVENTS SETS KEYS"
//
// E is the Win32 error (0 for success). It exits 0 when every step ran.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "codegen/kestrelProtocol.h"
#include "simwin/kestrelDriver.h"
#include "simwin/machine.h"
#include "simwin/windows.h"

namespace {

const GUID kInterface = {0x18fa3e16, 0xaa1a, 0x43df, {0xbe, 0xf5, 0xc5, 0xc9, 0x19, 0x8f, 0xc2, 0x05}};

// error: the Win32 error of the enumeration, 0 when it worked.
std::vector<std::string> presentPaths(DWORD* error = nullptr) {
  std::vector<std::string> paths;
  HDEVINFO set = SetupDiGetClassDevsA(&kInterface, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (error != nullptr) *error = set == INVALID_HANDLE_VALUE ? GetLastError() : 0;
  if (set == INVALID_HANDLE_VALUE) return paths;
  SP_DEVICE_INTERFACE_DATA data{};
  data.cbSize = sizeof data;
  for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &kInterface, i, &data); ++i) {
    char buffer[512];
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer);
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    if (SetupDiGetDeviceInterfaceDetailA(set, &data, detail, sizeof buffer, nullptr, nullptr)) {
      paths.push_back(detail->DevicePath);
    }
  }
  SetupDiDestroyDeviceInfoList(set);
  return paths;
}

void say(const std::string& line) {
  std::cout << line << std::endl;
}

// One request on an overlapped handle, waited for on an event of its own.
DWORD request(HANDLE file, DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize) {
  OVERLAPPED ov{};
  ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  DWORD bytes = 0;
  DWORD error = 0;
  if (!DeviceIoControl(file, code, const_cast<void*>(in), inSize, out, outSize, &bytes, &ov)) {
    error = GetLastError();
    if (error == ERROR_IO_PENDING) {
      error = GetOverlappedResult(file, &ov, &bytes, TRUE) ? 0 : GetLastError();
    }
  }
  CloseHandle(ov.hEvent);
  return error;
}

}  // namespace

int main(int argc, char** argv) {
  HANDLE file = INVALID_HANDLE_VALUE;
  HANDLE callEvent = nullptr;
  OVERLAPPED callOv{};
  uint64_t callHandle = 0;
  for (int a = 1; a < argc; ++a) {
    const std::string step = argv[a];
    const std::string arg = step.find(':') == std::string::npos ? "" : step.substr(step.find(':') + 1);
    const std::string name = step.substr(0, step.find(':'));
    if (name == "count") {
      DWORD error = 0;
      const std::size_t count = presentPaths(&error).size();
      say(error ? "count error " + std::to_string(error) : "count " + std::to_string(count));
    } else if (name == "open") {
      const std::vector<std::string> paths = presentPaths();
      const std::size_t index = arg.empty() ? 0 : std::stoul(arg);
      if (index >= paths.size()) {
        say("open " + std::to_string(ERROR_FILE_NOT_FOUND));
        continue;
      }
      file = CreateFileA(paths[index].c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
      say("open " + std::to_string(file == INVALID_HANDLE_VALUE ? GetLastError() : 0));
    } else if (name == "get" || name == "set") {
      char value[64] = {};
      if (name == "set") std::snprintf(value, sizeof value, "%s", arg.c_str());
      kestrelAttributeRequest in{};
      in.attribute = simwin::attribute::kAlias;
      in.buffer = reinterpret_cast<uintptr_t>(value);
      in.size = name == "set" ? static_cast<uint32_t>(std::strlen(value) + 1) : sizeof value;
      if (name == "get") {
        kestrelGetAttributeReply out{};
        const DWORD error = request(file, KESTREL_IOCTL_GET_ATTRIBUTE, &in, sizeof in, &out, sizeof out);
        say(error ? "get " + std::to_string(error)
                  : "get 0 status " + std::to_string(out.status) + " alias " + std::string(value));
      } else {
        kestrelStatusReply out{};
        const DWORD error = request(file, KESTREL_IOCTL_SET_ATTRIBUTE, &in, sizeof in, &out, sizeof out);
        say(error ? "set " + std::to_string(error) : "set 0 status " + std::to_string(out.status));
      }
    } else if (name == "async") {
      callEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
      HANDLE started = CreateEventA(nullptr, TRUE, FALSE, nullptr);
      zyvelaAsyncStartRequest in{};
      in.callHandleAddress = reinterpret_cast<uintptr_t>(&callHandle);
      in.event = reinterpret_cast<uintptr_t>(started);
      callOv.hEvent = callEvent;
      DWORD bytes = 0;
      const BOOL done = DeviceIoControl(file, ZYVELA_IOCTL_ASYNC_START, &in, sizeof in, nullptr, 0, &bytes, &callOv);
      const DWORD error = done ? 0 : GetLastError();
      if (error == ERROR_IO_PENDING) WaitForSingleObject(started, 30000);
      CloseHandle(started);
      say(error == ERROR_IO_PENDING ? "async pending" : "async " + std::to_string(error));
    } else if (name == "await") {
      DWORD bytes = 0;
      const DWORD waited = WaitForSingleObject(callEvent, 30000);
      const DWORD error = waited != WAIT_OBJECT_0                                 ? WAIT_TIMEOUT
                          : GetOverlappedResult(file, &callOv, &bytes, FALSE) ? 0
                                                                                : GetLastError();
      say("await " + std::to_string(error));
    } else if (name == "wait") {
      say("waiting");
      std::string line;
      std::getline(std::cin, line);
    } else if (name == "hold") {
      say("holding");
      for (;;) pause();
    } else if (name == "close") {
      if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
      if (callEvent != nullptr) CloseHandle(callEvent);
      file = INVALID_HANDLE_VALUE;
      callEvent = nullptr;
      say("close");
    } else if (name == "counts") {
      const simwin::OpenCounts c = simwin::openCounts();
      say("counts " + std::to_string(c.files) + " " + std::to_string(c.pendingRequests) + " " + std::to_string(c.events) +
          " " + std::to_string(c.deviceInfoSets) + " " + std::to_string(c.registryKeys));
    } else {
      std::cerr << "machineClient: unknown step " << step << "\n";
      return 2;
    }
  }
  return 0;
}
