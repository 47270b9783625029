/*
 * Makes text printable and fits it into columns. escapeText decodes UTF-8 step by step and
 * replaces control characters and ill-formed bytes with visible escapes; the width functions count
 * characters by their lead bytes and expect well-formed text.
 */
#include "text.h"

#include <cstdint>
#include <cstdio>

namespace kestrelctl {
namespace {

// Length of the well-formed UTF-8 sequence at text[at] and its code point; 0 when ill-formed.
std::size_t decode(const std::string& text, std::size_t at, uint32_t& codePoint) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(at);
  std::size_t length;
  uint32_t minimum;
  if (lead < 0x80) {
    codePoint = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, minimum = 0x80, codePoint = lead & 0x1Fu;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, minimum = 0x800, codePoint = lead & 0x0Fu;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, minimum = 0x10000, codePoint = lead & 0x07u;
  } else {
    return 0;
  }
  // Checked before the continuation bytes are read, so a sequence cut off at the end is
  // ill-formed.
  if (at + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    codePoint = (codePoint << 6) | (byte(at + i) & 0x3Fu);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  if (codePoint < minimum || (codePoint >= 0xD800 && codePoint <= 0xDFFF) || codePoint > 0x10FFFF) return 0;
  return length;
}

std::string hexEscape(const char* format, unsigned value) {
  // Large enough for the longest escape used, six characters and the NUL.
  char text[8];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

}  // namespace

std::string escapeText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    uint32_t codePoint = 0;
    std::size_t length = decode(text, at, codePoint);
    if (length == 0) {
      out += hexEscape("\\x%02x", static_cast<unsigned char>(text[at]));
      // Skips one byte, so a valid character right after a bad byte is still recognised.
      ++at;
      continue;
    }
    if (codePoint < 0x20 || codePoint == 0x7F) {
      out += hexEscape("\\x%02x", codePoint);
    } else if (codePoint >= 0x80 && codePoint <= 0x9F) {
      out += hexEscape("\\u%04x", codePoint);
    } else if (codePoint == '\\') {
      // Doubled so that a backslash in the text cannot be mistaken for an escape made here.
      out += "\\\\";
    } else {
      out.append(text, at, length);
    }
    at += length;
  }
  return out;
}

std::size_t displayWidth(const std::string& text) {
  std::size_t width = 0;
  for (unsigned char c : text) {
    // Continuation bytes are not counted, so a two-byte letter is one column.
    if ((c & 0xC0) != 0x80) ++width;
  }
  return width;
}

std::string fitWidth(const std::string& text, std::size_t width) {
  if (displayWidth(text) <= width) return text;
  if (width == 0) return {};
  std::string out;
  std::size_t columns = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    unsigned char c = static_cast<unsigned char>(text[at]);
    // Stops where the last allowed character would begin, leaving its column for the ellipsis:
    // "firmware" at width 5 becomes "firm" plus the ellipsis.
    if ((c & 0xC0) != 0x80 && ++columns == width) break;
    out += text[at];
  }
  return out + "\u2026";
}

std::string padRight(const std::string& text, std::size_t width) {
  std::size_t used = displayWidth(text);
  return used >= width ? text : text + std::string(width - used, ' ');
}

}  // namespace kestrelctl
