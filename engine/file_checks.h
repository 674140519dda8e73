// File checks: danger marks in the malware directory (entries named by the lower-case hex SHA-256
// of a file's absolute path), the request-start precheck, the empty-file test and the read-only
// read test. The exported functions are declared in <vrex/vrex.h>.
#pragma once

#include <vrex/vrex.h>

#include <cstddef>

namespace vrex {

inline constexpr std::size_t kSha256HexLen = 64;

// True when the directory fd holds an entry (of any kind, links followed) named by the digest of
// the bytes path[0, len).
bool has_danger_mark(int fd, const char *path, std::size_t len);

// True at the first non-empty parameter of the current call that names a danger-marked file
// (vrex_check_if_file_marked_as_danger against the current script).
bool some_param_marked_as_danger();

// True when the current call has a second parameter and it is "r" or "rb": the modes in which an
// fopen only reads.
bool second_param_is_read_mode();

}  // namespace vrex
