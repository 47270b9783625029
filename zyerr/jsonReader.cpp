/*
 * Checks a JSON text and finds the bracket at which the writer can append. jsonFindEnd walks the
 * text once as a state machine, and the read helpers each step over one token, returning null when
 * it does not match. BracketStack remembers which kind of bracket each level opened, which decides
 * whether an item needs a name and which bracket may close it. The scan relies on a terminating
 * zero, which no helper steps over.
 */
#include <cstdlib>
#include <cstring>

#include "zyerr/json.h"

namespace zyerr {

namespace {

bool isWhitespace(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

const char* skipWhitespace(const char* p) {
  while (isWhitespace(*p)) ++p;
  return p;
}

// Returns the position after the closing quote, or null.
const char* readString(const char* p) {
  if (*p != '"') return nullptr;
  ++p;
  for (;;) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20) return nullptr;  // control byte or the end of the text
    if (c == '"') return p + 1;
    if (c == '\\') {
      const char e = p[1];
      if (e == 'u') {
        for (int i = 2; i < 6; ++i) {
          // The check goes digit by digit, so a text that ends inside the escape is refused at its
          // terminator and nothing beyond is read.
          if (!isHex(p[i])) return nullptr;
        }
        p += 6;
        continue;
      }
      if (e != '"' && e != '/' && e != '\\' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't') {
        return nullptr;
      }
      p += 2;
      continue;
    }
    ++p;
  }
}

// Lenient on purpose: "-", "1." and "1e+" are numbers; an exponent mark needs a sign or digit.
const char* readNumber(const char* p) {
  if (*p != '-' && !isDigit(*p)) return nullptr;
  ++p;
  while (isDigit(*p)) ++p;
  if (*p == '.') {
    ++p;
    while (isDigit(*p)) ++p;
  }
  if (*p == 'e' || *p == 'E') {
    ++p;
    if (*p != '+' && *p != '-' && !isDigit(*p)) return nullptr;
    ++p;
    while (isDigit(*p)) ++p;
  }
  return p;
}

const char* readLiteral(const char* p) {
  static const char* const kLiterals[] = {"true", "false", "null"};
  for (const char* word : kLiterals) {
    const size_t length = std::strlen(word);
    // Only the prefix is compared: in "truex" the word is accepted here and the x is refused in
    // AfterValue.
    if (std::strncmp(p, word, length) == 0) return p + length;
  }
  return nullptr;
}

// Which brackets are open, one bit per level (set: object). Lives on the stack for ordinary
// depths and moves to the heap for deeper texts, so nesting never exhausts the call stack.
class BracketStack {
 public:
  BracketStack() = default;
  BracketStack(const BracketStack&) = delete;
  BracketStack& operator=(const BracketStack&) = delete;
  ~BracketStack() {
    if (words_ != inline_) std::free(words_);
  }
  bool push(bool object) {
    // The inline array holds 16 words of 64 levels, so the 1025th open bracket is the first to
    // need the heap, with 32 words.
    if (depth_ == wordCount_ * 64) {
      const size_t more = wordCount_ * 2;
      uint64_t* grown = static_cast<uint64_t*>(std::malloc(more * sizeof(uint64_t)));
      if (grown == nullptr) return false;
      std::memcpy(grown, words_, wordCount_ * sizeof(uint64_t));
      if (words_ != inline_) std::free(words_);
      words_ = grown;
      wordCount_ = more;
    }
    const uint64_t bit = uint64_t(1) << (depth_ % 64);
    // Both cases write the bit, because a popped level leaves its old value behind and malloc does
    // not clear new words.
    if (object) words_[depth_ / 64] |= bit; else words_[depth_ / 64] &= ~bit;
    ++depth_;
    return true;
  }
  void pop() { --depth_; }
  bool empty() const { return depth_ == 0; }
  // Valid only with a bracket open; at depth 0 the index would wrap.
  bool topIsObject() const { return (words_[(depth_ - 1) / 64] >> ((depth_ - 1) % 64)) & 1; }

 private:
  uint64_t inline_[16] = {};
  uint64_t* words_ = inline_;
  size_t wordCount_ = 16;
  size_t depth_ = 0;
};

}  // namespace

const char* jsonFindEnd(const char* text) {
  if (text == nullptr || (*text != '{' && *text != '[')) return nullptr;
  BracketStack open;
  const char* p = text;
  enum class State { AfterOpen, Item, Value, AfterValue } state = State::AfterOpen;
  if (!open.push(*p == '{')) return nullptr;
  ++p;
  for (;;) {
    switch (state) {
      case State::AfterOpen:
        p = skipWhitespace(p);
        // An empty object or array can close only here; after a comma the state is Item, so "[1,]"
        // is refused.
        if (*p == (open.topIsObject() ? '}' : ']')) goto close;
        state = State::Item;
        break;
      case State::Item:
        if (open.topIsObject()) {
          p = readString(p);
          if (p == nullptr) return nullptr;
          p = skipWhitespace(p);
          if (*p != ':') return nullptr;
          p = skipWhitespace(p + 1);
        }
        state = State::Value;
        break;
      case State::Value: {
        const char* next = readString(p);
        if (next == nullptr) next = readNumber(p);
        if (next == nullptr && (*p == '{' || *p == '[')) {
          if (!open.push(*p == '{')) return nullptr;
          ++p;
          state = State::AfterOpen;
          break;
        }
        if (next == nullptr) next = readLiteral(p);
        if (next == nullptr) return nullptr;
        p = next;
        state = State::AfterValue;
        break;
      }
      case State::AfterValue:
        p = skipWhitespace(p);
        if (*p == ',') {
          p = skipWhitespace(p + 1);
          state = State::Item;
          break;
        }
        if (*p == (open.topIsObject() ? '}' : ']')) goto close;
        return nullptr;
    }
    continue;
  close:
    open.pop();
    // The outermost bracket ends the check, so text after it is not examined.
    if (open.empty()) return p;
    ++p;
    // A closed inner container counts as a finished value of its parent.
    state = State::AfterValue;
  }
}

}  // namespace zyerr
