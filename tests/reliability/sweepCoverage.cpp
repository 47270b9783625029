#include "tests/reliability/sweepCoverage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>
#include <vector>

#include "simwin/machine.h"

namespace kestrelReliability {

namespace {

constexpr const char* kBegin = "<!-- sweep:begin -->";
constexpr const char* kEnd = "<!-- sweep:end -->";
const char* const kSweeps[] = {"exports", "platform"};

// Why a Win32 function the library calls is failed by no sweep, beside those that cannot fail.
const std::map<std::string, std::string>& notSwept() {
  static const std::map<std::string, std::string> reasons = {
      {"CM_Get_Parent", "made only for \"pciSlotPath\", which no operation reads; the slot path's own tests fail it"},
      {"CM_Get_Child", "as CM_Get_Parent"},
      {"CM_Get_Sibling", "as CM_Get_Parent"},
      {"CM_Get_Device_IDA", "as CM_Get_Parent"},
      {"SetupDiGetDeviceRegistryPropertyA", "as CM_Get_Parent"},
      {"SetupDiOpenDeviceInfoA", "as CM_Get_Parent"},
      {"WaitForSingleObject",
       "waits on the proxy's own events and worker threads, which it holds open: nothing it can be given fails it"},
      {"SetEvent", "sets the worker's own event, which it holds open"},
      {"GetOverlappedResult",
       "its result is that of the request that went pending, which the drivers' pending requests give (the "
       "proxy's tests on simwin and on the Wine test driver); simwin fails only the call itself, with the "
       "request still pending, which Windows never does"},
  };
  return reasons;
}

struct Registry {
  std::map<std::string, std::vector<SweptOperation>> operations;
  std::set<std::string> complete;
};

Registry& registry() {
  static Registry r;
  return r;
}

// The functions simwin/windows.h declares: the Win32 subset the library may call.
std::set<std::string> declaredFunctions() {
  std::ifstream header(std::string(KESTREL_SOURCE_DIR) + "/simwin/windows.h");
  std::stringstream text;
  text << header.rdbuf();
  const std::string all = text.str();
  std::set<std::string> names = {"_beginthreadex"};
  const std::regex declaration(R"(WINAPI\s+([A-Za-z_][A-Za-z_0-9]*)\s*\()");
  for (std::sregex_iterator it(all.begin(), all.end(), declaration), end; it != end; ++it) names.insert((*it)[1]);
  return names;
}

// The library's own sources, relative to the source tree, in order.
std::vector<std::string> librarySources() {
  namespace fs = std::filesystem;
  const fs::path root(KESTREL_SOURCE_DIR);
  std::vector<std::string> files;
  for (const char* folder : {"zyerr", "zyvela", "codegen", "source"}) {
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root / folder)) {
      const std::string extension = entry.path().extension().string();
      if (entry.is_regular_file() && (extension == ".cpp" || extension == ".h"))
        files.push_back(fs::relative(entry.path(), root).generic_string());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Every call of those functions in the library's own sources: function -> file -> count.
std::map<std::string, std::map<std::string, unsigned>> librarySites() {
  std::map<std::string, std::map<std::string, unsigned>> sites;
  const std::set<std::string> functions = declaredFunctions();
  for (const std::string& file : librarySources()) {
    std::ifstream source(std::string(KESTREL_SOURCE_DIR) + "/" + file);
    std::string line;
    while (std::getline(source, line)) {
      const std::size_t comment = line.find("//");
      if (comment != std::string::npos) line.erase(comment);
      for (const std::string& f : functions) {
        for (std::size_t at = line.find(f + "("); at != std::string::npos; at = line.find(f + "(", at + 1)) {
          const bool word = at == 0 || !(std::isalnum(static_cast<unsigned char>(line[at - 1])) || line[at - 1] == '_');
          if (word) ++sites[f][file];
        }
      }
    }
  }
  return sites;
}

std::string joinCalls(const std::map<std::string, unsigned>& calls) {
  std::string out;
  for (const auto& [function, count] : calls) {
    if (!out.empty()) out += ", ";
    out += "`" + function + "`" + (count > 1 ? " x" + std::to_string(count) : "");
  }
  return out;
}

std::string render() {
  std::ostringstream out;
  std::map<std::string, std::set<std::string>> sweptIn;  // function -> operations
  out << kBegin << "\n";
  for (const char* sweep : kSweeps) {
    out << "\n| " << (std::string(sweep) == "exports" ? "Operation, through the exports" : "Operation of the platform layer")
        << " | Call sites | Error cases | Calls failed (call sites of each) |\n|---|---:|---:|---|\n";
    std::size_t sites = 0, cases = 0;
    for (const SweptOperation& op : registry().operations[sweep]) {
      std::size_t n = 0;
      for (const auto& [function, count] : op.callSites) {
        n += count;
        sweptIn[function].insert(op.name);
      }
      sites += n;
      cases += op.errorCases;
      out << "| " << op.name << " | " << n << " | " << op.errorCases << " | " << joinCalls(op.callSites) << " |\n";
    }
    out << "| **total** | **" << sites << "** | **" << cases << "** | |\n";
  }
  out << "\n| Win32 function | Calls in the library's sources | Failed in |\n|---|---|---|\n";
  for (const auto& [function, files] : librarySites()) {
    std::string where;
    for (const auto& [file, count] : files) where += (where.empty() ? "" : ", ") + file + (count > 1 ? " x" + std::to_string(count) : "");
    std::string swept;
    if (sweptIn.count(function)) {
      for (const std::string& op : sweptIn[function]) swept += (swept.empty() ? "" : "; ") + op;
    } else if (!simwin::canInjectFailure(function)) {
      swept = "not swept: it cannot fail (it returns nothing, or always succeeds)";
    } else if (notSwept().count(function)) {
      swept = "not swept: " + notSwept().at(function);
    } else {
      ADD_FAILURE() << function << " is called by the library, failed by no sweep and has no reason for it";
      swept = "**not swept, no reason**";
    }
    out << "| `" << function << "` | " << where << " | " << swept << " |\n";
  }
  out << "\n" << kEnd;
  return out.str();
}

class DocCheck : public ::testing::Environment {
 public:
  void TearDown() override {
    for (const char* sweep : kSweeps) {
      if (!registry().complete.count(sweep)) return;  // a filtered run covers only part
    }
    const std::string path = std::string(KESTREL_SOURCE_DIR) + "/doc/reliability.md";
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    std::string doc = text.str();
    const std::size_t begin = doc.find(kBegin);
    const std::size_t end = doc.find(kEnd);
    ASSERT_TRUE(begin != std::string::npos && end != std::string::npos && begin < end)
        << path << " has no " << kBegin << " ... " << kEnd << " block";
    const std::string written = doc.substr(begin, end + std::strlen(kEnd) - begin);
    const std::string swept = render();
    if (written == swept) return;
    const char* write = std::getenv("KESTREL_WRITE_SWEEP_DOC");
    if (write != nullptr && std::string(write) == "1") {
      doc.replace(begin, written.size(), swept);
      std::ofstream(path) << doc;
      std::cout << "[ sweep    ] wrote the list to " << path << "\n";
      return;
    }
    ADD_FAILURE() << path << " does not list what the sweeps covered; KESTREL_WRITE_SWEEP_DOC=1 and this "
                  << "program write it. The sweeps covered:\n"
                  << swept;
  }
};

const ::testing::Environment* const gDocCheck = ::testing::AddGlobalTestEnvironment(new DocCheck);

}  // namespace

void recordSweptOperation(const std::string& sweep, const SweptOperation& operation) {
  registry().operations[sweep].push_back(operation);
}

void markSweepComplete(const std::string& sweep) { registry().complete.insert(sweep); }

}  // namespace kestrelReliability
