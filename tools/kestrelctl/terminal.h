// The terminal kestrelctl writes to: whether the output goes to one, and (on Windows) a console
// that shows UTF-8, the encoding of every text kestrelctl prints.
#pragma once

namespace kestrelctl {

bool stdoutIsTerminal();
bool stderrIsTerminal();

// While it lives, a Windows console shows the program's UTF-8 output as UTF-8; the console's
// own code page comes back when it goes. Nothing elsewhere, and nothing when not a console.
class Utf8Console {
 public:
  Utf8Console();
  ~Utf8Console();
  Utf8Console(const Utf8Console&) = delete;
  Utf8Console& operator=(const Utf8Console&) = delete;

 private:
#if defined(_WIN32)
  unsigned previous_ = 0;  // 0: nothing to restore
#endif
};

}  // namespace kestrelctl
