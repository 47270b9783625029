// The machine server's wire format: length-prefixed frames over a stream socket, each holding one
// message (a type byte and its fields, little-endian). Both ends check every size before they
// trust it: a frame longer than kMaxFrameSize, a field running past its frame or bytes left over
// after the last field make the stream malformed, and the peer that sent it is dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace simwin {
namespace wire {

// Largest frame body. The largest message carries one I/O buffer (at most kMaxBufferSize) and a
// few fields; machine snapshots are sent in pieces of at most kMaxBufferSize as well.
constexpr uint32_t kMaxBufferSize = 16u * 1024u * 1024u;
constexpr uint32_t kMaxFrameSize = kMaxBufferSize + 64u * 1024u;
constexpr std::size_t kHeaderSize = 4;

// Appends fields to a frame body.
class Encoder {
 public:
  void u8(uint8_t value) { out_.push_back(static_cast<char>(value)); }
  void u16(uint16_t value) { little(value, 2); }
  void u32(uint32_t value) { little(value, 4); }
  void u64(uint64_t value) { little(value, 8); }
  void i32(int32_t value) { u32(static_cast<uint32_t>(value)); }
  void bytes(const void* data, std::size_t size);  // u32 length, then the bytes
  void text(const std::string& value) { bytes(value.data(), value.size()); }
  const std::string& body() const { return out_; }
  std::string take() { return std::move(out_); }
  // A frame: room for the header first, filled in by takeFrame() once the body is complete.
  void beginFrame() { out_.assign(kHeaderSize, '\0'); }
  std::string takeFrame();

 private:
  void little(uint64_t value, int size) {
    for (int i = 0; i < size; ++i) out_.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  }
  std::string out_;
};

// Reads fields from a frame body. After the first failure every read fails and ok() is false.
class Decoder {
 public:
  Decoder(const void* data, std::size_t size) : p_(static_cast<const uint8_t*>(data)), left_(size) {}
  bool u8(uint8_t& value);
  bool u16(uint16_t& value);
  bool u32(uint32_t& value);
  bool u64(uint64_t& value);
  bool i32(int32_t& value);
  // A u32 length no larger than max (and than what is left), then that many bytes.
  bool bytes(std::vector<uint8_t>& value, uint32_t max = kMaxBufferSize);
  bool text(std::string& value, uint32_t max = kMaxBufferSize);
  // A u32 element count no larger than max, each element at least minElementSize bytes, so a
  // count never promises more elements than the rest of the frame can hold.
  bool count(uint32_t& value, uint32_t max, std::size_t minElementSize);
  bool ok() const { return ok_; }
  bool atEnd() const { return ok_ && left_ == 0; }
  void fail() { ok_ = false; }

 private:
  bool take(std::size_t size, const uint8_t*& at);
  template <class T>
  bool fixed(T& value);
  const uint8_t* p_;
  std::size_t left_;
  bool ok_ = true;
};

// The frame around a body: its length, then the body.
std::string frame(const std::string& body);
// The length a frame header announces (kHeaderSize bytes at header).
uint32_t frameLength(const void* header);

// Cuts a byte stream into frame bodies. Bytes come in as they arrive (any split). Every header is
// checked as soon as it is complete, so a reader that takes the frames out after each feed holds
// at most one frame and the piece just fed.
class FrameReader {
 public:
  explicit FrameReader(uint32_t maxFrameSize = kMaxFrameSize) : max_(maxFrameSize) {}
  // False once the stream is malformed (error() says why); nothing more is taken then.
  bool feed(const void* data, std::size_t size);
  // The next complete frame's body, if there is one.
  bool next(std::string& body);
  // Bytes of an unfinished frame are held: at the end of the stream that frame was truncated.
  bool partial() const { return buffer_.size() > start_; }
  // A whole frame is held: next() gives it without more bytes.
  bool ready() const;
  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  bool checkHeader();
  uint32_t max_;
  std::string buffer_;
  std::size_t start_ = 0;  // where the unread part of buffer_ begins
  std::string error_;
};

}  // namespace wire
}  // namespace simwin
