// The replay of a run of the exports target: its machine as a SIMWIN_MACHINE file and its calls
// as a short C program that checks every answer the model expected, so that a developer sees
// the finding again without libFuzzer (scripts/fuzz-replay builds and runs it).
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "fuzz/exports/runner.h"
#include "fuzz/support/win32Tap.h"

namespace kestrelFuzz {
namespace exports {

namespace {

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    char escaped[8];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      std::snprintf(escaped, sizeof escaped, "\\%03o", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string byteList(const std::vector<uint8_t>& bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) out += (i ? ", " : "") + std::to_string(bytes[i]);
  return out.empty() ? "0" : out;
}

std::string u64(uint64_t value) { return std::to_string(value) + "ull"; }
std::string u32(uint32_t value) { return std::to_string(value) + "u"; }
std::string i32(int32_t value) { return value == INT32_MIN ? "INT32_MIN" : std::to_string(value); }

const char* kPrologue = R"(#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kestrel.h"
#include "simwinReplay.h"

/* Not every replay needs every helper. */
#if defined(__GNUC__)
#define HELPER static __attribute__((unused))
#else
#define HELPER static
#endif

static unsigned long baseline;

HELPER void fail(int step, const char* what) {
  printf("%3d MISMATCH: %s\n", step, what);
  exit(1);
}
HELPER void code(int step, const char* call, int32_t got, int32_t want) {
  printf("%3d %s -> %" PRId32 "\n", step, call, got);
  if (got != want) {
    char what[160];
    snprintf(what, sizeof what, "returned %" PRId32 ", expected %" PRId32, got, want);
    fail(step, what);
  }
}
HELPER void number(int step, const char* name, unsigned long long got, unsigned long long want) {
  if (got != want) {
    char what[160];
    snprintf(what, sizeof what, "%s is %llu, expected %llu", name, got, want);
    fail(step, what);
  }
}
HELPER void bytes(int step, const char* name, const void* got, const void* want, size_t size) {
  if (memcmp(got, want, size) != 0) {
    char what[160];
    snprintf(what, sizeof what, "%s differs in its first %zu bytes", name, size);
    fail(step, what);
  }
}
HELPER void open_objects(int step, unsigned long want) {
  const unsigned long got = simwinReplayOpenObjects() - baseline;
  if (got != want) {
    char what[160];
    snprintf(what, sizeof what, "%lu objects open, expected %lu", got, want);
    fail(step, what);
  }
}

int main(void) {
  /* The fuzz target made the session manager before its first input. */
  uint32_t first = 0;
  if (CabledPcie_OpenSession(&first) == 0) CabledPcie_CloseSession(first);
  baseline = simwinReplayOpenObjects();
)";

void writeCall(std::ostream& out, std::size_t step, const Made& m) {
  const Call& c = m.call;
  const Resolved& a = m.args;
  const bool check = m.expected.has_value();
  const Expected e = check ? *m.expected : Expected{};
  const bool null1 = (c.flags & kNullFirst) != 0, null2 = (c.flags & kNullSecond) != 0;
  const std::string n = std::to_string(step);
  const std::string session = u32(a.session), device = u32(a.identifier);
  for (const Fault& f : m.armed) {
    out << "  simwinReplayFail(\"" << nameOf(f.fn) << "\", " << u32(f.error) << ", " << u32(f.count) << ", " << u32(f.skip) << ");\n";
  }
  auto result = [&](const std::string& call) {
    if (check && e.hasCode) {
      out << "    code(" << n << ", " << quoted(call) << ", " << call << ", " << i32(e.code) << ");\n";
    } else {
      out << "    printf(\"%3d %s\\n\", " << n << ", " << quoted(call) << ");\n    " << call << ";\n";
    }
  };
  out << "  {\n";
  // Each local is marked used: a call given NULL in its place (or not checked) leaves it unread.
  switch (c.op) {
    case Op::OpenSession:
      out << "    uint32_t session = 0xA5A5A5A5u;\n    (void)session;\n";
      result(std::string("CabledPcie_OpenSession(") + (null1 ? "NULL" : "&session") + ")");
      if (check) out << "    number(" << n << ", \"session\", session, " << u32(e.handle ? *e.handle : 0xA5A5A5A5u) << ");\n";
      break;
    case Op::CloseSession: result("CabledPcie_CloseSession(" + session + ")"); break;
    case Op::GetDevices:
      out << "    uint16_t ids[64];\n    uint32_t count = " << u32(static_cast<uint32_t>(a.size)) << ";\n    (void)count;\n    memset(ids, 0xEE, sizeof ids);\n";
      result("CabledPcie_GetDevices(" + session + ", " + (null1 ? "NULL" : "ids") + ", " + (null2 ? "NULL" : "&count") + ")");
      if (check && e.count) out << "    number(" << n << ", \"count\", count, " << u32(*e.count) << ");\n";
      if (check) {
        for (std::size_t i = 0; i <= e.identifiers.size() && i < 64; ++i) {
          out << "    number(" << n << ", \"ids[" << i << "]\", ids[" << i << "], " << (i < e.identifiers.size() ? e.identifiers[i] : 0xEEEE) << ");\n";
        }
      }
      break;
    case Op::OpenByLocation:
      out << "    uint16_t identifier = 0x5A5A;\n    (void)identifier;\n";
      result("CabledPcie_OpenDeviceByPciLocation(" + session + ", " + std::to_string(c.bus) + ", " + std::to_string(c.deviceNumber) +
             ", " + std::to_string(c.function) + ", " + (null1 ? "NULL" : "&identifier") + ")");
      if (check) out << "    number(" << n << ", \"identifier\", identifier, " << (e.identifier ? *e.identifier : 0x5A5A) << ");\n";
      break;
    case Op::OpenById: result("CabledPcie_OpenDeviceByDeviceIdentifier(" + session + ", " + device + ")"); break;
    case Op::CloseDevice: result("CabledPcie_CloseDevice(" + session + ", " + device + ")"); break;
    case Op::LoadFirmware: {
      const std::vector<uint8_t> prefix(c.bytes.begin(), c.bytes.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(a.size, c.bytes.size())));
      uint32_t value2 = c.value2;
      if (c.flags & kChecksumOfImage) {
        value2 = 0;
        for (uint8_t b : prefix) value2 += b;
      }
      out << "    static const uint8_t image[] = {" << byteList(c.bytes) << "};\n    (void)image;\n";
      result("CabledPcie_LoadFirmwareImage(" + session + ", " + device + ", " + u32(c.value) + ", " + u32(value2) + ", " +
             (null1 ? "NULL" : "image") + ", " + u64(a.size) + ")");
      break;
    }
    case Op::ApplyFirmware: result("CabledPcie_ApplyFirmware(" + session + ", " + u32(c.value) + ", " + device + ")"); break;
    case Op::GetText: {
      out << "    char value[256];\n    uint64_t size = " << u64(a.size) << ";\n    (void)size;\n    memset(value, 0x7E, sizeof value);\n";
      result("CabledPcie_GetAttributeUTF8(" + session + ", " + device + ", " + u32(c.attribute) + ", " + (null1 ? "NULL" : "value") +
             ", " + (null2 ? "NULL" : "&size") + ")");
      if (check && e.size) out << "    number(" << n << ", \"size\", size, " << u64(*e.size) << ");\n";
      if (check && e.value && !e.value->empty()) {
        out << "    bytes(" << n << ", \"value\", value, " << quoted(*e.value) << ", " << e.value->size() << ");\n";
      }
      break;
    }
    case Op::GetNumber:
      out << "    uint32_t value = 0xDEADBEEFu;\n    (void)value;\n";
      result("CabledPcie_GetAttributeU32(" + session + ", " + device + ", " + u32(c.attribute) + ", " + (null1 ? "NULL" : "&value") + ")");
      if (check && e.value) out << "    bytes(" << n << ", \"value\", &value, " << quoted(*e.value) << ", 4);\n";
      break;
    case Op::SetText:
      out << "    char text[128] = {" << byteList(c.bytes) << "};\n    (void)text;\n";
      result("CabledPcie_SetAttributeUTF8(" + session + ", " + device + ", " + u32(c.attribute) + ", " + (null1 ? "NULL" : "text") +
             ", " + u64(a.size) + ")");
      break;
    case Op::SetNumber: result("CabledPcie_SetAttributeU32(" + session + ", " + device + ", " + u32(c.attribute) + ", " + u32(c.value) + ")"); break;
    case Op::Unplug: out << "    simwinReplayUnplug(" << a.deviceIndex << ");\n"; break;
    case Op::Plug: out << "    simwinReplayPlug(" << a.deviceIndex << ");\n"; break;
    case Op::ScriptReply:
      out << "    simwinReplayScriptReply(" << a.deviceIndex << ", " << i32(static_cast<int32_t>(c.value)) << ", " << u32(static_cast<uint32_t>(c.size)) << ");\n";
      break;
    case Op::ScriptFailure: out << "    simwinReplayScriptFailure(" << a.deviceIndex << ", " << u32(c.value) << ");\n"; break;
    default: break;
  }
  if (check) out << "    open_objects(" << n << ", " << m.openAfter << "ul);\n";
  out << "  }\n";
}

}  // namespace

void writeReplay(const std::string& folder, const Program& program, const std::vector<Made>& made, const std::string& finding,
                 const Ending* ending) {
  const tap::OwnCalls own;
  ::mkdir(folder.c_str(), 0755);
  std::ofstream(folder + "/machine.json") << simwin::formatMachineJson(program.machine);
  std::ofstream(folder + "/input.txt") << formatProgram(program);
  std::ofstream(folder + "/finding.txt") << "exports: " << finding << "\n\n"
                                         << "Replay: scripts/fuzz-replay " << folder << "\n"
                                         << "   (SIMWIN_MACHINE=" << folder << "/machine.json and replay.c, the calls in order)\n";
  std::ofstream out(folder + "/replay.c");
  out << "/* A run of the exports fuzz target, replayed without libFuzzer.\n"
      << "   Finding: " << finding.substr(0, finding.find('\n')) << "\n"
      << "   Run it with SIMWIN_MACHINE=machine.json (scripts/fuzz-replay does): each call prints its\n"
      << "   answer, and the first that differs from the model's prints MISMATCH and ends it. */\n";
  out << kPrologue;
  for (std::size_t i = 0; i < made.size(); ++i) writeCall(out, i, made[i]);
  if (ending != nullptr) {
    const std::string n = std::to_string(made.size());
    out << "  /* The end of the input: every session closed with nothing failing; only what failed\n"
        << "     releases kept stays open. */\n  simwinReplayClearFailures();\n  {\n";
    for (uint32_t s : ending->sessions) out << "    printf(\"%3d %s\\n\", " << n << ", \"CabledPcie_CloseSession(" << s << "u)\");\n    CabledPcie_CloseSession(" << s << "u);\n";
    out << "    open_objects(" << n << ", " << ending->keptOpen << "ul);\n  }\n";
  }
  out << "  printf(\"every answer was the expected one\\n\");\n  return 0;\n}\n";
}

}  // namespace exports
}  // namespace kestrelFuzz
