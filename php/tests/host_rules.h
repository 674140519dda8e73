// The rule set of the host tests, the same detections in both database generations.
//
// Letters: b base64_decode, x system, k fsockopen, f file_get_contents, r strrev, o str_rot13,
// e eval. Chain keys are the letters: a keyed chain applies to its function's calls.
#pragma once

#include "compiler/pd_builder.h"

namespace vrex::php_host {

inline constexpr unsigned kDecodedCommand = 1001;  // system() after a base64_decode (any calls between)
inline constexpr unsigned kMailPort = 1002;        // a connection to a mail port (the mail heuristic)
inline constexpr unsigned kPasswordFile = 1003;    // file_get_contents of /etc/passwd (keyed chain 'f')
inline constexpr unsigned kDecodedEval = 1004;     // eval after a base64_decode
inline constexpr unsigned kDangerFile = 1005;      // file_get_contents of a file marked in the malware directory
inline constexpr unsigned kMarkedScript = 1006;    // request start of a script whose name ends in "_marked.php"
inline constexpr unsigned kInternal = 120001;      // str_rot13 of a text starting "internal": internal band

// The second-generation form (the first-generation form is built by the tests themselves).
testing::PdDatabase second_generation();

}  // namespace vrex::php_host
