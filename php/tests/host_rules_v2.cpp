/*
 * Builds the second-generation test database in memory. Each pattern sets a numbered bit when it
 * hits, and a rule names the bits it requires, so a pattern and its rule must agree on the number.
 * Functions are filled in one by one and put into the database at the end.
 */
#include "host_rules.h"

#include <utility>

namespace vrex::php_host {

testing::PdDatabase second_generation() {
  using namespace vrex::testing;
  PdDatabase db;
  db.signature = 77;
  db.first_confirmed_id = 64;  // every hit below counts without a confirming expression
  db.initial_bits = {1};  // the per-script rules may decide when no rule matches
  // Rules pick a chain by its position here, not by its key: 0, the default, covers all functions,
  // 1 is the chain keyed 'f'.
  db.chains = {{.key = 0, .all_functions = 1}, {.key = 'f', .all_functions = 0}};
  auto rule = [](unsigned id, const char *name, std::vector<unsigned> bits, int chain = 0) {
    PdRule r;
    r.id = id;
    r.name = name;
    r.chain = chain;
    r.required_bits = std::move(bits);
    return r;
  };
  auto function = [](const char *name, unsigned char letter, std::uint64_t flags) {
    PdFunction f;
    f.name = name;
    f.letter = letter;
    f.flags = flags;
    return f;
  };
  // Bits from 20 up are set by pattern hits; 11 and 13 are the mail heuristic and the danger file.
  PdFunction system = function("system", 'x', 0x4);
  // The current call comes first in the flow text: "x|r|b|" sets bit 20, "x|r|" does not.
  system.flow = PdHsDatabase{{{"^x\\|([^|]\\|)*[bB]\\|", 20, 0}}};
  system.rules = {rule(kDecodedCommand, "decoded command", {20})};
  PdFunction socket = function("fsockopen", 'k', 0x800);
  socket.rules = {rule(kMailPort, "mail port", {11})};
  PdFunction read = function("file_get_contents", 'f', 0x20 | 0x2000);
  read.parameter1 = PdHsDatabase{{{"^/etc/passwd", 21, 0}}};
  read.rules = {rule(kPasswordFile, "password file", {21}, 1), rule(kDangerFile, "danger file", {13})};
  PdFunction rot = function("str_rot13", 'o', 0x20);
  rot.parameter1 = PdHsDatabase{{{"^internal", 22, 0}}};
  rot.rules = {rule(kInternal, "internal", {22})};
  PdFunction eval = function("eval", 'e', 0x4);
  eval.flow = PdHsDatabase{{{"^e\\|([^|]\\|)*[bB]\\|", 23, 0}}};
  eval.rules = {rule(kDecodedEval, "decoded eval", {23})};
  PdFunction start = function("request start", 0, 0x10);
  start.script = PdHsDatabase{{{"_marked\\.php$", 24, 0}}};
  start.rules = {rule(kMarkedScript, "marked script", {24})};
  db.request_start = start;
  // Takes copies, so later changes to the locals are lost; base64_decode and strrev have no rules
  // and only supply flow letters.
  db.functions = {function("base64_decode", 'b', 0), system, socket, read, function("strrev", 'r', 0), rot, eval};
  return db;
}

}  // namespace vrex::php_host
