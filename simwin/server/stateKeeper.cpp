#include "simwin/server/stateKeeper.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "simwin/machine/model.h"
#include "simwin/server/atomicFile.h"
#include "simwin/server/taskThread.h"

namespace simwin {
namespace server {
namespace {

std::string octal(unsigned mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", mode & 07777);
  return text;
}

const char kImageSuffix[] = ".image-";

// The description member of a machine description's text ("" when it has none).
std::string descriptionOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::ostringstream text;
  text << in.rdbuf();
  const nlohmann::json j = nlohmann::json::parse(text.str(), nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("description") || !j["description"].is_string()) return "";
  return j["description"].get<std::string>();
}

}  // namespace

void StateKeeper::checkPlace(const std::string& path) {
  const std::string folder = folderOf(path);
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0) {
    throw std::runtime_error("the state file's folder '" + folder + "': " + std::strerror(errno));
  }
  if (st.st_uid != ::geteuid() && (st.st_mode & 022) != 0) {
    throw std::runtime_error("the state file's folder '" + folder + "' can be written by other users (mode " +
                             octal(st.st_mode) + ") and is not yours: another user could put a machine there for "
                             "the server to load; keep the state in a folder of your own");
  }
  if (::lstat(path.c_str(), &st) != 0) return;  // made by the first write
  if (S_ISLNK(st.st_mode)) throw std::runtime_error("the state file '" + path + "' is a symbolic link; not using it");
  if (!S_ISREG(st.st_mode)) throw std::runtime_error("the state file '" + path + "' is not a regular file");
  if (st.st_uid != ::geteuid()) {
    throw std::runtime_error("the state file '" + path + "' belongs to user " + std::to_string(st.st_uid) +
                             ", not to user " + std::to_string(::geteuid()) + "; not using it");
  }
}

std::string StateKeeper::fingerprint(const MachineSpec& machine) {
  // FNV-1a over the description as simwin writes it, so a description's layout does not count.
  const std::string text = formatMachineJson(machine);
  uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  return hex;
}

std::string StateKeeper::originLine(const std::string& began, const std::string& fingerprint) {
  return "kept by simwin serve --state; it began as " + began + " (machine " + fingerprint + ")";
}

std::string StateKeeper::recordedOrigin(const std::string& path) { return descriptionOf(path); }

std::string StateKeeper::recordedFingerprint(const std::string& path) {
  static const std::regex pattern(R"(\(machine ([0-9a-f]{16})\)$)");
  const std::string description = descriptionOf(path);
  std::smatch match;
  return std::regex_search(description, match, pattern) ? match[1].str() : "";
}

StateKeeper::StateKeeper(std::string path, std::string origin, std::function<void(const std::string&)> say)
    : path_(std::move(path)), origin_(std::move(origin)), say_(std::move(say)) {
  // Made now, so that no later change can find the server without a way to keep it.
  thread_ = std::thread([this] {
    keepStopSignalsOff();
    run();
  });
}

StateKeeper::~StateKeeper() { stop(); }

void StateKeeper::adopt(const MachineSpec& described) {
  std::set<std::string> kept;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    std::size_t index = 0;
    for (const NodeSpec& node : described.nodes) {
      if (node.kind != NodeKind::kestrel) continue;
      if (images_.size() <= index) images_.resize(index + 1);
      Image& image = images_[index++];
      if (!node.stagedFirmware) continue;
      image.staged = true;
      image.version = node.stagedFirmware->version;
      image.checksum = node.stagedFirmware->checksum;
      image.generation = ++generation_;
      image.file = node.stagedFirmware->imageFile;
      if (image.file.empty()) {
        image.bytes = std::make_shared<std::vector<uint8_t>>(node.stagedFirmware->image);
      } else {
        kept.insert(image.file);
      }
    }
  }
  // Images of an earlier state that no state refers to (a server killed between writing an image
  // and the state that names it) go with the next write.
  const std::string prefix = fileNameOf(path_) + kImageSuffix;
  if (DIR* folder = ::opendir(folderOf(path_).c_str())) {
    while (const dirent* entry = ::readdir(folder)) {
      const std::string name = entry->d_name;
      if (name.compare(0, prefix.size(), prefix) == 0 && name.find(".new-") == std::string::npos && !kept.count(name)) {
        std::lock_guard<std::mutex> guard(mutex_);
        obsolete_.push_back(name);
      }
    }
    ::closedir(folder);
  }
}

void StateKeeper::staged(std::size_t device, uint32_t version, uint32_t checksum,
                         std::shared_ptr<std::vector<uint8_t>> bytes) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (images_.size() <= device) images_.resize(device + 1);
  Image& image = images_[device];
  if (!image.file.empty()) obsolete_.push_back(image.file);
  image = Image();
  image.staged = bytes != nullptr;
  image.version = version;
  image.checksum = checksum;
  image.bytes = std::move(bytes);
  image.generation = ++generation_;
}

std::string StateKeeper::write() {
  std::lock_guard<std::mutex> one(writeMutex_);
  auto fail = [this](const std::string& why) {
    std::lock_guard<std::mutex> guard(mutex_);
    problem_ = why;
    return why;
  };
  // The images loaded since the last write, each into a file of its own, once.
  struct Todo {
    std::size_t index;
    uint64_t generation;
    std::shared_ptr<std::vector<uint8_t>> bytes;
  };
  std::vector<Todo> todo;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    for (std::size_t i = 0; i < images_.size(); ++i) {
      if (images_[i].staged && images_[i].file.empty() && images_[i].bytes) {
        todo.push_back({i, images_[i].generation, images_[i].bytes});
      }
    }
  }
  for (const Todo& t : todo) {
    std::string name;
    try {
      name = writeNewFileBeside(path_, kImageSuffix, t.bytes->data(), t.bytes->size());
    } catch (const std::exception& e) {
      return fail(e.what());
    }
    std::lock_guard<std::mutex> guard(mutex_);
    Image& image = images_[t.index];
    if (image.generation == t.generation) {
      image.file = name;
      image.bytes.reset();
    } else {
      obsolete_.push_back(name);  // another load came meanwhile
    }
  }
  // The description: each staged image named by its file, as this keeper last saw it staged.
  MachineSpec described = detail::describeMachine(false);
  std::vector<std::string> obsolete;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    std::size_t index = 0;
    for (NodeSpec& node : described.nodes) {
      if (node.kind != NodeKind::kestrel) continue;
      const Image* image = index < images_.size() ? &images_[index] : nullptr;
      ++index;
      if (!node.stagedFirmware) continue;
      if (image == nullptr || !image->staged || image->file.empty()) {
        node.stagedFirmware.reset();  // a load still on its way: the next write has it
        continue;
      }
      node.stagedFirmware->version = image->version;
      node.stagedFirmware->checksum = image->checksum;
      node.stagedFirmware->imageFile = image->file;
    }
    obsolete = obsolete_;
  }
  std::string text;
  try {
    text = formatMachineJson(described);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  const std::string description = "  \"description\": " + nlohmann::json(origin_).dump() + ",\n";
  text.insert(text.compare(0, 2, "{\n") == 0 ? 2 : 1, description);
  try {
    writeFileAtomically(path_, text.data(), text.size());
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  for (const std::string& name : obsolete) ::unlink((folderOf(path_) + "/" + name).c_str());
  std::lock_guard<std::mutex> guard(mutex_);
  obsolete_.erase(obsolete_.begin(), obsolete_.begin() + static_cast<std::ptrdiff_t>(obsolete.size()));
  problem_.clear();
  return "";
}

std::string StateKeeper::writeNow() { return write(); }

void StateKeeper::keep(std::function<void(const std::string&)> then) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    waiting_.push_back(std::move(then));
  }
  wake_.notify_one();
}

void StateKeeper::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
    if (waiting_.empty()) return;  // stopping, nothing asked for
    std::vector<std::function<void(const std::string&)>> now;
    now.swap(waiting_);
    lock.unlock();
    const std::string problem = write();
    if (!problem.empty()) say_("cannot write the state file: " + problem);
    for (auto& then : now) {
      if (then) then(problem);
    }
    now.clear();
    lock.lock();
  }
}

std::string StateKeeper::problem() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return problem_;
}

void StateKeeper::stop() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

}  // namespace server
}  // namespace simwin
