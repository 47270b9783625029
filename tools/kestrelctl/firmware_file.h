// Reading a firmware image file whole, with a message that names the file and the real reason
// for each way it can be unusable.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestrelctl {

// Images of this size or more cannot be sent: the driver's size field is 32 bits.
constexpr uint64_t firmwareSizeLimit = uint64_t{1} << 32;

// Throws InputError for a missing, unreadable, non-regular, empty or too large file.
std::vector<uint8_t> readFirmwareFile(const std::string& path);

}  // namespace kestrelctl
