// The machine server's message reader: any bytes, cut into any pieces, go through the frame
// reader exactly as they arrive from a client's socket. Every frame that comes out must be within
// the limit and either be refused or decode as its type and encode back to exactly the same
// bytes; once the reader refuses the stream it takes nothing more.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "fuzz/fuzzSupport.h"
#include "simwin/protocol/messages.h"
#include "simwin/protocol/wire.h"

namespace {

constexpr const char* kTarget = "server_messages";
void fail(const std::string& what) { kestrelFuzz::fail(kTarget, what); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  // Small limits reach the size checks with small inputs; the real one is tried too.
  const uint32_t limit = in.ConsumeBool() ? simwin::wire::kMaxFrameSize : in.ConsumeIntegralInRange<uint32_t>(1, 4096);
  simwin::wire::FrameReader reader(limit);
  bool refused = false;
  std::size_t frames = 0;
  while (in.remaining_bytes() > 0) {
    const std::size_t piece = in.ConsumeIntegralInRange<std::size_t>(1, 512);
    const std::string bytes = in.ConsumeBytesAsString(piece);
    const bool took = reader.feed(bytes.data(), bytes.size());
    if (refused && took) fail("the reader took bytes after refusing the stream");
    if (!took) {
      if (reader.error().empty()) fail("a refusal without a reason");
      refused = true;
      continue;
    }
    std::string body;
    while (reader.next(body)) {
      ++frames;
      if (body.empty() || body.size() > limit) fail("a frame outside the limits came out");
      std::string again;
      const bool good = simwin::wire::reencoded(body, again);
      if (good != simwin::wire::wellFormed(body)) fail("wellFormed and reencoded disagree");
      if (good && again != body) {
        fail(std::string("a ") + simwin::wire::typeName(simwin::wire::typeOf(body)) +
             " message does not encode back to the bytes it came from");
      }
    }
    if (reader.failed()) refused = true;
  }
  (void)frames;
  return 0;
}
