// Target detection (does a path that a call names resolve to a file or directory of the model's
// target set?) and the mail heuristic.
#pragma once

#include <vrex/vrex.h>

#include <cstddef>

#include "context/script.h"
#include "util/path_utils.h"

namespace vrex {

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
