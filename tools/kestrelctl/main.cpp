// kestrelctl: the command-line tool on kestrel's public C API.
#include <exception>
#include <iostream>

#include "arguments.h"
#include "catalogue.h"
#include "commands.h"
#include "errors.h"
#include "output.h"

using namespace kestrelctl;

namespace {

int run(const Invocation& invocation, const char* argv0) {
  try {
    // Only the attribute commands need the catalogue.
    auto catalogue = [&] { return Catalogue::locate(invocation.cataloguePath, argv0); };
    bool failed = false;
    Json result;
    switch (invocation.command) {
      case Command::list: result = runList(catalogue(), failed); break;
      case Command::get: result = runGet(invocation, catalogue()); break;
      case Command::set: result = runSet(invocation, catalogue()); break;
      case Command::firmwareLoad: result = runFirmwareLoad(invocation); break;
      case Command::firmwareApply: result = runFirmwareApply(invocation); break;
    }
    printResult(invocation, result);
    return failed ? exitFailed : exitOk;
  } catch (const UsageError& error) {
    printUsageError(invocation.commandName + ": " + error.what(), usageOf(invocation.commandName), invocation.json);
    return exitUsage;
  } catch (const ApiError& error) {
    printApiError(error, invocation.json);
    return exitFailed;
  }
}

}  // namespace

int main(int argc, char** argv) {
  try {
    ParseResult parsed = parseArguments(argc, argv);
    if (!parsed.invocation) return parsed.exitStatus;
    return run(*parsed.invocation, argc > 0 ? argv[0] : nullptr);
  } catch (const std::bad_alloc&) {
    std::cerr << "kestrelctl: out of memory\n";
  } catch (const std::exception& error) {
    std::cerr << "kestrelctl: unexpected failure: " << error.what() << '\n';
  }
  return exitFailed;
}
