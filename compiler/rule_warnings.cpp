// Warnings: rules that never fire, and shapes the two generations decide differently.
#include "compiler/compile_stages.h"

namespace vrex::compiler::stages {

namespace {

// The letter a flow test demands of the newest call, when it spells one out: a letter, a prefix, or
// a pattern that begins with a plain byte and "\|".
std::optional<char> newest_letter(const TextTest &t) {
  if (t.kind != TextTest::kPattern) return t.text[0];
  const std::string &p = t.text;
  if (p.size() >= 3 && std::isalnum(static_cast<unsigned char>(p[0])) && p[1] == '\\' && p[2] == '|') return p[0];
  return std::nullopt;
}

// The bytes a flow test looks for, literally: first whether the newest call's letter is among
// them, then those it looks for further back (or anywhere, for a pattern). A pattern that ignores
// case ("(?i)") looks for none, since marking does not change what it matches.
void flow_test_letters(const TextTest &t, std::set<char> *newest, std::set<char> *older) {
  if (t.kind == TextTest::kLetter) {
    newest->insert(t.text[0]);
    return;
  }
  if (t.kind == TextTest::kPrefix) {
    for (std::size_t i = 0; i < t.text.size(); ++i)
      if (t.text[i] != '|') (i == 0 ? newest : older)->insert(t.text[i]);
    return;
  }
  const std::string &p = t.text;
  if (p.find("(?i") != std::string::npos) return;
  const std::optional<char> first = newest_letter(t);
  if (first) newest->insert(*first);
  int braces = 0;
  for (std::size_t i = first ? 1 : 0; i < p.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    if (c == '\\') {
      ++i;  // an escape: "\|", "\d" ... are not letters of the flow
    } else if (c == '(' && i + 1 < p.size() && p[i + 1] == '?') {
      while (i + 1 < p.size() && std::isalpha(static_cast<unsigned char>(p[i + 1])) == 0 && p[i + 1] != ')') ++i;
      while (i + 1 < p.size() && std::isalpha(static_cast<unsigned char>(p[i + 1])) != 0) ++i;  // inline options
    } else if (c == '{') {
      ++braces;
    } else if (c == '}') {
      braces = std::max(0, braces - 1);
    } else if (braces == 0 && std::isalnum(c)) {
      older->insert(static_cast<char>(c));
    }
  }
  // A letter whose upper-case form the pattern also names (as in "[kK]") is taken in either case.
  for (auto it = older->begin(); it != older->end();)
    it = std::islower(static_cast<unsigned char>(*it)) && older->count(static_cast<char>(std::toupper(static_cast<unsigned char>(*it))))
             ? older->erase(it)
             : std::next(it);
}

std::string letter_text(char c) { return in_quotes(std::string(1, c)); }

// The newest-call letters that a rule marking in the first generation (a parameter set or "mark",
// neither a mail nor a file rule) may upper-case: its flow test's newest letter, else those of the
// functions it is limited to, else every function's.
std::set<char> first_generation_marks(const SourceRule &r, const std::map<std::string, char> &function_letter,
                                      const std::map<char, std::string> &letter_function) {
  std::set<char> letters;
  if (!r.in_v1 || r.mail || r.file_mode != 0 || (r.param_set.empty() && r.mark == 0)) return letters;
  if (auto l = newest_letter(r.flow)) {
    letters.insert(*l);
  } else if (r.functions) {
    for (const auto &f : *r.functions)
      if (auto it = function_letter.find(f); it != function_letter.end() && it->second != 0) letters.insert(it->second);
  } else {
    for (const auto &entry : letter_function) letters.insert(entry.first);
  }
  return letters;
}

// Per rule, the letters that some first-generation rule walked before it in one check may
// upper-case in the newest entry: an earlier link of the same chain, any link of an earlier chain
// walked with it (one of the two checked always, or both of one key), and, for the per-script
// rules (tried after the chains), any chain rule.
std::map<const SourceRule *, std::set<char>> marked_before(const Source &src, const std::map<std::string, char> &function_letter,
                                                           const std::map<char, std::string> &letter_function) {
  std::map<const SourceRule *, std::set<char>> out;
  std::set<char> any_chain;
  for (std::size_t j = 0; j < src.chains.size(); ++j) {
    const SourceChain &cj = src.chains[j];
    std::set<char> before;
    for (std::size_t i = 0; i < j; ++i) {
      const SourceChain &ci = src.chains[i];
      if (!ci.always && !cj.always && ci.key != cj.key) continue;
      for (std::size_t k : ci.rules) {
        const std::set<char> m = first_generation_marks(src.rules[k], function_letter, letter_function);
        before.insert(m.begin(), m.end());
      }
    }
    for (std::size_t k : cj.rules) {
      const SourceRule *r = &src.rules[k];
      out[r].insert(before.begin(), before.end());
      const std::set<char> m = first_generation_marks(*r, function_letter, letter_function);
      before.insert(m.begin(), m.end());
      any_chain.insert(m.begin(), m.end());
    }
  }
  for (const auto &[script, rules] : src.script_rules) {
    std::set<char> before = any_chain;
    for (const SourceRule &r : rules) {
      out[&r].insert(before.begin(), before.end());
      const std::set<char> m = first_generation_marks(r, function_letter, letter_function);
      before.insert(m.begin(), m.end());
    }
  }
  return out;
}

}  // namespace

void warn_rule_shapes(Context &cx, const Source &src) {
  std::map<char, std::string> letter_function;
  std::map<std::string, char> function_letter;
  for (const auto &f : src.functions) {
    if (f.letter != 0) letter_function.emplace(f.letter, f.name);
    function_letter.emplace(f.name, f.letter);
  }
  std::vector<const SourceRule *> all;
  for (const auto &r : src.rules) all.push_back(&r);
  for (const auto &[script, rules] : src.script_rules)
    for (const auto &r : rules) all.push_back(&r);

  // Rules that can never fire: their flow test needs a newest call that no hooked function makes,
  // or that none of the functions they are limited to makes. A letter that a first-generation
  // rule earlier in the walk upper-cases when it marks (matching or vetoed) is given by that mark.
  const std::map<const SourceRule *, std::set<char>> marked = marked_before(src, function_letter, letter_function);
  for (const SourceRule *r : all) {
    Reader rr(cx, r->where, r->node);
    const std::optional<char> need = newest_letter(r->flow);
    if (!need) continue;
    std::set<char> made = {*need};  // letters of the calls that can give the newest entry
    if (auto it = marked.find(r); it != marked.end() && r->in_v1)
      for (char l : it->second)
        if (std::toupper(static_cast<unsigned char>(l)) == static_cast<unsigned char>(*need)) made.insert(l);
    std::string maker;
    for (char l : made)
      if (letter_function.count(l) && maker.empty()) maker = letter_function[l];
    if (maker.empty()) {
      rr.warning_at(r->node->at("flow"), "the flow test needs a newest call of letter " + letter_text(*need) +
                                             ", which no function has, so the rule never fires; use the letter of one of the functions");
      continue;
    }
    if (!r->functions || r->mail || r->file_mode != 0) continue;
    bool can = false;
    std::string letters;
    for (const auto &name : *r->functions) {
      auto it = function_letter.find(name);
      if (it == function_letter.end() || it->second == 0 || made.count(it->second)) can = true;  // unknown: warned above
      else letters += (letters.empty() ? "" : ", ") + in_quotes(name) + " (" + letter_text(it->second) + ")";
    }
    if (!can)
      rr.warning_at(r->node->at("flow"), "the flow test needs a newest call of letter " + letter_text(*need) + " (" +
                                             in_quotes(maker) + "), but the rule applies only to " + letters +
                                             ", so it never fires; make the flow test start with the letter of a listed function");
  }

  // What each generation leaves out of a rule compiled into both.
  struct OneGeneration {
    const char *field;
    bool present;
    bool first;  // tested by the first generation only (else by the second only)
  };
  for (const auto &r : src.rules) {
    if (!r.in_v1 || !r.in_v2) continue;
    Reader rr(cx, r.where, r.node);
    const OneGeneration fields[] = {{"param_set", !r.param_set.empty(), true},
                                    {"flags", r.flags != 0, true},
                                    {"false_positives", !r.fp.lists.empty(), true},
                                    {"domain_blacklisted", r.v2.domain, false},
                                    {"parameter_excluded", r.v2.param_excluded, false},
                                    {"parameter_not_excluded", r.v2.param_not_excluded, false},
                                    {"script_not_excluded", r.v2.script_not_excluded, false},
                                    {"unless_read_mode", r.v2.not_read_mode, false}};
    for (const auto &f : fields)
      if (f.present) {
        const std::string one = f.first ? "first" : "second", other = f.first ? "second" : "first";
        rr.warning_at(r.node->at(f.field), std::string("\"") + f.field + "\" is tested by the " + one + " generation only: the " +
                                                other + " generation's rule matches without it, so the generations can disagree; "
                                                "add \"generations\": [\"" + (f.first ? "v1" : "v2") + "\"] to keep the rule to the " +
                                                one + " generation, or remove the field");
      }
  }

  // Marking: a matching rule upper-cases the newest flow entry, in the first generation when it has
  // a parameter set or "mark" (and is neither a mail nor a file rule), in the second when it depends
  // on a parameter condition (mail, file, domain, exclude-pattern or read-mode conditions). A rule
  // marked by one generation only leaves a later flow test that looks for that letter seeing it in
  // one case in one generation and in the other case in the other.
  struct Marker {
    const SourceRule *rule;
    std::set<char> letters;
    bool first_only;  // marks in the first generation alone (else in the second alone)
  };
  std::vector<Marker> markers;
  for (const auto &r : src.rules) {
    const bool marks1 = r.in_v1 && !r.mail && r.file_mode == 0 && (!r.param_set.empty() || r.mark != 0);
    const bool marks2 = r.in_v2 && (r.mail || r.file_mode != 0 || r.v2.domain || r.v2.param_excluded ||
                                    r.v2.param_not_excluded || r.v2.not_read_mode);
    if (marks1 == marks2) continue;
    Marker m{&r, {}, marks1};
    if (r.mail) {
      for (const char *f : kMailFunctions)
        if (auto it = function_letter.find(f); it != function_letter.end() && it->second != 0) m.letters.insert(it->second);
    } else if (r.functions) {
      for (const auto &f : *r.functions)
        if (auto it = function_letter.find(f); it != function_letter.end() && it->second != 0) m.letters.insert(it->second);
    } else if (auto l = newest_letter(r.flow)) {
      m.letters.insert(*l);
    } else {
      for (const auto &entry : letter_function) m.letters.insert(entry.first);
    }
    if (auto l = newest_letter(r.flow); l && !r.mail) m.letters = m.letters.count(*l) ? std::set<char>{*l} : std::set<char>{};
    if (!m.letters.empty()) markers.push_back(std::move(m));
  }
  // The first two markers of each letter, in source order: enough to name one other than the rule itself.
  std::map<char, std::vector<const Marker *>> by_letter;
  for (const Marker &m : markers)
    for (char l : m.letters)
      if (auto &list = by_letter[l]; list.size() < 2) list.push_back(&m);
  for (const SourceRule *q : all) {
    std::set<char> newest, older;
    flow_test_letters(q->flow, &newest, &older);
    const Marker *found = nullptr;
    char hit = 0;
    for (const auto &[l, list] : by_letter)
      for (const Marker *m : list)
        // In the second generation marking ends the check; in the first a vetoed match marks and the walk goes on.
        if (m->rule != q && (older.count(l) || (m->first_only && newest.count(l))) && (found == nullptr || m < found)) {
          found = m;
          hit = l;
        }
    if (found == nullptr) continue;
    const char up = static_cast<char>(std::toupper(static_cast<unsigned char>(hit)));
    Reader(cx, q->where, q->node)
        .warning_at(q->node->at("flow"),
                    "the flow test looks for letter " + letter_text(hit) + ", which " + found->rule->where + " (line " +
                        std::to_string(cx.at(*found->rule->node).line) + ") upper-cases when it matches in the " +
                        (found->first_only ? "first" : "second") +
                        " generation only, so the two generations can give this rule different verdicts; accept both cases, e.g. [" +
                        std::string(1, hit) + up + "] in a pattern");
  }
}

}  // namespace vrex::compiler::stages
