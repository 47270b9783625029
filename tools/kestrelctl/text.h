// Texts for a terminal: what a device or its driver sends is shown with its control characters
// escaped, so that no device can send escape sequences to the user's terminal.
#pragma once

#include <cstddef>
#include <string>

namespace kestrelctl {

// C0 controls, DEL and C1 controls become \xNN (C1 as \u0080..\u009f), bytes that are not UTF-8
// become \xNN, and a backslash becomes \\; everything else is kept.
std::string escapeText(const std::string& text);

// Columns the text takes on a terminal: one per UTF-8 character (escaped texts only).
std::size_t displayWidth(const std::string& text);

// At most `width` columns: cut with "…" at the end when longer.
std::string fitWidth(const std::string& text, std::size_t width);

// The text followed by spaces up to `width` columns.
std::string padRight(const std::string& text, std::size_t width);

}  // namespace kestrelctl
