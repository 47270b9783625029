// The platform status record: setStatus, mergeStatusRecord, setStatusFromWin32Error,
// addRecordDetails and throwIfFailed on random records (full and short, scribbled fields) with
// random codes, components, paths of any length and context words. Every record is compared
// byte for byte with a model written from the rules: precedence, the 9- and 100-character
// limits, middle shortening, context copying; the details text must be exactly the expected one.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstring>
#include <string>

#include "fuzz/fuzzSupport.h"
#include "zyerr/Exception.h"
#include "zyerr/Status.h"
#include "zyerr/json.h"
#include "zyvela/status/tStatus.h"

using nKestrel_19_5::nZYVELA000::tStatus;

namespace {

// Three library records and three model records start equal, and each operation is applied to both
// sides before they are compared. The model functions change their argument as well as returning
// the expected result, so they must run exactly once for each library call. Detail texts are
// modelled separately by DetailsModel, which follows the buffer, its capacity and its text through
// addRecordDetails and throwIfFailed. Records keep their state from one operation to the next, so
// precedence is tested over whole sequences of calls.
constexpr const char* kTarget = "status_record";
void fail(const std::string& what) { kestrelFuzz::fail(kTarget, what); }

// Zero gives way to any non-zero code and a positive code only to a negative one; a negative code
// stays. So 52011 is replaced by -52003, but -1 is not, and an offered 0 is always refused.
bool takes(int32_t held, int32_t offered) { return (held == 0 && offered != 0) || (held > 0 && offered < 0); }

// The Win32 table, written out again.
int32_t mapped(uint32_t error) {
  // Errors without a case, such as 6, share -52003 with 31 and 1117. Error 0 maps to 0, which
  // leaves the record unchanged.
  switch (error) {
    case 0: return 0;
    case 997: return 52011;
    case 8: case 1450: return -52000;
    case 50: case 1: return -52002;
    case 31: case 1117: return -52003;
    case 87: return -52005;
    case 2: case 0xE0000204u: return -52006;
    case 121: case 258: return -52007;
    case 1359: return -52008;
    case 5: return -52009;
    case 21: return -52010;
    case 1617: return -52020;
    case 38: return -52012;
    case 122: return -52019;
    case 639: return -52021;
    case 183: return -52013;
    case 170: return -52031;
    default: return -52003;
  }
}

// The bound matters because a scribbled field may have no terminator.
std::string boundedText(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

// What setStatus must leave in the record.
bool modelSetStatus(tStatus& r, int32_t code, const std::string& component, const std::string& file, uint32_t line) {
  // A refused code leaves the whole record alone, not just its code.
  if (!takes(r.code, code)) return false;
  r.code = code;
  // The size field decides this, not the real storage: a record claiming less than 208 bytes
  // receives the code and nothing else.
  if (r.size < 208) return true;
  // The field is cleared first because the comparison covers the bytes after the text too.
  std::memset(r.component, 0, sizeof r.component);
  std::memcpy(r.component, component.data(), std::min<size_t>(component.size(), 9));
  std::memset(r.file, 0, sizeof r.file);
  if (file.size() <= 100) {
    std::memcpy(r.file, file.data(), file.size());
  } else {
    // A long path keeps its first 49 and last 49 characters around two dots, 100 in all. A
    // 101-character path loses its middle 3 characters, and a 400-character one loses 302.
    std::memcpy(r.file, file.data(), 49);
    r.file[49] = '.';
    r.file[50] = '.';
    std::memcpy(r.file + 51, file.data() + file.size() - 49, 49);
  }
  r.line = line;
  // Only the first word is cleared. The later ones keep their old values, and the byte comparison
  // expects that.
  r.context[0] = 0;
  return true;
}

bool modelMerge(tStatus& d, const tStatus& s) {
  const bool full = s.size >= 208;
  const tStatus source = s;  // the destination may be the source
  const std::string component = full ? boundedText(source.component, sizeof source.component) : "";
  const std::string file = full ? boundedText(source.file, sizeof source.file) : "";
  if (!modelSetStatus(d, source.code, component, file, full ? source.line : 0)) return false;
  if (full && d.size >= 208) {
    for (size_t i = 0; i < 10; ++i) {
      // The ending zero is copied before the loop stops, and destination words after it stay as
      // they were. From 7, 0, 5 only 7 and 0 are copied.
      d.context[i] = source.context[i];
      if (source.context[i] == 0) break;
    }
  }
  return true;
}

void compare(const tStatus& got, const tStatus& expected, const std::string& step) {
  if (std::memcmp(&got, &expected, sizeof got) != 0) {
    fail("record differs after " + step + ": code " + std::to_string(got.code) + " vs " +
         std::to_string(expected.code) + ", component '" + boundedText(got.component, 10) + "' vs '" +
         boundedText(expected.component, 10) + "', file '" + boundedText(got.file, 101) + "' vs '" +
         boundedText(expected.file, 101) + "'");
  }
}

// Growth callbacks for the details: exact sizes, or none at all.
bool exactReallocate(zyerr::Status& status, uint32_t capacity) {
  if (capacity == 0) {
    std::free(status.json);
    status.json = nullptr;
    status.capacity = 0;
    return true;
  }
  if (capacity <= status.capacity) return true;
  char* buffer = static_cast<char*>(std::malloc(capacity));
  // The text is carried over before the old buffer is freed, since it is read from there.
  zyerr::jsonSetText(buffer, capacity, status.json ? status.json : "{}");
  std::free(status.json);
  status.json = buffer;
  status.capacity = capacity;
  return true;
}
// Accepts a release without freeing anything, which is enough because this policy is never given a
// buffer.
bool failingReallocate(zyerr::Status& status, uint32_t capacity) {
  return capacity == 0 || capacity <= status.capacity;
}

// The fuzzer makes these by casting a number from 0 to 2, so a new value also needs a wider range
// there.
enum class Growth { byDefault, exact, failing };

// The buffer flag tells a missing buffer from one holding "{}"; capacity and text count only when
// it is set.
struct DetailsModel {
  int32_t code = 0;
  bool buffer = false;
  uint32_t capacity = 0;
  std::string text;
};

// Room check of an append without a grower.
bool appendFits(const DetailsModel& m, const std::string& member) {
  // The extra 2 are the terminator and the end marker. An empty object in 258 bytes takes a member
  // of up to 254 bytes; later members also pay for a comma.
  return kestrelFuzz::neededRoom(m.text, member) + m.text.size() + 2 <= m.capacity;
}

// Models the request for at least 258 bytes made before a member is written. A large enough buffer
// is kept as it is, and a smaller one grows with its text intact.
bool ensure(DetailsModel& m, Growth growth) {
  if (m.buffer && m.capacity >= 258) return true;
  if (growth == Growth::failing) return false;
  const uint32_t capacity = growth == Growth::exact ? 258 : 512;
  if (!m.buffer) m.text = "{}";
  m.buffer = true;
  m.capacity = std::max(m.capacity, capacity);
  return true;
}

bool modelAddRecordDetails(DetailsModel& m, const tStatus& r, Growth growth) {
  // Having nothing to add counts as success, and so does a code that loses to the one already
  // held.
  if (r.code == 0 || !takes(m.code, r.code)) return true;
  m.code = r.code;
  // Old details belong to the replaced code, so they are emptied even when the record is short and
  // adds none of its own. The capacity stays.
  if (m.buffer) m.text = "{}";
  if (r.size < 208) return true;
  const std::string file = boundedText(r.file, sizeof r.file);
  const std::string component = boundedText(r.component, sizeof r.component);
  bool lineWritten = false;
  if (!file.empty() && ensure(m, growth)) {
    const std::string fileMember = kestrelFuzz::stringMember("file", file);
    // Escaping can make a short path too long: 41 bytes of 0x01 become 246 characters and a
    // 255-byte member, one more than 258 bytes of capacity can take. The line is tried only after
    // the file was written.
    if (appendFits(m, fileMember)) {
      m.text = kestrelFuzz::appended(m.text, fileMember);
      const std::string lineMember = kestrelFuzz::numberMember("line", std::to_string(r.line));
      if (appendFits(m, lineMember)) {
        m.text = kestrelFuzz::appended(m.text, lineMember);
        lineWritten = true;
      }
    }
  }
  // When there is a component, it alone decides the result, so a file or line that didn't fit goes
  // unreported.
  if (!component.empty()) {
    if (!ensure(m, growth)) return false;
    const std::string member = kestrelFuzz::stringMember("component", component);
    if (!appendFits(m, member)) return false;
    m.text = kestrelFuzz::appended(m.text, member);
    return true;
  }
  // Without a component, success means that there was no file to write or that both file and line
  // were written.
  return file.empty() || lineWritten;
}

void compareDetails(const zyerr::Status& s, const DetailsModel& m, const std::string& step) {
  if (s.code != m.code) fail("details code after " + step);
  if ((s.json != nullptr) != m.buffer || s.capacity != (m.buffer ? m.capacity : 0)) {
    fail("details buffer after " + step + ": capacity " + std::to_string(s.capacity) + " vs " +
         std::to_string(m.capacity));
  }
  if (!m.buffer) return;
  if (std::string(s.json) != m.text) fail("details text after " + step + ": '" + s.json + "' vs '" + m.text + "'");
  for (uint32_t i = static_cast<uint32_t>(m.text.size()) + 1; i + 1 < s.capacity; ++i) {
    if (s.json[i] != 0) fail("details zero fill after " + step);
  }
  if (s.json[s.capacity - 1] != zyerr::kJsonEndMarker) fail("details end marker after " + step);
  if (zyerr::jsonFindEnd(s.json) != s.json + m.text.size() - 1) fail("details not well formed after " + step);
}

int32_t consumeCode(FuzzedDataProvider& in) {
  static const int32_t kCodes[] = {0, 1, -1, 52011, -52000, -52003, -52006, -388830, -388841, 20001,
                                   INT32_MIN, INT32_MAX};
  if (in.ConsumeBool()) return in.PickValueInArray(kCodes);
  return in.ConsumeIntegral<int32_t>();
}

// The text never contains a zero byte. The library gets it as a C string and the model as a
// std::string, so an embedded zero would make the two see different lengths.
std::string consumeText(FuzzedDataProvider& in, size_t longest) {
  // Lengths around the limits come up often: 9/10 for components, 100/101 for paths.
  if (in.ConsumeBool()) {
    const size_t length = in.ConsumeIntegralInRange<size_t>(0, longest);
    const char fill = static_cast<char>(in.ConsumeIntegralInRange<int>(1, 255));
    std::string text(length, fill);
    // The test on i comes first, so for an empty text length - 1 is not evaluated and can't wrap.
    for (size_t i = 0; i < length && in.remaining_bytes() > 0 && in.ConsumeBool(); ++i) {
      text[in.ConsumeIntegralInRange<size_t>(0, length - 1)] = static_cast<char>(in.ConsumeIntegralInRange<int>(1, 255));
    }
    return text;
  }
  std::string text = in.ConsumeRandomLengthString(longest);
  return text.substr(0, std::strlen(text.c_str()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::array<tStatus, 3> records;
  std::array<tStatus, 3> models;
  for (size_t i = 0; i < records.size(); ++i) {
    // About one record in four claims a random size. Its storage is still a whole tStatus, so only
    // the claim changes.
    if (in.ConsumeIntegralInRange<int>(0, 3) == 0) records[i].size = in.ConsumeIntegral<uint32_t>();
    // Copied after the size is chosen, so both sides start with the same claim.
    models[i] = records[i];
  }

  while (in.remaining_bytes() > 0) {
    // Both indexes may be equal, so a record is sometimes merged into itself.
    const size_t a = in.ConsumeIntegralInRange<size_t>(0, 2);
    const size_t b = in.ConsumeIntegralInRange<size_t>(0, 2);
    switch (in.ConsumeIntegralInRange<int>(0, 5)) {
      case 0: {
        const int32_t code = consumeCode(in);
        const std::string component = consumeText(in, 24);
        const std::string file = consumeText(in, 400);
        const uint32_t line = in.ConsumeIntegral<uint32_t>();
        const bool got = setStatus(records[a], code, component.c_str(), file.c_str(), line);
        if (got != modelSetStatus(models[a], code, component, file, line)) fail("setStatus result");
        compare(records[a], models[a], "setStatus of a " + std::to_string(file.size()) + "-character path");
        break;
      }
      case 1: {
        const bool got = mergeStatusRecord(records[a], records[b]);
        if (got != modelMerge(models[a], models[b])) fail("mergeStatusRecord result");
        compare(records[a], models[a], "mergeStatusRecord");
        break;
      }
      case 2: {
        // The list holds each mapped error, plus 6, 259 and 0xFFFFFFFF, which reach the default
        // case.
        static const uint32_t kErrors[] = {0, 997, 8, 1450, 50, 1, 31, 1117, 87, 2, 121, 1359, 5, 21, 1617, 38,
                                           122, 639, 183, 0xE0000204u, 258, 170, 6, 259, 0xFFFFFFFFu};
        const uint32_t error = in.ConsumeBool() ? in.PickValueInArray(kErrors) : in.ConsumeIntegral<uint32_t>();
        const std::string file = consumeText(in, 200);
        const uint32_t line = in.ConsumeIntegral<uint32_t>();
        setStatusFromWin32Error(error, records[a], file.c_str(), line);
        modelSetStatus(models[a], mapped(error), "kestrel", file, line);
        compare(records[a], models[a], "setStatusFromWin32Error(" + std::to_string(error) + ")");
        break;
      }
      case 3: {  // a record from elsewhere: any bytes in its fields, no terminators promised
        tStatus& r = records[a];
        // Near the end of the input fewer bytes may come back, so both copies use the real length
        // and the remaining bytes keep their old values.
        const std::string bytes = in.ConsumeBytesAsString(sizeof r.component + sizeof r.file);
        std::memcpy(r.component, bytes.data(), std::min(bytes.size(), sizeof r.component));
        if (bytes.size() > sizeof r.component) std::memcpy(r.file, bytes.data() + sizeof r.component, bytes.size() - sizeof r.component);
        // Zero words are made common so that context copying often stops early.
        for (auto& word : r.context) word = in.ConsumeBool() ? in.ConsumeIntegral<uint64_t>() : 0;
        r.line = in.ConsumeIntegral<uint32_t>();
        // No library call is made here, so the model is brought into line by hand. The code and
        // size fields are untouched on both sides.
        std::memcpy(models[a].component, r.component, sizeof r.component);
        std::memcpy(models[a].file, r.file, sizeof r.file);
        std::memcpy(models[a].context, r.context, sizeof r.context);
        models[a].line = r.line;
        break;
      }
      case 4: {
        const Growth growth = static_cast<Growth>(in.ConsumeIntegralInRange<int>(0, 2));
        zyerr::Status status;
        DetailsModel model;
        if (growth == Growth::exact) status.reallocate = exactReallocate;
        if (growth == Growth::failing) status.reallocate = failingReallocate;
        if (growth != Growth::failing && in.ConsumeBool()) {
          // The range lies on both sides of 258, so some buffers must grow before the first member
          // and others are used as they are.
          const uint32_t first = growth == Growth::exact ? in.ConsumeIntegralInRange<uint32_t>(4, 700) : 4;
          status.reallocate(status, first);
          model.buffer = true;
          model.capacity = status.capacity;
          model.text = "{}";
          if (in.ConsumeBool()) {
            const std::string value = consumeText(in, 40);
            const std::string member = kestrelFuzz::stringMember("x", value);
            // This append has no grower and may fail, as it must in a 4-byte buffer. The model
            // takes the member only if it was written.
            if (zyerr::jsonAppendString(zyerr::jsonFindEnd(status.json), "x", value.c_str()) != nullptr) {
              model.text = kestrelFuzz::appended(model.text, member);
            }
          }
        }
        // A code already held lets precedence refuse the record, in which case the existing text
        // must survive.
        if (in.ConsumeBool()) {
          status.code = consumeCode(in);
          model.code = status.code;
        }
        const bool got = addRecordDetails(status, records[a]);
        const bool expected = modelAddRecordDetails(model, records[a], growth);
        if (got != expected) fail(std::string("addRecordDetails returned ") + (got ? "true" : "false"));
        compareDetails(status, model, "addRecordDetails");
        compare(records[a], models[a], "addRecordDetails (the record is read only)");
        // Released through the callback chosen above, after the last comparison that reads the
        // text.
        status.reallocate(status, 0);
        break;
      }
      case 5: {
        const tStatus& r = records[a];
        bool thrown = false;
        try {
          throwIfFailed(r);
        } catch (zyerr::Exception& e) {
          thrown = true;
          // The expected details start from an empty model, so the exception must carry only what
          // this record supplies.
          DetailsModel model;
          modelAddRecordDetails(model, r, Growth::byDefault);
          compareDetails(e.status(), model, "throwIfFailed");
          // With no details buffer, as for a short record or one with empty file and component,
          // what() must be an empty string.
          if (std::string(e.what()) != (model.buffer ? model.text : "")) fail("what() of throwIfFailed");
        }
        // Zero and positive codes must pass without an exception.
        if (thrown != (r.code < 0)) fail("throwIfFailed threw for code " + std::to_string(r.code));
        break;
      }
    }
  }
  return 0;
}
