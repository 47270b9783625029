// One process of the shared-machine benchmark: on the server named by SIMWIN_SERVER it opens the
// kestrel device argv[2] (index in interface order), says "ready", waits for a line, then times
// argv[1] raw get-attribute requests (a numeric attribute, as RawDevice does them) and prints
// "done NANOSECONDS LONGEST" (the whole run and its longest request).
// With argv[2] "pingpong" it times the bare socket round trip instead: a child of its own echoes
// each message of kPingBytes (about a request's frame and its answer's) on a socket pair.
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "codegen/kestrelProtocol.h"
#include "simwin/kestrelDriver.h"
#include "simwin/windows.h"

namespace {

const GUID kInterface = {0x18fa3e16, 0xaa1a, 0x43df, {0xbe, 0xf5, 0xc5, 0xc9, 0x19, 0x8f, 0xc2, 0x05}};

// An empty result stands for every failure here: no device set, an index past the last interface,
// or a path too long for the buffer.
std::string devicePath(DWORD index) {
  std::string path;
  HDEVINFO set = SetupDiGetClassDevsA(&kInterface, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) return path;
  SP_DEVICE_INTERFACE_DATA data{};
  data.cbSize = sizeof data;
  char buffer[512];
  auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer);
  // cbSize takes the size of the fixed structure, not of the buffer; the room for the path that
  // runs on past it is given by sizeof buffer in the call.
  detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
  if (SetupDiEnumDeviceInterfaces(set, nullptr, &kInterface, index, &data) &&
      SetupDiGetDeviceInterfaceDetailA(set, &data, detail, sizeof buffer, nullptr, nullptr)) {
    path = detail->DevicePath;
  }
  SetupDiDestroyDeviceInfoList(set);
  return path;
}

// The temperature arrives through the address in request.buffer, not in the reply. value starts at
// 0 and 0 counts as failure, so a success that delivered nothing is caught.
bool getTemperature(HANDLE file) {
  uint32_t value = 0;
  kestrelAttributeRequest request;
  std::memset(&request, 0, sizeof request);
  request.attribute = simwin::attribute::kTemperature;
  request.buffer = reinterpret_cast<uintptr_t>(&value);
  request.size = sizeof value;
  kestrelGetAttributeReply reply = {0, 0};
  // An overlapped handle needs this structure. Nothing waits afterwards, so only a request
  // finished within the call counts as a success.
  OVERLAPPED overlapped;
  std::memset(&overlapped, 0, sizeof overlapped);
  DWORD count = 0;
  return DeviceIoControl(file, KESTREL_IOCTL_GET_ATTRIBUTE, &request, sizeof request, &reply, sizeof reply, &count,
                         &overlapped) &&
         reply.status == 0 && value != 0;
}

constexpr std::size_t kPingBytes = 96;

bool exact(int fd, char* buffer, std::size_t size, bool reading) {
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = reading ? ::read(fd, buffer + done, size - done) : ::write(fd, buffer + done, size - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

int pingPong(long requests) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 1;
  const pid_t echo = ::fork();
  if (echo == 0) {
    ::close(pair[0]);
    char buffer[kPingBytes];
    while (exact(pair[1], buffer, sizeof buffer, true) && exact(pair[1], buffer, sizeof buffer, false)) {
    }
    _exit(0);
  }
  ::close(pair[1]);
  char buffer[kPingBytes] = {};
  auto once = [&] { return exact(pair[0], buffer, sizeof buffer, false) && exact(pair[0], buffer, sizeof buffer, true); };
  for (int i = 0; i < 100; ++i) once();
  std::cout << "ready" << std::endl;
  std::string go;
  std::getline(std::cin, go);
  long long longest = 0;
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < requests; ++i) {
    const auto before = std::chrono::steady_clock::now();
    if (!once()) {
      std::cout << "error echo" << std::endl;
      return 1;
    }
    longest = std::max<long long>(
        longest, std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - before).count());
  }
  const auto took = std::chrono::steady_clock::now() - start;
  std::cout << "done " << std::chrono::duration_cast<std::chrono::nanoseconds>(took).count() << " " << longest
            << std::endl;
  ::close(pair[0]);
  ::waitpid(echo, nullptr, 0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: kestrel_bench_shared_client REQUESTS DEVICE\n";
    return 2;
  }
  const long requests = std::atol(argv[1]);
  if (std::strcmp(argv[2], "pingpong") == 0) return pingPong(requests);
  const std::string path = devicePath(static_cast<DWORD>(std::atol(argv[2])));
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    std::cout << "error open " << GetLastError() << std::endl;
    return 1;
  }
  for (int i = 0; i < 100; ++i) getTemperature(file);  // warm up the connection and the server's queue
  std::cout << "ready" << std::endl;
  std::string go;
  std::getline(std::cin, go);
  long long longest = 0;
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < requests; ++i) {
    const auto before = std::chrono::steady_clock::now();
    const bool ok = getTemperature(file);
    longest = std::max<long long>(
        longest, std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - before).count());
    if (!ok) {
      std::cout << "error request " << GetLastError() << std::endl;
      CloseHandle(file);
      return 1;
    }
  }
  const auto took = std::chrono::steady_clock::now() - start;
  std::cout << "done " << std::chrono::duration_cast<std::chrono::nanoseconds>(took).count() << " " << longest
            << std::endl;
  CloseHandle(file);
  return 0;
}
