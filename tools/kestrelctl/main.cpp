// kestrelctl: the command-line tool on kestrel's public C API.
#include <exception>
#include <iostream>
#include <memory>

#include "arguments.h"
#include "catalogue.h"
#include "commands.h"
#include "errors.h"
#include "output.h"
#include "terminal.h"

using namespace kestrelctl;

namespace {

// Maps each way a command can fail to a message and an exit status: 2 for UsageError, 1 for
// InputError and ApiError. Other exceptions pass through to main.
int run(const Invocation& invocation, const char* argv0) {
  // Declared outside the try so that the ApiError handler can still name driver codes with it; the
  // pointer is null there if the failure came before it was made.
  std::unique_ptr<Catalogue> catalogue;
  try {
    // Every command names the driver's codes from the catalogue, so it comes first.
    catalogue = std::make_unique<Catalogue>(Catalogue::locate(invocation.cataloguePath, argv0));
    bool failed = false;
    Json result;
    switch (invocation.command) {
      case Command::list: result = runList(invocation, *catalogue, failed); break;
      case Command::show: result = runShow(invocation, *catalogue); break;
      case Command::get: result = runGet(invocation, *catalogue); break;
      case Command::set: result = runSet(invocation, *catalogue); break;
      case Command::firmwareLoad: result = runFirmwareLoad(invocation, *catalogue); break;
      case Command::firmwareApply: result = runFirmwareApply(invocation, *catalogue); break;
      case Command::watch: return runWatch(invocation, *catalogue);
      case Command::complete: return runComplete(invocation, *catalogue);
    }
    // For list, a device that failed still leaves a result to print; only the exit status changes
    // to 1.
    printResult(invocation, *catalogue, result);
    return failed ? exitFailed : exitOk;
  } catch (const UsageError& error) {
    printUsageError(invocation.commandName + ": " + error.what(), usageOf(invocation.commandName), invocation.json);
    return exitUsage;
  } catch (const InputError& error) {
    printInputError(error.what(), invocation.json);
    return exitFailed;
  } catch (const ApiError& error) {
    printApiError(error, invocation.json, catalogue.get());
    return exitFailed;
  }
}

}  // namespace

int main(int argc, char** argv) {
  try {
    // Made before parsing, so it lives until the command is done; an exception destroys it before
    // the handlers below print.
    Utf8Console console;
    ParseResult parsed = parseArguments(argc, argv);
    if (!parsed.invocation) return parsed.exitStatus;
    return run(*parsed.invocation, argc > 0 ? argv[0] : nullptr);
  } catch (const std::bad_alloc&) {
    std::cerr << "kestrelctl: out of memory\n";
  } catch (const std::exception& error) {
    std::cerr << "kestrelctl: unexpected failure: " << error.what() << '\n';
  }
  // Reached only from the two handlers; bad_alloc is caught first because it is a std::exception
  // too.
  return exitFailed;
}
