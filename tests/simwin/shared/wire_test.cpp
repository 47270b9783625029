// The machine protocol's frames and messages: what goes over the wire comes back the same, and
// every malformed stream or message is refused before it is trusted.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "simwin/protocol/messages.h"
#include "simwin/protocol/wire.h"

namespace {

using namespace simwin::wire;

// Builds the four-byte size field by hand, lowest byte first: 70000 is 0x00011170 and gives 70 11
// 01 00. This lets the tests promise sizes that no real body has.
std::string header(uint32_t size) {
  std::string h;
  for (int i = 0; i < 4; ++i) h.push_back(static_cast<char>((size >> (8 * i)) & 0xFF));
  return h;
}

StatusReply sampleStatus() {
  StatusReply s;
  // All eight bytes differ, so a dropped or swapped byte would change the value.
  s.call = 0x0102030405060708ull;
  s.serverPid = 4242;
  s.socket = "/tmp/simwin-0/machine.sock";
  s.epoch = 7;
  DeviceState d;
  d.instanceId = "PCI\\VEN_1D7A&DEV_4B31\\3&0&10";
  d.identifier = 0x0010;
  d.present = 1;
  s.devices = {d, d};
  ClientState c;
  c.pid = 77;
  c.program = "kestrelctl";
  c.files = {{3, "PCI\\X\\1", 1}, {4, "PCI\\X\\2", 0}};
  s.clients = {c};
  s.armedCalls = {"DeviceIoControl: 1 call, error 31"};
  return s;
}

TEST(MachineProtocol, MessagesComeBackAsSent) {
  const StatusReply status = sampleStatus();
  StatusReply status2;
  ASSERT_TRUE(decode(encode(status), status2));
  EXPECT_EQ(status2.call, status.call);
  EXPECT_EQ(status2.socket, status.socket);
  ASSERT_EQ(status2.devices.size(), 2u);
  // The second device comes back right only if decoding the first one consumed exactly its own
  // bytes.
  EXPECT_EQ(status2.devices[1].instanceId, status.devices[1].instanceId);
  EXPECT_EQ(status2.devices[1].identifier, 0x0010);
  ASSERT_EQ(status2.clients.size(), 1u);
  ASSERT_EQ(status2.clients[0].files.size(), 2u);
  EXPECT_EQ(status2.clients[0].files[0].pending, 1u);
  EXPECT_EQ(status2.armedCalls, status.armedCalls);

  Io io;
  io.call = 9;
  io.file = 3;
  io.code = 0x807AE004;
  // Needs more than 32 bits, so a field cut to 32 bits on the way would show.
  io.overlapped = 0x7ffd12345678ull;
  io.input.assign(24, 0xAB);
  io.outputSize = 8;
  Io io2;
  ASSERT_TRUE(decode(encode(io), io2));
  EXPECT_EQ(io2.input, io.input);
  EXPECT_EQ(io2.overlapped, io.overlapped);
  EXPECT_EQ(io2.outputSize, 8u);

  Fail fail;
  fail.function = "DeviceIoControl";
  fail.error = 0xE0000204u;
  fail.count = 3;
  fail.skip = 1;
  Fail fail2;
  ASSERT_TRUE(decode(encode(fail), fail2));
  EXPECT_EQ(fail2.error, 0xE0000204u);
  EXPECT_EQ(fail2.skip, 1u);
  // Judges the body by its own type byte, without the caller naming a message type.
  EXPECT_TRUE(wellFormed(encode(fail)));
}

TEST(MachineProtocol, MalformedMessagesAreRefused) {
  const std::string good = encode(sampleStatus());
  StatusReply out;
  struct Case {
    const char* what;
    std::string body;
  };
  std::string longCount = good.substr(0, 1 + 8 + 4);  // type, call, pid
  longCount += header(0);                               // socket ""
  longCount += header(0);                               // state ""
  longCount += header(0);                               // state problem ""
  longCount += header(0);                               // log ""
  longCount += std::string(8, '\0');                    // epoch
  longCount += header(1000000);                         // a million devices in a few bytes
  const std::vector<Case> cases = {
      {"empty", ""},
      {"another type", encode(Stop())},
      {"cut short by one byte", good.substr(0, good.size() - 1)},
      {"cut inside the header fields", good.substr(0, 5)},
      {"a byte too many", good + "x"},
      {"a count larger than the frame", longCount},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(decode(c.body, out)) << c.what;
  }
  EXPECT_FALSE(wellFormed(std::string(1, static_cast<char>(0xEE)))) << "unknown type";
  EXPECT_STREQ(typeName(0xEE), "unknown");

  // A text longer than the limit for names is refused however the frame is built.
  Unplug unplug;
  unplug.device = std::string(kMaxText + 1, 'a');
  Unplug unplug2;
  EXPECT_FALSE(decode(encode(unplug), unplug2));
}

TEST(MachineProtocol, FramesSurviveAnySplitOfTheStream) {
  // The last body is no valid message, which shows that frames are split without looking inside.
  // At 70000 bytes it also spans more than one of the largest pieces.
  const std::vector<std::string> bodies = {encode(sampleStatus()), encode(Stop()), std::string(70000, 'z')};
  std::string stream;
  for (const auto& b : bodies) stream += frame(b);
  // Pieces of 1 and 3 bytes cut through the four-byte header, while 65536 delivers several small
  // frames in one feed.
  for (std::size_t piece : {std::size_t(1), std::size_t(3), std::size_t(4), std::size_t(7), std::size_t(65536)}) {
    FrameReader reader;
    std::vector<std::string> got;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      ASSERT_TRUE(reader.feed(stream.data() + at, std::min(piece, stream.size() - at)));
      std::string body;
      while (reader.next(body)) got.push_back(body);
    }
    EXPECT_EQ(got, bodies) << "pieces of " << piece;
    // Every byte has been handed out in a frame, so nothing may be left over.
    EXPECT_FALSE(reader.partial());
  }
}

TEST(MachineProtocol, BadFramesStopTheStream) {
  struct Case {
    const char* what;
    std::string bytes;
    bool partialAfter;
  };
  // The first case sends only three body bytes after its header, so the size has to be refused
  // from the header alone, before any body is awaited.
  const std::vector<Case> cases = {
      {"a header promising more than the limit", header(kMaxFrameSize + 1) + "abc", false},
      {"a header of 4 GiB", header(0xFFFFFFFFu), false},
      {"an empty frame", header(0), false},
  };
  for (const Case& c : cases) {
    FrameReader reader;
    EXPECT_FALSE(reader.feed(c.bytes.data(), c.bytes.size())) << c.what;
    EXPECT_TRUE(reader.failed()) << c.what;
    EXPECT_FALSE(reader.error().empty()) << c.what;
    std::string body;
    EXPECT_FALSE(reader.next(body)) << c.what;
    // Nothing more is taken once the stream is bad.
    const std::string more = frame(encode(Stop()));
    EXPECT_FALSE(reader.feed(more.data(), more.size())) << c.what;
  }
  // A frame of exactly the limit is taken.
  FrameReader atLimit(16);
  // The limit counts the body and not the header: this frame is 20 bytes long and still fits a
  // limit of 16.
  const std::string sixteen = frame(std::string(16, 'x'));
  EXPECT_TRUE(atLimit.feed(sixteen.data(), sixteen.size()));
  const std::string seventeen = frame(std::string(17, 'x'));
  FrameReader overLimit(16);
  EXPECT_FALSE(overLimit.feed(seventeen.data(), seventeen.size()));

  // A truncated frame is seen as held bytes at the end of the stream.
  FrameReader truncated;
  const std::string whole = frame(encode(sampleStatus()));
  // Three missing bytes are no error while the stream goes on, so feed() accepts them. Only
  // partial() tells the caller, at the end of the stream, that a frame was cut off.
  ASSERT_TRUE(truncated.feed(whole.data(), whole.size() - 3));
  std::string body;
  EXPECT_FALSE(truncated.next(body));
  EXPECT_TRUE(truncated.partial());
}

}  // namespace
