// The machine kept in a state file (serve --state FILE): a machine description written after
// every change that a save shows, before the change is answered. A staged firmware image is kept
// apart, in a file of its own beside FILE (FILE.image- and six characters), written once when it
// is loaded, so a change rewrites only the small description. The writes run on a thread of
// their own; the changes that come while one is under way are kept by the next, together.
//
// The description says which machine it began as (a fingerprint of the description serve was
// given), so a server given another description later refuses it instead of ignoring either.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "simwin/machine.h"

namespace simwin {
namespace server {

class StateKeeper {
 public:
  // The state's place: the folder must be the user's own or one nobody else may write, and the
  // file, when it exists, a regular file of the user's. Throws std::runtime_error saying which.
  static void checkPlace(const std::string& path);
  // The fingerprint of a description and the line that names it in the state file.
  static std::string fingerprint(const MachineSpec& machine);
  static std::string originLine(const std::string& began, const std::string& fingerprint);
  // The fingerprint the state file at path records, "" when it records none.
  static std::string recordedFingerprint(const std::string& path);
  // What the state file at path says it began as (its description), "" when it says nothing.
  static std::string recordedOrigin(const std::string& path);

  StateKeeper(std::string path, std::string origin, std::function<void(const std::string&)> say);
  ~StateKeeper();
  StateKeeper(const StateKeeper&) = delete;
  StateKeeper& operator=(const StateKeeper&) = delete;

  // The machine starts as described: its images in files already (imageFile), or still
  // to be written (their bytes). Before the first write.
  void adopt(const MachineSpec& described);
  // Writes the state now, on the calling thread; the problem, or "".
  std::string writeNow();
  // The machine changed: then(problem) runs (on the keeper's thread) once a write that began
  // after this call is done; problem is "" when it succeeded.
  void keep(std::function<void(const std::string& problem)> then);
  // The device of index (interface order) has this image staged now; image null: nothing.
  void staged(std::size_t device, uint32_t version, uint32_t checksum, std::shared_ptr<std::vector<uint8_t>> image);
  std::string problem() const;
  // Carries out the writes asked for, then ends the thread.
  void stop();

 private:
  struct Image {
    bool staged = false;
    uint32_t version = 0, checksum = 0;
    std::string file;                              // written: its name beside the state file
    std::shared_ptr<std::vector<uint8_t>> bytes;   // still to be written
    uint64_t generation = 0;
  };
  std::string write();
  void run();

  const std::string path_;
  const std::string origin_;
  std::function<void(const std::string&)> say_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Image> images_;
  std::vector<std::string> obsolete_;  // image files no state refers to once the next write is done
  uint64_t generation_ = 0;
  std::vector<std::function<void(const std::string&)>> waiting_;
  bool stopping_ = false;
  std::string problem_;
  std::mutex writeMutex_;  // one write at a time
  std::thread thread_;
};

}  // namespace server
}  // namespace simwin
