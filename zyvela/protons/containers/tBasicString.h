// Growable narrow text of the platform layer. Never throws: a failed growth sets
// allocationFailed and leaves the text as it was.
#pragma once

#include <cstdint>

namespace nKestrel_19_5 {
namespace nZYVELA000 {

// Source file recorded with -52000 when a text cannot grow.
extern const char* const kBasicStringSourceFile;

class tBasicString {
 public:
  tBasicString() = default;
  ~tBasicString();
  tBasicString(const tBasicString&) = delete;
  tBasicString& operator=(const tBasicString&) = delete;

  // Grows to exactly the new length plus the NUL when the capacity is exceeded.
  void append(const char* text);
  void append(const char* text, uint64_t count);
  // A longer text gets storage of exactly its length plus the NUL; an empty one empties in place.
  void assign(const char* text);
  void assign(const char* text, uint64_t count);
  // Empties in place (storage kept) and forgets an earlier failure.
  void clear();

  const char* getText() const { return text_ != nullptr ? text_ : ""; }
  uint64_t getLength() const { return length_; }
  uint64_t getCapacity() const { return capacity_; }
  bool isEmpty() const { return length_ == 0; }

  bool allocationFailed = false;

 private:
  bool replaceStorage(uint64_t newCapacity, uint64_t keep, const char* extra, uint64_t extraCount);

  char* text_ = nullptr;
  uint64_t capacity_ = 0;  // characters, the NUL not counted
  uint64_t length_ = 0;
};

}  // namespace nZYVELA000
}  // namespace nKestrel_19_5
