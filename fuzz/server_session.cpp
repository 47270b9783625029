// The machine server's sessions, whole: a server in this process with the built-in machine, and
// up to four clients on socket pairs that send, in any order, well-formed messages of every type
// with any field values (files, devices, requests of every code with the memory they carry),
// raw bytes, half messages and ends of stream, read or do not read what comes back, and go. The
// server's loop runs between the steps. Whatever comes back must be whole, well-formed messages;
// at the end every client goes and the server must be left with no session.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "codegen/kestrelProtocol.h"
#include "fuzz/fuzzSupport.h"
#include "simwin/machine.h"
#include "simwin/machine/remote.h"
#include "simwin/protocol/messages.h"
#include "simwin/server/server.h"
#include "zyvela/protons/driver/windowsU/asyncCallProtocol.h"

namespace {

constexpr const char* kTarget = "server_session";
void fail(const std::string& what) { kestrelFuzz::fail(kTarget, what); }
namespace wire = simwin::wire;

struct Client {
  int fd = -1;
  wire::FrameReader reader;
  std::vector<uint64_t> files;  // files the server opened for it
  ~Client() {
    if (fd >= 0) ::close(fd);
  }
};

// What the server sends back is a stream of whole, well-formed messages.
void drain(Client& c) {
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got <= 0) return;
    if (!c.reader.feed(buffer, static_cast<std::size_t>(got))) fail("the server sent a bad frame: " + c.reader.error());
    std::string body;
    while (c.reader.next(body)) {
      if (!wire::wellFormed(body)) fail(std::string("the server sent a malformed ") + wire::typeName(wire::typeOf(body)));
      wire::OpenReply opened;
      if (wire::decode(body, opened) && opened.error == 0) c.files.push_back(opened.file);
    }
  }
}

std::vector<uint8_t> bytes(FuzzedDataProvider& in, std::size_t most) {
  return in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, most));
}

// A request of one of the kinds the driver knows, with what the client would carry along.
wire::Io request(FuzzedDataProvider& in, Client& c, const std::vector<std::string>& paths, std::vector<uint8_t>& scratch) {
  (void)paths;
  wire::Io io;
  io.call = in.ConsumeIntegral<uint64_t>();
  io.file = !c.files.empty() && in.ConsumeBool() ? c.files[in.ConsumeIntegralInRange<std::size_t>(0, c.files.size() - 1)]
                                                 : in.ConsumeIntegral<uint64_t>();
  io.kind = in.ConsumeIntegralInRange<uint8_t>(0, 3);
  static const uint32_t codes[] = {KESTREL_IOCTL_GET_ATTRIBUTE, KESTREL_IOCTL_SET_ATTRIBUTE, KESTREL_IOCTL_LOAD_FIRMWARE_IMAGE,
                                   KESTREL_IOCTL_APPLY_FIRMWARE, ZYVELA_IOCTL_ASYNC_START,   ZYVELA_IOCTL_ASYNC_STOP,
                                   0};
  io.code = in.ConsumeBool() ? codes[in.ConsumeIntegralInRange<std::size_t>(0, 6)] : in.ConsumeIntegral<uint32_t>();
  io.overlapped = in.ConsumeIntegral<uint64_t>();
  io.outputSize = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(0, 64) : in.ConsumeIntegral<uint32_t>();
  // Inputs shaped as the requests are, pointing at memory the request carries or not.
  const uint64_t address = reinterpret_cast<uintptr_t>(scratch.data());
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: {
      kestrelAttributeRequest a{};
      a.attribute = in.ConsumeIntegralInRange<uint32_t>(0, 16);
      a.buffer = in.ConsumeBool() ? address : in.ConsumeIntegral<uint64_t>();
      a.size = in.ConsumeIntegralInRange<uint32_t>(0, 80);
      io.input.assign(reinterpret_cast<uint8_t*>(&a), reinterpret_cast<uint8_t*>(&a) + sizeof a);
      break;
    }
    case 1: {
      kestrelLoadFirmwareRequest l{};
      l.value1 = in.ConsumeIntegral<uint32_t>();
      l.value2 = in.ConsumeIntegral<uint32_t>();
      l.image = in.ConsumeBool() ? address : in.ConsumeIntegral<uint64_t>();
      l.size = in.ConsumeIntegralInRange<uint32_t>(0, 300);
      io.input.assign(reinterpret_cast<uint8_t*>(&l), reinterpret_cast<uint8_t*>(&l) + sizeof l);
      break;
    }
    case 2: {
      zyvelaAsyncStartRequest s{};
      s.callHandleAddress = address;
      s.event = in.ConsumeIntegralInRange<uint64_t>(0, 8);
      s.value32 = in.ConsumeIntegralInRange<uint32_t>(0, 3);
      io.input.assign(reinterpret_cast<uint8_t*>(&s), reinterpret_cast<uint8_t*>(&s) + sizeof s);
      if (in.ConsumeBool()) io.events.push_back(s.event);
      break;
    }
    default:
      io.input = bytes(in, 48);
      break;
  }
  const std::size_t ranges = in.ConsumeIntegralInRange<std::size_t>(0, 3);
  for (std::size_t i = 0; i < ranges; ++i) {
    wire::MemoryRange r;
    r.address = in.ConsumeBool() ? address + in.ConsumeIntegralInRange<uint64_t>(0, 64) : in.ConsumeIntegral<uint64_t>();
    r.data = bytes(in, 300);
    io.memory.push_back(std::move(r));
  }
  return io;
}

std::string message(FuzzedDataProvider& in, Client& c, const std::vector<std::string>& paths, std::vector<uint8_t>& scratch) {
  const uint64_t call = in.ConsumeIntegral<uint64_t>();
  auto device = [&] {
    static const char* names[] = {"0x0010", "0x0100", "0x8011", "00:02.0", "zz", "0x0011"};
    return in.ConsumeBool() ? std::string(names[in.ConsumeIntegralInRange<std::size_t>(0, 5)]) : in.ConsumeRandomLengthString(16);
  };
  switch (in.ConsumeIntegralInRange<int>(0, 14)) {
    case 0: {
      wire::Hello h;
      h.role = in.ConsumeIntegralInRange<uint8_t>(0, 3);
      if (in.ConsumeBool()) h.version = in.ConsumeIntegral<uint16_t>();
      h.program = in.ConsumeRandomLengthString(80);
      return wire::encodeFrame(h);
    }
    case 1: {
      wire::Epoch m;
      m.call = call;
      return wire::encodeFrame(m);
    }
    case 2: {
      wire::Snapshot m;
      m.call = call;
      m.images = in.ConsumeIntegralInRange<uint8_t>(0, 1);
      return wire::encodeFrame(m);
    }
    case 3: {
      wire::Open m;
      m.call = call;
      m.path = !paths.empty() && in.ConsumeBool() ? paths[in.ConsumeIntegralInRange<std::size_t>(0, paths.size() - 1)]
                                                  : in.ConsumeRandomLengthString(64);
      m.overlapped = in.ConsumeIntegralInRange<uint8_t>(0, 1);
      return wire::encodeFrame(m);
    }
    case 4:
    case 5:
    case 6:
      return wire::encodeFrame(request(in, c, paths, scratch));
    case 7: {
      wire::Cancel m;
      m.call = call;
      m.file = c.files.empty() ? in.ConsumeIntegral<uint64_t>() : c.files.front();
      m.overlapped = in.ConsumeIntegral<uint64_t>();
      return wire::encodeFrame(m);
    }
    case 8: {
      wire::Close m;
      m.call = call;
      m.file = c.files.empty() ? in.ConsumeIntegral<uint64_t>() : c.files.back();
      return wire::encodeFrame(m);
    }
    case 9: {
      wire::FaultCheck m;
      m.call = call;
      m.function = in.ConsumeBool() ? "DeviceIoControl" : in.ConsumeRandomLengthString(32);
      return wire::encodeFrame(m);
    }
    case 10: {
      wire::Fail m;
      m.call = call;
      m.function = in.ConsumeBool() ? "CM_Get_Parent" : in.ConsumeRandomLengthString(32);
      m.error = in.ConsumeIntegral<uint32_t>();
      m.count = in.ConsumeIntegralInRange<uint32_t>(0, 3);
      return wire::encodeFrame(m);
    }
    case 11: {
      if (in.ConsumeBool()) {
        wire::Unplug m;
        m.call = call;
        m.device = device();
        return wire::encodeFrame(m);
      }
      wire::Plug m;
      m.call = call;
      m.device = device();
      return wire::encodeFrame(m);
    }
    case 12: {
      if (in.ConsumeBool()) {
        wire::Status m;
        m.call = call;
        return wire::encodeFrame(m);
      }
      wire::Log m;
      m.call = call;
      m.device = in.ConsumeBool() ? "" : device();
      return wire::encodeFrame(m);
    }
    case 13: {
      // A message only the server sends, or a clear.
      if (in.ConsumeBool()) {
        wire::ClearFaults m;
        m.call = call;
        return wire::encodeFrame(m);
      }
      wire::IoDone m;
      m.call = call;
      return wire::encodeFrame(m);
    }
    default: {
      // Raw bytes: a frame header of any length with whatever follows.
      std::string raw = in.ConsumeRandomLengthString(64);
      return raw;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("SIMWIN_SERVER", "off", 1);
  simwin::detail::remote::serveHere();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  simwin::server::Options options;
  options.socket = "/nonexistent/fuzz.sock";
  auto server = std::make_unique<simwin::server::Server>(options);
  if (server->prepare() != 0) fail("the server did not prepare");
  std::vector<std::string> paths;
  for (const std::string& id : simwin::kestrelDevices()) paths.push_back(simwin::interfacePath(id));
  std::vector<uint8_t> scratch(512, 0x5A);  // memory requests point at
  std::vector<std::unique_ptr<Client>> clients;
  auto run = [&] {
    for (int i = 0; i < 8 && server->loop().poll() > 0; ++i) {
    }
    server->loop().restart();
  };
  int steps = 0;
  while (in.remaining_bytes() > 0 && steps++ < 64) {
    const int action = in.ConsumeIntegralInRange<int>(0, 7);
    if (action == 0 || clients.empty()) {
      if (clients.size() >= 4) continue;
      int pair[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) fail("no socket pair");
      auto c = std::make_unique<Client>();
      c->fd = pair[0];
      server->adopt(pair[1]);
      if (in.ConsumeBool()) {
        wire::Hello h;
        h.role = static_cast<uint8_t>(in.ConsumeBool() ? wire::Role::machine : wire::Role::control);
        const std::string framed = wire::encodeFrame(h);
        ::send(c->fd, framed.data(), framed.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      clients.push_back(std::move(c));
      run();
      continue;
    }
    Client& c = *clients[in.ConsumeIntegralInRange<std::size_t>(0, clients.size() - 1)];
    switch (action) {
      case 1:
      case 2:
      case 3: {
        std::string framed = message(in, c, paths, scratch);
        if (in.ConsumeIntegralInRange<int>(0, 9) == 0) framed.resize(in.ConsumeIntegralInRange<std::size_t>(0, framed.size()));
        ::send(c.fd, framed.data(), framed.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        break;
      }
      case 4:
        drain(c);
        break;
      case 5:
        ::shutdown(c.fd, in.ConsumeBool() ? SHUT_WR : SHUT_RDWR);
        break;
      case 6: {
        // The client goes.
        for (auto it = clients.begin(); it != clients.end(); ++it) {
          if (it->get() == &c) {
            clients.erase(it);
            break;
          }
        }
        break;
      }
      default:
        break;
    }
    run();
  }
  for (auto& c : clients) drain(*c);
  clients.clear();
  // Every session ends once its client has gone (firmware loads may still be on their thread).
  for (int i = 0; i < 2000 && !server->sessions().empty(); ++i) {
    run();
    if (!server->sessions().empty()) ::usleep(100);
  }
  if (!server->sessions().empty()) fail("a session outlived its client");
  server.reset();
  return 0;
}
