// jsonFindEnd over arbitrary bytes: it never reads past the terminator, never changes the text,
// and a position it returns is the top-level closing bracket, judged on that prefix alone.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "zyerr/json.h"

namespace {

[[noreturn]] void fail(const char* what) {
  __builtin_printf("json_reader: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Exactly the bytes and a terminator: ASan catches any read beyond it.
  char* text = static_cast<char*>(std::malloc(size + 1));
  std::memcpy(text, data, size);
  text[size] = 0;
  const size_t length = std::strlen(text);

  const char* end = zyerr::jsonFindEnd(static_cast<const char*>(text));
  if (std::memcmp(text, data, size) != 0) fail("the reader changed the text");
  if (end != nullptr) {
    if (end < text || end >= text + length) fail("position outside the text");
    if (*end != (text[0] == '{' ? '}' : ']')) fail("position is not the matching closing bracket");
    // What follows the bracket is not examined: cut there, the answer is the same; cut before
    // the bracket, the text ends inside the object and is refused.
    const size_t offset = static_cast<size_t>(end - text);
    const char bracket = *end;
    const char saved = text[offset + 1];
    text[offset + 1] = 0;
    if (zyerr::jsonFindEnd(static_cast<const char*>(text)) != end) fail("answer depends on the bytes after the end");
    text[offset] = 0;
    if (zyerr::jsonFindEnd(static_cast<const char*>(text)) != nullptr) fail("an unclosed text was accepted");
    text[offset] = bracket;
    text[offset + 1] = saved;
  }
  // Leading whitespace is never accepted.
  if (length > 0 && (text[0] == '{' || text[0] == '[')) {
    std::vector<char> spaced(length + 2);
    spaced[0] = ' ';
    std::memcpy(spaced.data() + 1, text, length + 1);
    if (zyerr::jsonFindEnd(static_cast<const char*>(spaced.data())) != nullptr) fail("leading whitespace accepted");
  }
  std::free(text);
  return 0;
}
