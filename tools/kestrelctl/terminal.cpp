/*
 * Answers whether standard output and standard error are terminals and, on Windows, switches the
 * console to UTF-8 for an object's lifetime.
 */
#include "terminal.h"

#include <cstdio>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace kestrelctl {

#if defined(_WIN32)
bool stdoutIsTerminal() { return _isatty(_fileno(stdout)) != 0; }
bool stderrIsTerminal() { return _isatty(_fileno(stderr)) != 0; }

Utf8Console::Utf8Console() {
  if (!stdoutIsTerminal() && !stderrIsTerminal()) return;
  UINT current = GetConsoleOutputCP();
  // Remembered only if the switch succeeded, so the destructor restores nothing that was not
  // changed here.
  if (current != 0 && current != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) previous_ = current;
}

Utf8Console::~Utf8Console() {
  if (previous_ != 0) SetConsoleOutputCP(previous_);
}
#else
bool stdoutIsTerminal() { return isatty(STDOUT_FILENO) != 0; }
bool stderrIsTerminal() { return isatty(STDERR_FILENO) != 0; }

Utf8Console::Utf8Console() {}
Utf8Console::~Utf8Console() {}
#endif

}  // namespace kestrelctl
