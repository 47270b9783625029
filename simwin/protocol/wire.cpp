#include "simwin/protocol/wire.h"

#include <cstring>

namespace simwin {
namespace wire {

void Encoder::bytes(const void* data, std::size_t size) {
  u32(static_cast<uint32_t>(size));
  if (size > 0) out_.append(static_cast<const char*>(data), size);
}

bool Decoder::take(std::size_t size, const uint8_t*& at) {
  if (!ok_ || size > left_) {
    ok_ = false;
    return false;
  }
  at = p_;
  p_ += size;
  left_ -= size;
  return true;
}

namespace {
template <class T>
T little(const uint8_t* at) {
  uint64_t v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<uint64_t>(at[i]) << (8 * i);
  return static_cast<T>(v);
}
}  // namespace

template <class T>
bool Decoder::fixed(T& value) {
  const uint8_t* at = nullptr;
  if (!take(sizeof(T), at)) return false;
  value = little<T>(at);
  return true;
}

bool Decoder::u8(uint8_t& value) { return fixed(value); }
bool Decoder::u16(uint16_t& value) { return fixed(value); }
bool Decoder::u32(uint32_t& value) { return fixed(value); }
bool Decoder::u64(uint64_t& value) { return fixed(value); }
bool Decoder::i32(int32_t& value) {
  uint32_t v = 0;
  if (!u32(v)) return false;
  value = static_cast<int32_t>(v);
  return true;
}

bool Decoder::bytes(std::vector<uint8_t>& value, uint32_t max) {
  uint32_t size = 0;
  if (!u32(size)) return false;
  const uint8_t* at = nullptr;
  if (size > max || !take(size, at)) {
    ok_ = false;
    return false;
  }
  value.assign(at, at + size);
  return true;
}

bool Decoder::text(std::string& value, uint32_t max) {
  uint32_t size = 0;
  if (!u32(size)) return false;
  const uint8_t* at = nullptr;
  if (size > max || !take(size, at)) {
    ok_ = false;
    return false;
  }
  value.assign(reinterpret_cast<const char*>(at), size);
  return true;
}

bool Decoder::count(uint32_t& value, uint32_t max, std::size_t minElementSize) {
  if (!u32(value)) return false;
  if (value > max || (minElementSize > 0 && value > left_ / minElementSize)) {
    ok_ = false;
    return false;
  }
  return true;
}

std::string Encoder::takeFrame() {
  const uint32_t size = static_cast<uint32_t>(out_.size() - kHeaderSize);
  for (std::size_t i = 0; i < kHeaderSize; ++i) out_[i] = static_cast<char>((size >> (8 * i)) & 0xFF);
  return std::move(out_);
}

uint32_t frameLength(const void* header) {
  const auto* at = static_cast<const uint8_t*>(header);
  return little<uint32_t>(at);
}

std::string frame(const std::string& body) {
  std::string out;
  out.reserve(kHeaderSize + body.size());
  const uint32_t size = static_cast<uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((size >> (8 * i)) & 0xFF));
  out += body;
  return out;
}

bool FrameReader::checkHeader() {
  if (buffer_.size() - start_ < kHeaderSize) return true;
  uint32_t size = 0;
  for (int i = 0; i < 4; ++i) size |= static_cast<uint32_t>(static_cast<uint8_t>(buffer_[start_ + i])) << (8 * i);
  if (size == 0) {
    error_ = "empty frame";
  } else if (size > max_) {
    error_ = "frame of " + std::to_string(size) + " bytes is larger than the limit of " + std::to_string(max_);
  }
  return error_.empty();
}

bool FrameReader::feed(const void* data, std::size_t size) {
  if (failed()) return false;
  if (start_ > 0 && start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  } else if (start_ > (1u << 16) && start_ * 2 > buffer_.size()) {
    buffer_.erase(0, start_);  // drop what was read once it is most of the buffer
    start_ = 0;
  }
  buffer_.append(static_cast<const char*>(data), size);
  return checkHeader();
}

bool FrameReader::ready() const {
  const std::size_t held = buffer_.size() - start_;
  return !failed() && held >= kHeaderSize && held - kHeaderSize >= frameLength(buffer_.data() + start_);
}

bool FrameReader::next(std::string& body) {
  if (failed()) return false;
  const std::size_t held = buffer_.size() - start_;
  if (held < kHeaderSize) return false;
  if (!checkHeader()) return false;
  uint32_t size = 0;
  for (int i = 0; i < 4; ++i) size |= static_cast<uint32_t>(static_cast<uint8_t>(buffer_[start_ + i])) << (8 * i);
  if (held - kHeaderSize < size) return false;
  body.assign(buffer_, start_ + kHeaderSize, size);
  start_ += kHeaderSize + size;
  return true;
}

}  // namespace wire
}  // namespace simwin
