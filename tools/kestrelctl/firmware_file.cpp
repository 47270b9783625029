/*
 * Reads a whole regular file into memory, or throws InputError with the path and a reason. The
 * path is examined, then opened, then the open file is examined again, and the size from that
 * second look decides how much is allocated and read. Two sets of small helpers give the Windows
 * and the POSIX calls the same shape, so the reading code is written once.
 */
#include "firmware_file.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "errors.h"

namespace kestrelctl {
namespace {

// unique_ptr calls this for a non-null pointer only, so a failed fopen closes nothing, and a throw
// after the open still closes the file.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

#if defined(_WIN32)
using FileStatus = struct _stat64;
int statusOf(const std::string& path, FileStatus& status) { return _stat64(path.c_str(), &status); }
int statusOf(std::FILE* file, FileStatus& status) { return _fstat64(_fileno(file), &status); }
bool isDirectory(const FileStatus& status) { return (status.st_mode & _S_IFMT) == _S_IFDIR; }
bool isRegular(const FileStatus& status) { return (status.st_mode & _S_IFMT) == _S_IFREG; }
#else
using FileStatus = struct stat;
int statusOf(const std::string& path, FileStatus& status) { return stat(path.c_str(), &status); }
int statusOf(std::FILE* file, FileStatus& status) { return fstat(fileno(file), &status); }
bool isDirectory(const FileStatus& status) { return S_ISDIR(status.st_mode); }
bool isRegular(const FileStatus& status) { return S_ISREG(status.st_mode); }
#endif

}  // namespace

std::vector<uint8_t> readFirmwareFile(const std::string& path) {
  const std::string what = "firmware image '" + path + "'";
  // The system's own reason each time (missing, permission, symlink loop, ...). The type is
  // looked at before opening, since opening a FIFO would wait for a writer, and again after.
  auto check = [&](int result, const FileStatus& status) {
    if (result != 0) throw InputError(what + ": " + std::strerror(errno));
    if (isDirectory(status)) throw InputError(what + ": is a directory, not a file");
    if (!isRegular(status)) throw InputError(what + ": not a regular file");
  };
  FileStatus status;
  check(statusOf(path, status), status);
  // Cleared so that an fopen that fails without setting errno is reported as ENOENT, not with a
  // reason left from an earlier call.
  errno = 0;
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) throw InputError(what + ": " + std::strerror(errno ? errno : ENOENT));
  check(statusOf(file.get(), status), status);
  uint64_t size = static_cast<uint64_t>(status.st_size);
  if (size == 0) throw InputError(what + ": the file is empty");
  // The limit is the first size refused: 4294967295 bytes pass, 4294967296 do not.
  if (size >= firmwareSizeLimit) {
    throw InputError(what + ": " + std::to_string(size) + " bytes; images must be smaller than 4 GiB");
  }
  std::vector<uint8_t> image(static_cast<std::size_t>(size));
  std::size_t got = std::fread(image.data(), 1, image.size(), file.get());
  // A file that shrank after its size was taken comes back short; the partial image is dropped,
  // not returned.
  if (got != image.size() || std::ferror(file.get())) {
    throw InputError(what + ": read " + std::to_string(got) + " of " + std::to_string(size) + " bytes" +
                     (errno ? std::string(": ") + std::strerror(errno) : std::string()));
  }
  return image;
}

}  // namespace kestrelctl
