// Platform flags, computed once at start-up; they only steer layout and platform steps.
#pragma once

#include <string>

namespace quorben::app {

// The operating system's name ("Linux", "Darwin", "Windows").
std::string os_name();

// Computes the flags; called once, first thing in main().
void init_platform_flags();
bool MACOS_IF();
bool WINDDOWS_IF();

// Windows consoles: switch quick-edit and insert modes off so that a click
// in the console does not freeze the log output. Does nothing elsewhere.
void disable_quick_edit();

} // namespace quorben::app
