// Configuration file, guarded environment lookup, malware directory, test flag, debug log and the
// per-thread RCE logger mode. The exported functions are declared in <vrex/vrex.h>.
#pragma once

namespace vrex {

// The malware directory path as the host gave it (not copied), or NULL when none is configured.
const char *malware_dir_path();

// Descriptor of the open malware directory, or -1 when none is open.
int malware_dir_fd();

// True when the calling thread's RCE logger mode is on (the mode equals 1).
bool rce_logger_on();

// Size of the line buffer of the configuration reader: longer lines are read in pieces of
// kConfigLineBuffer - 1 bytes, each piece taken as a line.
inline constexpr int kConfigLineBuffer = 30000;

// Caps of the debug log: file name ("%s.%d") and one formatted text, terminators included.
inline constexpr int kDebugLogNameCap = 4096;
inline constexpr int kDebugLogTextCap = 16000;

}  // namespace vrex
