// A connection to a machine server spoken by hand, for the tests that speak the protocol badly on
// purpose, or not at all, or only in part.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "simwin/protocol/messages.h"
#include "simwin/protocol/socket.h"

namespace simwin_test {

struct RawClient {
  simwin::sock::Fd fd;
  simwin::wire::FrameReader reader;
  explicit RawClient(const std::string& socket) : fd(simwin::sock::connectTo(socket)) {}
  // False when the server no longer takes what is sent.
  bool send(const std::string& bytes) { return simwin::sock::sendAll(fd.get(), bytes.data(), bytes.size()); }
  template <class M>
  bool send(const M& message) {
    return send(simwin::wire::frame(simwin::wire::encode(message)));
  }
  void hello(uint16_t version = simwin::wire::kProtocolVersion, simwin::wire::Role role = simwin::wire::Role::control) {
    simwin::wire::Hello h;
    h.version = version;
    h.role = static_cast<uint8_t>(role);
    h.pid = static_cast<uint32_t>(getpid());
    h.program = "raw test client";
    send(h);
  }
  // Greets as role and takes the welcome; false when none comes.
  bool greet(simwin::wire::Role role = simwin::wire::Role::machine) {
    hello(simwin::wire::kProtocolVersion, role);
    simwin::wire::Welcome welcome;
    return simwin::wire::decode(next(), welcome);
  }
  // The next frame, or "" at the end of the stream; fails the test after timeoutMs of nothing.
  std::string next(int timeoutMs = 10000) {
    std::string body;
    while (!reader.next(body)) {
      if (reader.failed()) return "";
      pollfd p{fd.get(), POLLIN, 0};
      if (poll(&p, 1, timeoutMs) != 1) {
        ADD_FAILURE() << "the server neither answered nor closed the connection";
        return "";
      }
      char buffer[65536];
      const ssize_t got = recv(fd.get(), buffer, sizeof buffer, 0);
      if (got <= 0) return "";
      reader.feed(buffer, static_cast<std::size_t>(got));
    }
    return body;
  }
  // True when the server has closed this connection within timeoutMs (after any answers still
  // queued, which are read and dropped).
  bool closedByServer(int timeoutMs = 10000) {
    for (;;) {
      pollfd p{fd.get(), POLLIN, 0};
      if (poll(&p, 1, timeoutMs) != 1) return false;
      char buffer[65536];
      const ssize_t got = recv(fd.get(), buffer, sizeof buffer, 0);
      if (got <= 0) return true;
    }
  }
};

}  // namespace simwin_test
