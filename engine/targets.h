// Target detection (does a path that a call names resolve to a file or directory of the model's
// target set?) and the mail heuristic; the script-directory resolution shared with the exclude list.
#pragma once

#include <vrex/vrex.h>

#include <cstddef>

namespace vrex {

inline constexpr std::size_t kResolveCap = 4096;  // working buffers; longer paths are cut

// The current script's directory into out (kResolveCap bytes): the name cut at its last "/"
// (the "/" and what follows dropped); "/" when the name holds no "/" or there is no script.
void script_directory(char *out);

// value resolved against dir with vrex_translate_to_real_path into out (kResolveCap bytes); a value
// naming no existing file gets its canonical_new_path form instead. When both fail the result is
// value itself, whole. Returns the resolved text; *length gets its length.
const char *resolve_against(const char *value, const char *dir, char *out, std::size_t *length);

}  // namespace vrex

extern "C" {

// 1 when path, resolved against the current script's directory, ends with a key of targets, or its
// directory (the resolved path cut at its last "/") does; 0 otherwise and when path or targets is NULL.
int vrex_target_detection_by_map_reverse(const char *path, const rev_set *targets);

// 1 when a parameter of the current call longer than 4 bytes is a target of the model's target set.
int vrex_target_fpa_postivie_detection_by_map_reverse(void);

// 1 when the call sends mail ("mail") or connects to port 25, 587 or 465 (fsockopen, pfsockopen,
// stream_socket_client, socket_connect with the port in their parameters); names compare exactly.
int vrex_check_mail_heuristic(const char *function);

}  // extern "C"
