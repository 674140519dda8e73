// The current script (the PHP file the host is running) and the saved server environment.
// Both are process-wide; the host sets them with the exported functions of this concern.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vrex {

inline constexpr std::size_t kScriptNameCap = 4096;  // buffer size; at most 4095 name bytes

// The cleaned name of the current script; "" when there is none. Never NULL.
const char *current_script_name();

// Length of current_script_name() (bounded by 4096).
std::uint64_t current_script_length();

// The caller's own pointer to the name as last set (compared by identity), or NULL.
const void *current_script_source();

// A number that changes whenever the current script is set anew or cleared (never goes back to an
// earlier value): with current_script_source() it tells whether a cached per-script lookup holds.
std::uint64_t current_script_serial();

// The current script's entry in the rules whitelist (a reference into the whitelist buffer), or NULL.
const void *current_script_whitelist();

// Makes name the current script as vrex_set_cur_php_fname does, with the whitelist entry cleared;
// true when the name became current anew, so that its whitelist entry is to be looked up.
bool set_current_script(const char *name, int force);

// Sets the current script's whitelist entry (found by its caller for the current name).
void set_current_script_whitelist(const void *entry);

// Forgets the whitelist entry; the database release calls it because the entry points into the
// released data.
void clear_current_script_whitelist();

// Appends every entry of the NUL-separated block data[0, size) whose name is saved to the server
// environment. A last entry without its NUL ends at the end of the block; nothing beyond size is read.
void add_saved_env_entries(const char *data, std::size_t size);

// Reads the file at path whole (binary) and adds its saved entries as add_saved_env_entries does;
// a file that cannot be opened or a buffer that cannot be grown adds nothing. Returns true when
// the file was read.
bool add_saved_env_entries_from_file(const char *path);

// The current script's directory into out (kResolveCap bytes): the name cut at its last "/"
// (the "/" and what follows dropped); "/" when the name holds no "/" or there is no script.
void script_directory(char *out);

}  // namespace vrex
