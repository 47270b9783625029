// Where the default catalogue comes from: beside the executable (installed or copied there by
// the build), else the copy compiled in, so that the tool works from anywhere.
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "catalogue.h"

namespace kestrelctl {
namespace {

namespace fs = std::filesystem;

fs::path executablePath(const char* argv0) {
  std::error_code error;
#if defined(_WIN32)
  // The C runtime's full path of the program (msvcrt has no _get_pgmptr).
  const char* path = _pgmptr;
  if (path && *path) return fs::path(path);
#else
  fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (!error) return self;
#endif
  if (argv0 && *argv0) return fs::absolute(fs::path(argv0), error);
  return {};
}

}  // namespace

Catalogue Catalogue::locate(const std::string& explicitPath, const char* argv0) {
  if (!explicitPath.empty()) return load(explicitPath);
  fs::path exe = executablePath(argv0);
  if (!exe.empty()) {
    fs::path beside = exe.parent_path() / defaultCatalogueFile;
    std::error_code error;
    if (fs::is_regular_file(beside, error)) return load(beside.string());
  }
  return parse(embeddedCatalogue, "(built in)");
}

}  // namespace kestrelctl
