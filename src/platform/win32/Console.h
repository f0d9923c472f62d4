#pragma once

#include <string>

namespace platform {

// Writes one reply of a one-shot action to the console the program was started from
// (standard output), followed by a line end, and flushes it. True when all of it was written.
// A console that is a terminal gets the reply as terminalText shows it.
bool writeConsoleLine(const std::string& text);

// UTF-8 text as a terminal is to show it: every control character but the line break and the
// tab (the C0 ones, DEL, and the C1 ones, U+009B and U+009D among them, which begin terminal
// commands as ESC does) as "?".
std::string terminalText(const std::string& text);

}  // namespace platform
