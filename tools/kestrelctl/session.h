// Scoped use of the library: a session that is closed and a device that is closed on every way
// out, and the calls kestrelctl makes, raising ApiError with the operation's name on failure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "address.h"

namespace kestrelctl {

class Session {
 public:
  Session();  // CabledPcie_OpenSession
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  uint32_t handle() const { return handle_; }
  // The session's device identifiers, ascending (the two-call count protocol).
  std::vector<uint16_t> devices() const;

 private:
  uint32_t handle_ = 0;
};

class OpenDevice {
 public:
  OpenDevice(const Session& session, const DeviceAddress& address);
  ~OpenDevice();
  OpenDevice(const OpenDevice&) = delete;
  OpenDevice& operator=(const OpenDevice&) = delete;

  uint16_t identifier() const { return identifier_; }
  const std::string& label() const { return label_; }

  // Each returns the library's status (0 on success) and fills value; no exception.
  int32_t tryReadU32(uint32_t attribute, uint32_t& value) const;
  // Text reads: ask for the size, then read with a buffer that large; repeats while the value
  // grows between the calls, so the whole value comes back.
  int32_t tryReadText(uint32_t attribute, std::string& value) const;

  void writeU32(uint32_t attribute, uint32_t value, const std::string& operation) const;
  void writeText(uint32_t attribute, const std::string& value, const std::string& operation) const;
  void loadFirmware(uint32_t value1, uint32_t value2, const std::vector<uint8_t>& image) const;
  void applyFirmware(uint32_t value) const;

 private:
  uint32_t session_;
  uint16_t identifier_ = 0;
  std::string label_;
};

}  // namespace kestrelctl
