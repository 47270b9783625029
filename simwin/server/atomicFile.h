// Files written whole or not at all: the text goes to a new file beside the target (NAME.new-
// and six characters, mode 0600), is flushed to the disk and renamed over the target, so a crash
// at any moment leaves the old file or the new one, and writes to one path at once do not mix.
#pragma once

#include <cstddef>
#include <string>

namespace simwin {
namespace server {

// Throws std::runtime_error ("cannot write PATH: ...") when it cannot. The target, when it exists,
// must be a regular file that no process holds locked (a machine server's lock file is never
// replaced: a second server would then lock a file of its own).
void writeFileAtomically(const std::string& path, const void* data, std::size_t size);
// A file of its own beside path, named path's file name + suffix + six characters; returns its
// name (without the folder). Throws std::runtime_error.
std::string writeNewFileBeside(const std::string& path, const std::string& suffix, const void* data, std::size_t size);
std::string folderOf(const std::string& path);
std::string fileNameOf(const std::string& path);

}  // namespace server
}  // namespace simwin
