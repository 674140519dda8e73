// vrex_rules_inspect: lists what a compiled install holds, in both generations (see
// man/vrex_rules_inspect.1). The listing is built once as a JSON document; --json prints it as it
// is, the default renders it for reading.
#include <hs/hs_runtime.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "compiler/install_set.h"
#include "compiler/source_reader.h"
#include "db/exclude_list.h"
#include "db/model.h"
#include "db/pd_database.h"
#include "engine/script_rules.h"
#include "tools/rules_session.h"
#include "util/bytes.h"
#include "util/paths.h"

namespace {

namespace fs = std::filesystem;
using json = vrex::compiler::SourceJson;
using vrex::tools::Generation;

constexpr int kOk = 0, kUsage = 2, kNoInstall = 3;

void usage(FILE *to) {
  std::fputs(
      "Usage: vrex_rules_inspect [OPTION]... DIR\n"
      "       vrex_rules_inspect --digest DIR\n"
      "List what the compiled install in DIR holds: its files, and per generation the functions and\n"
      "their letters, the chains and their rules with every test, the per-script rules, the\n"
      "whitelist and the exclude list.\n"
      "\n"
      "  -g, --generation G  v1, v2 or both (default)\n"
      "      --json          print the listing as one JSON document\n"
      "      --digest        print only the install's identity: the SHA-256 of its manifest\n"
      "  -h, --help          show this help and exit\n"
      "  -V, --version       show the version and exit\n"
      "\n"
      "Exit status: 0 listed, 2 usage error, 3 the install cannot be loaded (--digest: has no\n"
      "manifest).\n",
      to);
}

// Gives an empty text for a null pointer, not a JSON null, so a field built with it is a string in
// all cases. Building a std::string from a null pointer is undefined, which is why stored names go
// through here.
std::string text_or_null(const char *s) { return s != nullptr ? s : ""; }

// The texts of a stored reverse-ordered set, forwards, in the set's order.
json set_texts(const rev_set *set) {
  // The set is read by offset: the pointer to the item array at byte 0, the number of items at
  // byte 8.
  json out = json::array();
  if (set == nullptr) return out;
  const std::uint32_t n = vrex::load_u32(set, 8);
  const void *items = vrex::load_ptr<const void>(set, 0);
  for (std::uint32_t i = 0; items != nullptr && i < n; ++i) {
    const char *reversed = vrex::load_ptr<const char>(items, 8 * static_cast<std::size_t>(i));
    if (reversed == nullptr) continue;
    std::string s(reversed);
    // Read from the end back: "php.xedni" is listed as "index.php".
    out.push_back(std::string(s.rbegin(), s.rend()));
  }
  return out;
}

// The keys are sorted so that the listing does not depend on the order in which the map hands them
// out. A null map gives an empty list.
json map_keys(const map *m) {
  json out = json::array();
  if (m == nullptr) return out;
  map_iter it = map_iter_();
  while (const char *k = map_next_(m, &it)) out.push_back(k);
  std::sort(out.begin(), out.end());
  return out;
}

json pattern_json(const pattern_block *p) {
  const char *t = vrex::pattern_text(p);
  return t != nullptr ? json(t) : json("(compiled; text not stored)");
}

// Kind 1 gives a prefix, kind 2 a pattern and any other kind JSON null, which rule_json takes as
// "no such test" and leaves out.
json matcher_json(const param_matcher *m) {
  const std::int32_t kind = vrex::match_kind(m);
  const char *t = vrex::pattern_text(vrex::matcher_pattern(m));
  // The stored length decides how much of the text is the prefix. A negative one is raised to 0
  // first, since as a size_t it would become a huge count.
  if (kind == 1) return {{"prefix", std::string(t != nullptr ? t : "", static_cast<std::size_t>(std::max(0, vrex::text_length(m))))}};
  if (kind == 2) return {{"pattern", pattern_json(vrex::matcher_pattern(m))}};
  return nullptr;
}

// Gives an empty list for a null set or a count of zero or less, and rule_json then omits the
// field. Script i is listed with the items of fp_list(s, i), followed through next_rule to the
// end.
json fp_json(const fp_set *s) {
  json out = json::array();
  if (s == nullptr || vrex::fp_list_count(s) <= 0) return out;
  const json scripts = set_texts(vrex::fp_scripts(s));
  for (std::size_t i = 0; i < scripts.size(); ++i) {
    json patterns = json::array();
    for (const rule_record *item = vrex::fp_list(s, static_cast<std::int64_t>(i)); item != nullptr; item = vrex::next_rule(item)) {
      const pattern_block *p = vrex::flow_pattern(item);  // an item's pattern lies where a rule's flow pattern does
      const char *t = vrex::pattern_text(p);
      patterns.push_back(t != nullptr && t[0] == 'A' && vrex::pattern_size(p) <= 0 ? json("(the empty text)") : pattern_json(p));
    }
    out.push_back({{"script", scripts[i]}, {"patterns", patterns}});
  }
  return out;
}

// Every test of a first-generation rule, named as the source names them.
json rule_json(const rule_record *r) {
  using namespace vrex;
  // Serves the rules of the chains and the per-script rules alike. id, name, level, type and flow
  // are set for every rule, and print_rule relies on the first four. The other keys appear only
  // when the rule has that test or setting, so a missing key is information too.
  json j;
  j["id"] = rule_id32(r);
  j["name"] = text_or_null(rule_name(r));
  j["level"] = rule_level(r);
  j["type"] = rule_type(r);
  // flow_match picks the form: 0 a pattern, 1 the first flow_prefix_length characters of the text,
  // any other value a single letter. With the text "abcdef" and length 3 the prefix is "abc".
  if (flow_match(r) == 0) j["flow"] = {{"pattern", pattern_json(flow_pattern(r))}};
  else if (flow_match(r) == 1) j["flow"] = {{"prefix", std::string(text_or_null(flow_prefix(r)).substr(0, flow_prefix_length(r)))}};
  else j["flow"] = {{"letter", std::string(1, flow_letter(r))}};
  const std::pair<const char *, const param_matcher *> matchers[] = {{"param", param_test(r)}, {"param0", param0_test(r)}, {"param1", param1_test(r)}};
  for (const auto &[key, m] : matchers)
    if (json t = matcher_json(m); !t.is_null()) j[key] = t;
  if (param_suffix(r) != nullptr && param_suffix_length(r) > 0) j["param_suffix"] = std::string(param_suffix(r), param_suffix_length(r));
  if (script_test_kind(r) == 1) j["script"] = {{"suffix", std::string(text_or_null(script_suffix(r)).substr(0, script_suffix_length(r)))}};
  if (script_test_kind(r) == 2) j["script"] = {{"pattern", "(compiled; text not stored)"}};
  if (functions_only(r)) j["functions"] = map_keys(rule_functions(r));
  if (mail_rule(r) == 1) j["mail"] = true;
  if (file_mode(r) == 1) j["file"] = "danger";
  if (file_mode(r) == 2) j["file"] = "danger-or-excluded";
  if (uses_param_set(r)) j["param_set"] = set_texts(param_set(r));
  if (json fp = fp_json(rule_fp_set(r)); !fp.empty()) j["false_positives"] = fp;
  if (uppercase_mode(r) == 1) j["mark"] = "match";
  if (uppercase_mode(r) == 2) j["mark"] = "check";
  if (rule_flags(r) != 0) j["flags"] = rule_flags(r);
  return j;
}

// Reads the database that is loaded at the moment, so load_install must have succeeded for the
// first generation and release_install must not have run yet. The result holds copies, so it
// outlives the database.
json first_generation() {
  using namespace vrex;
  json g;
  const rules_root *root = current_root();
  g["database"] = vrex_get_current_db_path();
  g["signature"] = vrex_get_current_db_sig();
  json functions = json::array();
  map *letters = function_letters(root);
  map_iter it = map_iter_();
  // Collected first and sorted by name, for the same reason as in map_keys; here the letter and
  // the digit have to move with their name.
  std::vector<std::pair<std::string, json>> sorted;
  while (const char *k = map_next_(letters, &it)) {
    const char *v = static_cast<const char *>(map_value_(&it));
    sorted.emplace_back(k, json{{"name", k}, {"letter", std::string(1, function_letter(v))}, {"param_flags", std::string(1, function_param_flags(v))}});
  }
  std::sort(sorted.begin(), sorted.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
  for (auto &[name, f] : sorted) functions.push_back(f);
  g["functions"] = functions;
  g["flagged_functions"] = map_keys(flagged_functions(root));
  json chain_list = json::array();
  // Chains and their rules are linked lists and keep their stored order, unlike the functions
  // above. A link without a rule is passed over, so a chain may be listed with no rules.
  for (const rules_chain *c = chains(root); c != nullptr; c = next_chain(c)) {
    json rules = json::array();
    for (const rule_link *l = chain_rules(c); l != nullptr; l = next_link(l))
      if (link_rule(l) != nullptr) rules.push_back(rule_json(link_rule(l)));
    chain_list.push_back({{"name", text_or_null(chain_name(c))}, {"key", chain_key(c)}, {"always", check_always(c)}, {"rules", rules}});
  }
  g["chains"] = chain_list;
  g["targets"] = set_texts(target_set(root));
  g["domains"] = map_keys(domain_names(root));
  int patterns = 0;
  for (const param_pattern *p = param_patterns(root); p != nullptr; p = next_param_pattern(p)) ++patterns;
  g["parameter_patterns"] = patterns;
  g["false_positives"] = fp_json(global_fp_set(root));
  return g;
}

// The per-script rules, by key, from the index the load read.
json script_rules() {
  json out = json::array();
  const map *index = vrex::script_rules_index();
  if (index == nullptr) return out;
  std::vector<std::string> keys;
  map_iter it = map_iter_();
  while (const char *k = map_next_(index, &it)) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  std::vector<char> sources(keys.size());  // a fresh identity per key, so that nothing is handed back from a shortcut
  for (std::size_t i = 0; i < keys.size(); ++i) {
    json rules = json::array();
    if (const vrex::script_rules_entry *e = vrex_get_script_rules(keys[i].c_str(), &sources[i]))
      for (const rule_record *r = e->entry_rules; r != nullptr; r = vrex::next_rule(r)) rules.push_back(rule_json(r));
    // The file comes from the index itself, so a key for which no entry was returned is still
    // listed, with an empty rule list.
    const char *stem = vrex::script_index_stem(map_get_(index, keys[i].c_str()));
    out.push_back({{"script", keys[i]}, {"file", text_or_null(stem)}, {"rules", rules}});
  }
  return out;
}

// The whitelist file, listed by the engine's reader (which writes a YAML listing beside reading).
json whitelist(const std::string &dir) {
  // Needs no loaded install: it has the engine's reader write its YAML listing of
  // dir/rules_whitelist into a temporary file, reads that back, parses it and makes one entry per
  // script. Without a temporary file, or when the listing does not parse to an object, the result
  // is an empty list.
  json out = json::array();
  FILE *listing = std::tmpfile();
  if (listing == nullptr) return out;
  map wl;
  // The map has to start empty. It is freed right after the read, since only the listing is used.
  std::memset(&wl, 0, sizeof wl);
  vrex_read_whitelist_from_file2(&wl, (dir + "/rules_whitelist").c_str(), fileno(listing));
  vrex_free_rules_whitelist(&wl);
  // The reader wrote through the descriptor, which leaves the file position behind the text; the
  // fread loop needs it back at the start.
  std::rewind(listing);
  std::string text;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, listing)) > 0;) text.append(buf, n);
  std::fclose(listing);
  vrex::compiler::SourceTree tree;
  std::vector<vrex::compiler::SourceProblem> problems;
  if (!vrex::compiler::read_yaml_source(text, &tree, &problems) || !tree.root.is_object()) return out;
  for (auto e = tree.root.begin(); e != tree.root.end(); ++e) {
    json ids = json::array();
    bool all = false;
    for (const auto &id : e.value())
      if (id.is_number_unsigned()) {
        // A 0 met before any other number stands for every rule: [0] gives "all", while [5, 0]
        // keeps both numbers.
        if (id.get<std::uint64_t>() == 0 && ids.empty()) all = true;
        else ids.push_back(id);
      }
    out.push_back({{"script", e.key()}, {"rules", all ? json("all") : ids}});
  }
  return out;
}

// An entry matches when any of its bits is set, so 0x80 or 0x100 alone gives the name listed for
// 0x180. 0x5 gives "listed, flow scan"; a bit outside the table, such as 0x2, leaves no trace, and
// no match gives an empty text.
std::string flag_names(std::uint64_t flags) {
  static const std::pair<std::uint64_t, const char *> names[] = {
      {0x1, "listed"}, {0x4, "flow scan"}, {0x8, "parameters scan"}, {0x10, "script scan"}, {0x20, "first-parameter scan"},
      {0x40, "second-parameter scan"}, {0x180, "exclude patterns over parameters"}, {0x200, "exclude patterns over the script"},
      {0x400, "domain blacklist"}, {0x800, "mail heuristic"}, {0x1000, "read-mode exception"}, {0x2000, "danger-marked files"},
      {0x4000, "danger-marked files or exclude list"}};
  std::string out;
  for (const auto &[bit, name] : names)
    if (flags & bit) out += (out.empty() ? "" : ", ") + std::string(name);
  return out;
}

// Size in bytes of the Hyperscan database at this offset. 0 stands for a null offset, and also for
// a database whose size Hyperscan does not report.
std::size_t hs_size(std::uint64_t offset) {
  const unsigned char *db = vrex::pd_at(offset);
  std::size_t size = 0;
  if (vrex::pd_is_null(offset) || db == nullptr || hs_database_size(reinterpret_cast<const hs_database_t *>(db), &size) != HS_SUCCESS) return 0;
  return size;
}

// Turns a stored set of 64-bit words, starting at byte at of the record, into the list of its set
// bit numbers. Bit b of word w has the number 64 * w + b: a word 1 of 0x5 gives 64 and 66.
json required_bits(const unsigned char *record, std::size_t at, int words) {
  json bits = json::array();
  for (int w = 0; w < words; ++w) {
    const std::uint64_t word = vrex::load_u64(record, at + 8 * static_cast<std::size_t>(w));
    for (int b = 0; b < 64; ++b)
      if ((word >> b & 1) != 0) bits.push_back(64 * w + b);
  }
  return bits;
}

// words must be the bit set width of the loaded database, since it fixes how many bytes
// required_bits reads from each record.
json pd_function_json(const unsigned char *f, int words) {
  using namespace vrex;
  json j;
  j["name"] = text_or_null(pd_function_name(f));
  // JSON null marks a function without a letter; making a text of 0 would put a zero byte into the
  // listing.
  j["letter"] = pd_function_letter(f) != 0 ? json(std::string(1, static_cast<char>(pd_function_letter(f)))) : json(nullptr);
  j["flags"] = flag_names(pd_function_flags(f));
  // A missing key means that the function has no such database, while a size of 0 means that one
  // is referred to but gave no size.
  json dbs = json::object();
  const std::pair<const char *, std::uint64_t> databases[] = {
      {"flow", pd_function_flow_database_offset(f)}, {"parameters", pd_function_parameters_database_offset(f)},
      {"script", pd_function_script_database_offset(f)}, {"first parameter", pd_function_parameter1_database_offset(f)},
      {"second parameter", pd_function_parameter2_database_offset(f)}};
  for (const auto &[name, offset] : databases)
    if (!pd_is_null(offset)) dbs[name] = hs_size(offset);
  j["scan_databases_bytes"] = dbs;
  json suppressions = json::array(), rules = json::array();
  // One slot array holds two lists, each ended by a null offset: first the suppressions, then the
  // rules. With S S null R null the first loop stops at slot 2, the ++slot steps over that null,
  // and the second loop reads slot 3 and stops at 4. Without suppressions slot 0 is the null.
  // Leaving out the step would make the second loop end at once.
  std::size_t slot = 0;
  for (; !pd_is_null(pd_function_slot(f, slot)); ++slot) {
    const unsigned char *s = pd_at(pd_function_slot(f, slot));
    suppressions.push_back({{"clears_bit", pd_suppression_bit(s)}, {"when_bits", required_bits(s, kPdSuppressionRequiredBits, words)}});
  }
  for (++slot; !pd_is_null(pd_function_slot(f, slot)); ++slot) {
    const unsigned char *r = pd_at(pd_function_slot(f, slot));
    const unsigned char *chain = pd_at(pd_rule_chain_offset(r));
    json rj = {{"id", pd_rule_id(r)}, {"name", text_or_null(pd_rule_name(r))}, {"level", pd_rule_level(r)}, {"type", pd_rule_type(r)}};
    if (chain != nullptr) rj["chain"] = {{"key", pd_chain_key(chain)}, {"always", pd_chain_all_functions(chain) != 0}};
    rj["needs_bits"] = required_bits(r, kPdRuleRequiredBits, words);
    rules.push_back(rj);
  }
  if (!suppressions.empty()) j["suppressions"] = suppressions;
  j["rules"] = rules;
  return j;
}

json second_generation() {
  using namespace vrex;
  // Reads the mapped second-generation file, so load_install must have succeeded for that
  // generation and the map must still be in place.
  json g;
  const unsigned char *h = pd_map();
  g["database"] = vrex_get_current_db_path();
  g["bytes"] = pd_map_length();
  g["signature"] = pd_header_signature(h);
  g["bitset_words"] = pd_header_bitset_words(h);
  const int words = pd_bitset_words();
  g["initial_bits"] = required_bits(pd_at(pd_header_initial_bits_offset(h)), 0, words);
  json functions = json::array();
  if (const unsigned char *rm = pd_at(pd_header_read_mode_function_offset(h))) g["read_mode_function"] = text_or_null(pd_function_name(rm));
  if (const unsigned char *rs = pd_at(pd_header_request_start_function_offset(h))) g["request_start"] = pd_function_json(rs, words);
  // The loop uses no count: the first null entry ends the function table.
  for (std::size_t i = 0; !pd_is_null(pd_header_function_entry(h, i)); ++i)
    functions.push_back(pd_function_json(pd_at(pd_header_function_entry(h, i)), words));
  g["functions"] = functions;
  g["exclude_database_bytes"] = hs_size(pd_header_exclude_database_offset(h));
  g["domain_database_bytes"] = hs_size(pd_header_domain_database_offset(h));
  return g;
}

json install_files(const std::string &dir) {
  json files = json::array();
  std::error_code ec;
  // If dir holds the install link, the files are those of the folder it leads to. Otherwise dir
  // itself is searched, and paths starting with ".vrex-" are left out there.
  fs::path root = fs::path(dir) / vrex::kInstallLink;
  const bool folder = fs::is_symlink(root, ec);
  if (!folder) root = dir;
  std::vector<std::pair<std::string, std::uintmax_t>> found;
  // Errors go into ec instead of being thrown, and one while stepping ends the walk with the files
  // found so far.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), root, ec).string();
    if (it->is_regular_file(ec) && !it->is_symlink(ec) && (folder || rel.rfind(".vrex-", 0) != 0))
      found.emplace_back(rel, it->file_size(ec));
  }
  std::sort(found.begin(), found.end());
  for (const auto &[name, size] : found) files.push_back({{"file", name}, {"bytes", size}});
  return files;
}

// ---- Text rendering ------------------------------------------------------------------------------

std::string shown(const json &v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// Prints the four common fields on one line and the other keys below it, one each. shown drops the
// quotes around texts.
void print_rule(const json &r, const char *indent) {
  std::printf("%srule %s \"%s\" (level %s, type %s)\n", indent, shown(r["id"]).c_str(), shown(r["name"]).c_str(),
              shown(r["level"]).c_str(), shown(r["type"]).c_str());
  for (auto it = r.begin(); it != r.end(); ++it) {
    if (it.key() == "id" || it.key() == "name" || it.key() == "level" || it.key() == "type") continue;
    std::string value;
    // An object with one key is flattened: {"prefix": "abc"} under flow prints as flow: prefix
    // "abc". Anything else is printed as JSON.
    if (it.value().is_object() && it.value().size() == 1) value = it.value().begin().key() + " " + it.value().begin().value().dump();
    else value = it.value().dump();
    std::printf("%s  %s: %s\n", indent, it.key().c_str(), value.c_str());
  }
}

void print_text(const json &doc) {
  std::printf("install %s%s\n", shown(doc["directory"]).c_str(), doc["install_folder"].is_string() ? (" (folder " + shown(doc["install_folder"]) + ")").c_str() : "");
  for (const auto &f : doc["files"]) std::printf("  %-44s %10s bytes\n", shown(f["file"]).c_str(), shown(f["bytes"]).c_str());
  // Present only if -g asked for this generation. On a const document [] cannot add a missing key,
  // so it is tested first.
  if (doc.contains("v1")) {
    const json &g = doc["v1"];
    std::printf("\nfirst generation: %s, signature %s\n", shown(g["database"]).c_str(), shown(g["signature"]).c_str());
    std::printf("  functions (letter, parameter-check digit):\n");
    for (const auto &f : g["functions"]) std::printf("    %-28s %s %s\n", shown(f["name"]).c_str(), shown(f["letter"]).c_str(), shown(f["param_flags"]).c_str());
    if (!g["flagged_functions"].empty()) std::printf("  flagged functions: %s\n", g["flagged_functions"].dump().c_str());
    for (const auto &c : g["chains"]) {
      std::printf("  chain \"%s\", key %s%s:\n", shown(c["name"]).c_str(), shown(c["key"]).c_str(), c["always"] == true ? ", every function" : "");
      for (const auto &r : c["rules"]) print_rule(r, "    ");
    }
    for (const char *k : {"targets", "domains", "false_positives"})
      if (!g[k].empty()) std::printf("  %s: %s\n", k, g[k].dump().c_str());
    if (g["parameter_patterns"] != 0) std::printf("  parameter patterns: %s\n", shown(g["parameter_patterns"]).c_str());
  }
  if (doc.contains("script_rules")) {
    std::printf("\nper-script rules (both generations):\n");
    for (const auto &s : doc["script_rules"]) {
      std::printf("  script \"%s\" (file %s):\n", shown(s["script"]).c_str(), shown(s["file"]).c_str());
      for (const auto &r : s["rules"]) print_rule(r, "    ");
    }
  }
  if (doc.contains("whitelist")) {
    std::printf("\nwhitelist:\n");
    // "rules" is either the text "all" or a list of numbers: shown prints the first without quotes
    // and the second as JSON.
    for (const auto &w : doc["whitelist"])
      std::printf("  %s: %s\n", w["script"] == "" ? "(every script)" : ("\"" + shown(w["script"]) + "\"").c_str(), shown(w["rules"]).c_str());
  }
  if (doc.contains("exclude_list")) std::printf("\nexclude list: %s\n", shown(doc["exclude_list"]).c_str());
  if (doc.contains("v2")) {
    const json &g = doc["v2"];
    std::printf("\nsecond generation: %s, signature %s, %s bytes, %s bitset word(s), initial bits %s\n", shown(g["database"]).c_str(),
                shown(g["signature"]).c_str(), shown(g["bytes"]).c_str(), shown(g["bitset_words"]).c_str(), g["initial_bits"].dump().c_str());
    if (g.contains("read_mode_function")) std::printf("  read-mode function: %s\n", shown(g["read_mode_function"]).c_str());
    std::printf("  exclude database %s bytes, domain database %s bytes\n", shown(g["exclude_database_bytes"]).c_str(),
                shown(g["domain_database_bytes"]).c_str());
    for (const auto &f : g["functions"]) {
      std::printf("  function %s, letter %s: %s\n", shown(f["name"]).c_str(), shown(f["letter"]).c_str(), shown(f["flags"]).c_str());
      if (!f["scan_databases_bytes"].empty()) std::printf("    scan databases (bytes): %s\n", f["scan_databases_bytes"].dump().c_str());
      if (f.contains("suppressions")) std::printf("    suppressions: %s\n", f["suppressions"].dump().c_str());
      for (const auto &r : f["rules"])
        std::printf("    rule %s \"%s\" (level %s, type %s), chain %s, needs bits %s\n", shown(r["id"]).c_str(), shown(r["name"]).c_str(),
                    shown(r["level"]).c_str(), shown(r["type"]).c_str(), r.contains("chain") ? r["chain"].dump().c_str() : "(none)",
                    r["needs_bits"].dump().c_str());
    }
  }
}

}  // namespace

// The requested generations are loaded, listed and released in turn, and the listing is printed
// only after the last one, so a failed load leaves standard output empty.
int main(int argc, char **argv) {
  bool v1 = true, v2 = true, as_json = false, digest = false;
  const char *dir = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (vrex::tools::help_or_version(a, "vrex_rules_inspect", usage)) {
      return kOk;
    } else if ((a == "-g" || a == "--generation") && i + 1 < argc) {
      const std::string g = argv[++i];
      if (g != "v1" && g != "v2" && g != "both") {
        std::fprintf(stderr, "vrex_rules_inspect: --generation is v1, v2 or both\n");
        return kUsage;
      }
      // Each flag is cleared only by the other's name: "v1" gives v1 true and v2 false, and "both"
      // leaves both true.
      v1 = g != "v2";
      v2 = g != "v1";
    } else if (a == "--json") {
      as_json = true;
    } else if (a == "--digest") {
      digest = true;
    } else if (a.size() > 1 && a[0] == '-') {
      std::fprintf(stderr, "vrex_rules_inspect: unknown option %s\n", a.c_str());
      usage(stderr);
      return kUsage;
    } else if (dir != nullptr) {
      usage(stderr);
      return kUsage;
    } else {
      dir = argv[i];
    }
  }
  if (dir == nullptr) {
    usage(stderr);
    return kUsage;
  }

  // Answered before any database is loaded, so the identity can be had even for an install that
  // would not load.
  if (digest) {
    const std::string id = vrex::compiler::install_digest(dir);
    if (id.empty()) {
      std::fprintf(stderr, "vrex_rules_inspect: %s: the install has no manifest\n", dir);
      return kNoInstall;
    }
    std::printf("%s\n", id.c_str());
    return kOk;
  }
  json doc;
  doc["directory"] = dir;
  std::error_code ec;
  if (fs::is_symlink(fs::path(dir) / vrex::kInstallLink, ec)) doc["install_folder"] = fs::read_symlink(fs::path(dir) / vrex::kInstallLink, ec).string();
  doc["files"] = install_files(dir);
  doc["whitelist"] = whitelist(dir);
  for (Generation g : {Generation::kFirst, Generation::kSecond}) {
    if ((g == Generation::kFirst && !v1) || (g == Generation::kSecond && !v2)) continue;
    // An empty text means success. A failure in the second round also ends the run with status 3,
    // although the first generation was already listed into doc.
    if (std::string problem = vrex::tools::load_install(dir, g); !problem.empty()) {
      std::fprintf(stderr, "vrex_rules_inspect: %s: %s\n", dir, problem.c_str());
      return kNoInstall;
    }
    if (g == Generation::kFirst) {
      doc["v1"] = first_generation();
    } else {
      doc["v2"] = second_generation();
    }
    // These two are listed once, from the first generation loaded: v1 by default, v2 with -g v2.
    // Both read the loaded install, so they have to come before release_install.
    if (!doc.contains("script_rules")) doc["script_rules"] = script_rules();
    if (!doc.contains("exclude_list"))
      doc["exclude_list"] = vrex::exclude_list_data() != nullptr
                                ? std::to_string(vrex::exclude_list_size()) + " bytes, one compiled pattern (its sources are not stored)"
                                : std::string("none loaded");
    vrex::tools::release_install();
  }
  if (as_json)
    std::printf("%s\n", doc.dump(2).c_str());
  else
    print_text(doc);
  return kOk;
}
