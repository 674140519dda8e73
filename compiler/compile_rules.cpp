/*
 * Turns the text of a rules source into in-memory images and descriptions, and parses the list of
 * output kinds. The source is read into a tree, then checked into a Source, and building starts
 * only if no error was recorded. Problems gather in a Context, which the later checks share, and
 * are moved into the result at each exit. Exceptions from the builders become a source error too.
 */
#include "compiler/compile_rules.h"

#include <cstdint>
#include <stdexcept>

#include "compiler/compile_stages.h"
#include "compiler/exclude_list_writer.h"

namespace vrex::compiler {

using namespace stages;

CompileResult compile_source(const std::string &text, const std::string &file_name, const Progress &progress,
                             unsigned generations) {
  CompileResult result;
  if (progress) progress("reading the source", 0, 0);
  SourceTree tree;
  std::vector<SourceProblem> problems;
  const bool yaml = is_yaml_name(file_name);
  if (!(yaml ? read_yaml_source(text, &tree, &problems) : read_json_source(text, &tree, &problems))) {
    // Made without a tree, since reading failed; each problem brings its own position.
    Context bad(file_name, nullptr);
    for (const auto &p : problems) bad.error("source", p.message, p.pos);
    result.errors = bad.take();
    return result;
  }
  Context cx(file_name, &tree);
  const json &j = tree.root;
  Source src;
  if (progress) progress("checking the source", 0, 0);
  read_source(cx, j, &src);
  if (!cx.failed()) warn_rule_shapes(cx, src);
  // The checks are chained on cx.failed(), so a later one does not run on a source already found
  // wrong.
  if (!cx.failed() && (generations & kSecondGeneration)) check_v2_confirmations(cx, src, progress);
  // Taken before the error exit, so a refused source still reports its warnings.
  result.warnings = cx.take_warnings();
  if (cx.failed()) {
    result.errors = cx.take();
    return result;
  }
  try {
    Compiled &out = result.out;
    if (generations & kFirstGeneration) out.v1 = build_v1(src, progress);
    if (generations & kSecondGeneration) {
      // The scanner's databases are compiled once; only when they are refused is each pattern
      // compiled alone, to name the rules whose patterns are refused.
      try {
        out.v2 = build_v2(src, progress);
      } catch (const t::PdScannerRefused &) {
        check_v2_scanner_patterns(cx, src, progress);
        if (cx.failed()) {
          result.errors = cx.take();
          return result;
        }
        // Reached when every pattern passed alone although the whole was refused. A second refusal
        // is not caught by this handler again but leaves the inner try.
        out.v2 = build_v2(src, progress);
      }
    }
    // Built whichever generations are chosen, as are the whitelist and the exclude list. The stem,
    // "s0" for the first script, ties an index entry to its rules.
    for (std::size_t i = 0; i < src.script_rules.size(); ++i) {
      const std::string stem = "s" + std::to_string(i);
      std::vector<rdb::Rule> rules;
      for (const auto &r : src.script_rules[i].second) rules.push_back(v1_rule(r));
      out.script_rules.emplace_back(stem, std::move(rules));
      out.script_index.entries.emplace_back(src.script_rules[i].first, stem);
    }
    out.whitelist = t::whitelist_file_v4(src.whitelist);
    std::string combined;
    // The patterns "a|b" and "c" become "(?:a|b)|(?:c)"; the groups keep each pattern a unit of
    // its own.
    for (const auto &p : src.exclude) combined += (combined.empty() ? "" : "|") + std::string("(?:") + p + ")";
    out.exclude = exclude_list::compile(combined.empty() ? "(?!)" : combined);  // "(?!)" never matches
    out.rule_count = src.rules.size();
    out.signature = src.signature;
    // Lay the regions once here, so that a description the writers refuse shows up before any file is written.
    if (generations & kFirstGeneration) {
      if (progress) progress("first generation: laying out the region", 0, 0);
      (void)rdb::build_region(out.v1);
    }
    for (const auto &[stem, rules] : out.script_rules) (void)rdb::build_script_rules_region(rules);
  } catch (const std::exception &e) {
    // ok stays false here, though result.out may already hold the parts built before the
    // exception.
    cx.error("source", std::string("cannot be compiled: ") + e.what());
    result.errors = cx.take();
    return result;
  }
  result.ok = true;
  return result;
}

// "v1,whitelist" gives 1 | 4 = 5. *outputs is left alone when a name is unknown.
bool parse_outputs(const std::string &list, unsigned *outputs) {
  unsigned out = 0;
  std::size_t start = 0;
  // Using <= lets an empty last name be seen: "v1," leaves start equal to the size, the name is ""
  // and the list is refused, as is an empty list.
  while (start <= list.size()) {
    const std::size_t comma = list.find(',', start);
    const std::string name = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (name == "v1") out |= kWriteV1;
    else if (name == "v2") out |= kWriteV2;
    else if (name == "whitelist") out |= kWriteWhitelist;
    else if (name == "script-rules") out |= kWriteScriptRules;
    else if (name == "exclude") out |= kWriteExclude;
    else if (name == "all") out |= kWriteAll;
    else return false;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  *outputs = out;
  return out != 0;
}

}  // namespace vrex::compiler
