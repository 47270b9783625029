#include "firmware_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include "errors.h"

namespace kestrelctl {
namespace {

namespace fs = std::filesystem;

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

std::vector<uint8_t> readFirmwareFile(const std::string& path) {
  const std::string what = "firmware image '" + path + "'";
  std::error_code error;
  fs::file_status status = fs::status(path, error);
  if (!fs::exists(status)) throw UsageError(what + ": No such file or directory");
  if (error) throw UsageError(what + ": " + error.message());
  if (!fs::is_regular_file(status)) throw UsageError(what + ": not a regular file");
  uint64_t size = fs::file_size(path, error);
  if (error) throw UsageError(what + ": " + error.message());
  if (size == 0) throw UsageError(what + ": the file is empty");
  if (size >= firmwareSizeLimit) {
    throw UsageError(what + ": " + std::to_string(size) + " bytes; images must be smaller than 4 GiB");
  }
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) throw UsageError(what + ": cannot open: " + std::strerror(errno));
  std::vector<uint8_t> image(static_cast<std::size_t>(size));
  std::size_t got = std::fread(image.data(), 1, image.size(), file.get());
  if (got != image.size() || std::ferror(file.get())) {
    throw UsageError(what + ": read " + std::to_string(got) + " of " + std::to_string(size) + " bytes");
  }
  return image;
}

}  // namespace kestrelctl
