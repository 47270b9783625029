// Win32 error and CONFIGRET names as a test engineer types them after --error, and back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace simwin_tool {

// "ERROR_DEVICE_REMOVED", "CR_FAILURE", 1617 or 0x651. Empty when text is none of these.
std::optional<uint32_t> parseErrorCode(const std::string& text);
// The name of a known code ("ERROR_DEVICE_REMOVED"), else empty.
std::string errorName(uint32_t code);
// What a failure of function fails with unless --error says otherwise.
uint32_t defaultErrorFor(const std::string& function);
// The names parseErrorCode knows, for the help text.
std::string knownErrorNames();

}  // namespace simwin_tool
