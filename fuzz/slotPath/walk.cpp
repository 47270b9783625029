#include "fuzz/slotPath/walk.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzzSupport.h"
#include "fuzz/slotPath/tree.h"
#include "fuzz/support/win32Errors.h"
#include "fuzz/support/win32Tap.h"
#include "simwin/machine.h"
#include "zyvela/protons/containers/containerStorage.h"
#include "zyvela/protons/enumeration/windows/tDeviceInterfaceIterator.h"
#include "zyvela/status/tStatus.h"

namespace kestrelFuzz {
namespace slotPath {

namespace {

using namespace win32Error;
using nKestrel_19_5::nZYVELA000::failContainerAllocations;
using nKestrel_19_5::nZYVELA000::tDeviceInterfaceIterator;
using nKestrel_19_5::nZYVELA000::tStatus;

constexpr const char* kTarget = "slot_path";
const GUID kKestrelClass = {0x18fa3e16, 0xaa1a, 0x43df, {0xbe, 0xf5, 0xc5, 0xc9, 0x19, 0x8f, 0xc2, 0x05}};
constexpr uint32_t kEnumeratorName = 22, kAddress = 28;  // SPDRP_
constexpr int32_t kNotFound = -52006, kNoMemory = -52000, kTooSmall = -52019;

simwin::OpenCounts gBaseline;

[[noreturn]] void fail(const std::string& what) { kestrelFuzz::fail(kTarget, what); }

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Counted as a root bridge: the first 12 characters, in any case, name one of the two kinds.
bool looksLikeRootBridge(const std::string& id) {
  const std::string head = upper(id.substr(0, 12));
  return head == "ACPI\\PNP0A03" || head == "ACPI\\PNP0A08";
}

std::string hex2(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%02X", value & 0xFF);
  return text;
}

// The platform layer's two containers as far as the slot path uses them: the allocations they
// make, and which of them the armed failures take.
struct Allocations {
  uint32_t skip = 0, count = 0;
  bool take() {  // true: this allocation fails
    if (count == 0) return false;
    if (skip > 0) {
      --skip;
      return false;
    }
    --count;
    return true;
  }
};

// The model: what one read of a property answers, and the calls it makes on the way.
class Model {
 public:
  Model(const Tree& tree, std::vector<TappedCall> calls, const Schedule& schedule, Allocations allocations,
        uint64_t& cacheCapacity, std::string& cache)
      : tree_(tree), calls_(std::move(calls)), schedule_(schedule), allocations_(allocations), capacity_(cacheCapacity),
        cache_(cache) {}

  // The code of a "pciSlotPath" read of `node` (the walk's current device); the text on success.
  int32_t slotPath(int node, std::string& text) {
    const bool filled = deviceRecord();
    if (failure_ != 0) return failure_;
    if (!cache_.empty()) {
      text = cache_;
      return 0;
    }
    if (allocations_.take()) return kNoMemory;  // the scratch space
    std::string built;
    const int32_t code = build(filled ? node : kNoNode, false, built);
    if (code != 0) {
      cache_.clear();
      return code;
    }
    cache_ = built;
    text = cache_;
    return 0;
  }

  // Any other property name: a registry value below "BusProperties", which no device has.
  int32_t registryValue(const std::string& name) {
    const bool filled = deviceRecord();
    if (failure_ != 0) return failure_;
    const Step key = step(Win32::SetupDiOpenDevRegKey, 0);
    if (!filled) {
      expectResult(key, false);
      return -52005;
    }
    expectResult(key, true);
    const Step store = step(Win32::RegOpenKeyExA, 0);
    expectResult(store, true);
    const Step value = step(Win32::RegQueryValueExA, 0);
    if (value.call->text != name) fail("the property read as \"" + value.call->text + "\", not \"" + name + "\"");
    expectResult(value, false);
    step(Win32::RegCloseKey, 0);
    step(Win32::RegCloseKey, 0);
    return kNotFound;
  }

  void finish() const {
    if (consumed_ != calls_.size()) fail("the read made more calls than expected" + describe());
  }
  std::string describe() const {
    std::string out;
    for (std::size_t i = 0; i < calls_.size(); ++i) {
      out += std::string("\n  ") + (i == consumed_ ? "> " : "  ") + nameOf(calls_[i].fn) + "(" + std::to_string(calls_[i].detail) + ")" +
             (calls_[i].injected ? " failed (injected)" : calls_[i].succeeded ? "" : " failed") +
             (calls_[i].text.empty() ? "" : " \"" + calls_[i].text + "\"");
    }
    return out;
  }

 private:
  static constexpr int kNoNode = -100;
  struct Step {
    const TappedCall* call;
    bool injected;
  };

  Step step(Win32 fn, uint32_t detail) {
    if (consumed_ >= calls_.size()) fail(std::string("expected ") + nameOf(fn) + ", the read made no more calls" + describe());
    const TappedCall& c = calls_[consumed_];
    if (c.fn != fn || ((fn == Win32::SetupDiGetDeviceRegistryPropertyA || fn == Win32::SetupDiGetDeviceInterfaceDetailA) && c.detail != detail)) {
      fail(std::string("expected ") + nameOf(fn) + "(" + std::to_string(detail) + ") next" + describe());
    }
    uint32_t error = 0;
    const bool injected = schedule_.take(fn, detail, error);
    if (injected != c.injected) fail(std::string("the schedule and the call ") + nameOf(fn) + " disagree on its failure" + describe());
    ++consumed_;
    return Step{&c, injected};
  }
  void expectResult(const Step& s, bool succeeds) const {
    if (!s.injected && s.call->succeeded != succeeds) {
      fail(std::string(nameOf(s.call->fn)) + (succeeds ? " failed" : " succeeded") + " where the model expects otherwise" + describe());
    }
  }

  // The device record of the current interface; false when the query failed the way that
  // leaves it empty. Any other failure is the read's own.
  bool deviceRecord() {
    const Step s = step(Win32::SetupDiGetDeviceInterfaceDetailA, 0);
    if (!s.injected) {
      expectResult(s, false);  // ERROR_INSUFFICIENT_BUFFER, with the record filled
      return true;
    }
    if (s.call->error != kInsufficientBuffer) failure_ = platformCode(s.call->error);
    return false;
  }

  int32_t build(int node, bool ancestor, std::string& text) {
    const Step name = step(Win32::SetupDiGetDeviceRegistryPropertyA, kEnumeratorName);
    const bool have = !name.injected && node != kNoNode;
    expectResult(name, node != kNoNode);
    const std::string enumerator = have ? tree_.enumeratorOf(node) : std::string();
    if (have && enumerator == "PCI") {
      const bool pci = node >= 0 && tree_.nodes[static_cast<std::size_t>(node)].pci;
      const Step address = step(Win32::SetupDiGetDeviceRegistryPropertyA, kAddress);
      if (address.injected) return kNotFound;
      expectResult(address, pci);
      if (!pci) return kNotFound;
      const Step parent = step(Win32::CM_Get_Parent, 0);
      if (!parent.injected) {
        expectResult(parent, true);
        const int up = tree_.parentOf(node);
        const Step id = step(Win32::CM_Get_Device_IDA, 0);
        if (id.injected) return kNotFound;
        expectResult(id, true);
        checkId(up, id.call->text);
        const Step open = step(Win32::SetupDiOpenDeviceInfoA, 0);
        if (open.injected) return kNotFound;
        expectResult(open, true);
        if (const int32_t code = build(up, true, text)) return code;
      }
      const TreeNode& n = tree_.nodes[static_cast<std::size_t>(node)];
      const std::string part = ":" + hex2(n.device * 8 + n.function);
      if (text.size() + part.size() > capacity_) {
        if (allocations_.take()) return kNoMemory;
        capacity_ = text.size() + part.size();
      }
      text += part;
      return 0;
    }
    if (!ancestor) return kNotFound;
    // The root bridge: its ordinal among its parent's children, for ACPI ones.
    const unsigned ordinal = have && enumerator == "ACPI" ? countPrecedingRootBridges(node) : 0;
    const std::string root = "0000:" + hex2(ordinal);
    if (root.size() > capacity_) {
      if (allocations_.take()) return kNoMemory;
      capacity_ = root.size();
    }
    text = root;
    return 0;
  }

  unsigned countPrecedingRootBridges(int root) {
    const Step parent = step(Win32::CM_Get_Parent, 0);
    if (parent.injected) return 0;
    expectResult(parent, true);
    const std::vector<int> children = tree_.childrenOf(tree_.parentOf(root));
    const Step child = step(Win32::CM_Get_Child, 0);
    if (child.injected) return 0;
    expectResult(child, !children.empty());
    unsigned count = 0;
    for (std::size_t i = 0; i < children.size() && children[i] != root; ++i) {
      const Step id = step(Win32::CM_Get_Device_IDA, 0);
      if (!id.injected) {
        expectResult(id, true);
        checkId(children[i], id.call->text);
        if (looksLikeRootBridge(id.call->text)) ++count;
      }
      const Step sibling = step(Win32::CM_Get_Sibling, 0);
      if (sibling.injected) break;
      expectResult(sibling, i + 1 < children.size());
    }
    return count;
  }

  void checkId(int node, const std::string& id) const {
    const std::string known = tree_.idOf(node);
    if (!known.empty() && upper(known) != upper(id)) fail("the device tree gave \"" + id + "\" where the model has \"" + known + "\"" + describe());
    if (known.empty() && upper(id.substr(0, 4)) != "PCI\\") fail("a PCI function's instance ID \"" + id + "\"");
  }

  const Tree& tree_;
  std::vector<TappedCall> calls_;
  std::size_t consumed_ = 0;
  Schedule schedule_;
  Allocations allocations_;
  uint64_t& capacity_;
  std::string& cache_;
  int32_t failure_ = 0;
};

// The calls the slot path makes, and their plausible errors.
const Win32 kFaultFunctions[] = {Win32::SetupDiGetDeviceRegistryPropertyA, Win32::SetupDiGetDeviceRegistryPropertyA,
                                 Win32::CM_Get_Parent, Win32::CM_Get_Parent, Win32::CM_Get_Child, Win32::CM_Get_Sibling,
                                 Win32::CM_Get_Device_IDA, Win32::CM_Get_Device_IDA, Win32::SetupDiOpenDeviceInfoA,
                                 Win32::SetupDiGetDeviceInterfaceDetailA};

}  // namespace

void initialise() {
  simwin::setEmptyMachine();
  gBaseline = simwin::openCounts();
}

int run(FuzzedDataProvider& in) {
  std::optional<Tree> tree = buildTree(in);
  if (!tree) return -1;
  try {
    const tap::OwnCalls own;
    simwin::setMachine(tree->machine);
  } catch (const std::exception&) {
    return -1;
  }
  std::vector<int> listed;
  for (int k : tree->kestrels) {
    if (tree->nodes[static_cast<std::size_t>(k)].present) listed.push_back(k);
  }
  tap::clearSchedule();
  tap::startRecording();
  {
    tStatus status;
    tDeviceInterfaceIterator iterator(kKestrelClass, status);
    if (status.getCode() != 0) fail("the walk could not start: " + std::to_string(status.getCode()));
    tap::takeRecorded();
    // The text of the position, as the model has it cached, and the cache's storage.
    std::string cache;
    uint64_t capacity = 0;
    std::size_t position = 0;
    for (; iterator.isValid(); ++position) {
      if (position >= listed.size()) fail("the walk lists more devices than are present");
      const int node = listed[position];
      const int reads = in.ConsumeIntegralInRange<int>(1, 4);
      for (int r = 0; r < reads; ++r) {
        const int nameChoice = in.ConsumeIntegralInRange<int>(0, 9);
        const std::string name = nameChoice < 8 ? "pciSlotPath" : nameChoice == 8 ? "PCISlotPath" : "pciSlotPat";
        Schedule faults;
        for (int f = in.ConsumeIntegralInRange<int>(0, 2); f > 0; --f) {
          const Win32 fn = in.PickValueInArray(kFaultFunctions);
          const std::vector<uint32_t>& errors = plausibleErrors(fn);
          faults.arm({fn, in.ConsumeIntegralInRange<uint32_t>(0, 3), in.ConsumeIntegralInRange<uint32_t>(1, 3),
                      errors[in.ConsumeIntegralInRange<std::size_t>(0, errors.size() - 1)]});
        }
        Allocations allocations;
        if (in.ConsumeIntegralInRange<int>(0, 5) == 0) {
          allocations.skip = in.ConsumeIntegralInRange<uint32_t>(0, 3);
          allocations.count = in.ConsumeIntegralInRange<uint32_t>(1, 2);
        }
        const bool failed = in.ConsumeIntegralInRange<int>(0, 15) == 0;
        const bool withRequired = in.ConsumeIntegralInRange<int>(0, 5) != 0;
        // Sizes around the text's (its length plus the NUL), and the size query.
        const int sizeChoice = in.ConsumeIntegralInRange<int>(0, 6);
        const uint64_t sizes[] = {0, 7, 8, 11, 14, 64, 512};
        uint64_t size = sizes[sizeChoice];
        if (in.ConsumeBool() && !cache.empty()) size = cache.size() + 1 - in.ConsumeIntegralInRange<uint64_t>(0, 1);
        const bool nullBuffer = size == 0 && in.ConsumeBool();

        char buffer[512];
        std::memset(buffer, 0x5C, sizeof buffer);
        uint64_t required = 0xABABABABu;
        tStatus status;
        if (failed) nKestrel_19_5::nZYVELA000::setStatus(status, -7, "fuzz", "fuzz", 1);
        tap::setSchedule(faults);
        failContainerAllocations(allocations.count, allocations.skip);
        tap::takeRecorded();
        iterator.getProperty("BusProperties", name.c_str(), nullBuffer ? nullptr : buffer, size,
                             withRequired ? &required : nullptr, status);
        failContainerAllocations(0, 0);
        tap::clearSchedule();
        const std::vector<TappedCall> calls = tap::takeRecorded();
        const std::string step = "read " + std::to_string(r) + " of \"" + name + "\" at position " + std::to_string(position) +
                                 " (size " + std::to_string(size) + ")";
        if (failed) {
          if (!calls.empty() || status.getCode() != -7 || required != 0xABABABABu) fail(step + ": a failed record did not stop the read");
          continue;
        }
        Model model(*tree, calls, faults, allocations, capacity, cache);
        std::string text;
        int32_t code = name == "pciSlotPath" ? model.slotPath(node, text) : model.registryValue(name);
        model.finish();
        bool built = name == "pciSlotPath" && code == 0;
        if (built && (nullBuffer || size < text.size() + 1)) code = kTooSmall;
        if (status.getCode() != code) fail(step + ": recorded " + std::to_string(status.getCode()) + ", expected " + std::to_string(code) + model.describe());
        const uint64_t wantRequired = built && withRequired ? text.size() + 1 : 0xABABABABu;
        if (name == "pciSlotPath" && required != wantRequired) fail(step + ": required size " + std::to_string(required) + ", expected " + std::to_string(wantRequired));
        const bool copied = built && code == 0;
        if (copied && std::memcmp(buffer, text.c_str(), text.size() + 1) != 0) {
          fail(step + ": \"" + std::string(buffer, strnlen(buffer, sizeof buffer)) + "\", expected \"" + text + "\"");
        }
        for (std::size_t i = copied ? text.size() + 1 : 0; i < sizeof buffer; ++i) {
          if (buffer[i] != 0x5C) fail(step + ": wrote past the text");
        }
      }
      iterator.next();
      cache.clear();
      tap::takeRecorded();
    }
    if (iterator.stepError() != 0) fail("a step of the walk failed: " + std::to_string(iterator.stepError()));
    if (position != listed.size()) fail("the walk ended after " + std::to_string(position) + " of " + std::to_string(listed.size()) + " devices");
  }
  tap::stopRecording();
  tap::releaseLeftovers();
  if (simwin::openCounts() != gBaseline) fail("left open after the walk: " + simwin::openCounts().toString() + " (before: " + gBaseline.toString() + ")");
  return 0;
}

}  // namespace slotPath
}  // namespace kestrelFuzz
