// The script recognizer that the chain checks fall back to: the per-script rules (db/script_rules.h)
// of the current script, then those for every script, first match wins.
#pragma once

#include <vrex/vrex.h>

#include <cstdint>

#include "db/script_rules.h"

extern "C" {

const rule_record *vrex_script_default_recognizer(const char *function, char *flow, std::uint64_t flow_length);

}  // extern "C"
