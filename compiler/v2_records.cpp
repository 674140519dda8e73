// Second-generation records: scan conditions, condition bits and the ".rules.v2" description.
#include "compiler/compile_stages.h"


namespace vrex::compiler::stages {

namespace {

// Relaxed flow patterns the scanner refused (plain ones are scanned in their place).
std::set<std::string> &refused_relaxations() {
  static std::set<std::string> refused;
  return refused;
}

std::string usable_relaxation(const std::string &flow_pattern) {
  std::string relaxed = relaxed_repeats(flow_pattern);
  return refused_relaxations().count(relaxed) ? "" : relaxed;
}

// The scan conditions of a rule, in a fixed order.
// relax: flow patterns get their relaxed scanner pattern unless the scanner refused it.
std::vector<Condition> v2_conditions(const SourceRule &s, bool relax = true) {
  std::vector<Condition> out;
  switch (s.flow.kind) {
    case TextTest::kPattern:
      // Flow patterns are anchored in both; their scanner pattern drops the repeats' upper bounds,
      // since a flow pattern's counted gaps make the scanner's databases large.
      out.push_back({kFlowField, s.flow.text, s.flow.text, true, relax ? usable_relaxation(s.flow.text) : ""});
      break;
    default:  // a prefix or letter: the literal, anchored by the confirmation
      out.push_back({kFlowField, literal(s.flow.text), literal(s.flow.text), true, ""});
      break;
  }
  auto param = [&](Field f, const std::optional<TextTest> &tt) {
    if (!tt) return;
    if (tt->kind == TextTest::kPattern)
      out.push_back({f, tt->text, unanchored(tt->text), false, ""});
    else
      out.push_back({f, literal(tt->text), literal(tt->text), true, ""});
  };
  param(kParamsField, s.param);
  if (s.param_suffix) out.push_back({kParamsField, literal(*s.param_suffix) + "\\z", unanchored(literal(*s.param_suffix) + "\\z"), false, ""});
  param(kParam0Field, s.param0);
  param(kParam1Field, s.param1);
  if (s.script) {
    const std::string p = s.script->kind == TextTest::kPattern ? s.script->text : literal(s.script->text) + "\\z";
    out.push_back({kScriptField, p, unanchored(p), false, ""});
  }
  return out;
}

struct V2Builder {
  t::PdDatabase db;
  unsigned max_bit = kFirstFreeBit;
  std::map<std::string, std::uint32_t> confirm_ids;  // "bit:pattern" -> identifier (shared confirmations)

  std::uint32_t confirm(std::uint32_t bit, const std::string &pattern) {
    const std::string key = std::to_string(bit) + ":" + pattern;
    if (auto it = confirm_ids.find(key); it != confirm_ids.end()) return it->second;
    t::PdConfirm c;
    c.bit = bit;
    c.pattern = pattern;
    db.confirms.emplace_back(c);
    const auto id = static_cast<std::uint32_t>(db.confirms.size() - 1);
    confirm_ids.emplace(key, id);
    return id;
  }
};

// ---- Function groups --------------------------------------------------------------------------
//
// Functions in one group share one scan database per field, holding every condition of the rules
// that apply to any of them, and number those conditions' bits alike (after the bits of the
// conditions of rules for every function, which are the same in every group). A function's rules
// require only bits of their own conditions, so the hits of the others' patterns change no verdict.
// The stored format fixes the costs the grouping trades: every rule record holds W words of
// required bits (W set by the group with the most conditions), a rule is stored once per group it
// applies in, and every group stores its databases, the conditions of rules for every function in
// each. One group makes the fewest databases and the widest records; a group per function the
// narrowest records and a copy of the common conditions in each. The plan takes the one of the two
// whose estimated file is smaller (groups of functions packed by the conditions they share came out
// larger than one of the two on every shape measured).

// Estimated stored bytes per condition: its pattern in a scanner database (flow patterns, relaxed,
// are smaller than parameter patterns) and its confirmation record.
constexpr std::size_t kFlowPatternBytes = 400, kOtherPatternBytes = 650, kConfirmBytes = 220;
// What a scanner database stores whatever its patterns (measured: about 48 KiB for a few patterns).
constexpr std::size_t kDatabaseBytes = 48 * 1024;

struct GroupPlan {
  std::vector<std::vector<std::size_t>> groups;
  std::size_t bytes = 0;
};

std::size_t condition_bytes(int field) {
  return (field == kFlowField ? kFlowPatternBytes : kOtherPatternBytes) + kConfirmBytes;
}

// What a grouping is estimated to store.
std::size_t estimate(const std::vector<std::vector<std::size_t>> &groups, std::size_t common_rules,
                     std::size_t common_condition_bytes, std::size_t common_conditions, const std::set<int> &common_fields,
                     const std::vector<std::set<std::size_t>> &own_rules,
                     const std::vector<std::set<std::pair<int, std::string>>> &own_conditions) {
  std::size_t widest = 0, rules = common_rules, bytes = 0;
  for (const auto &g : groups) {
    std::set<std::size_t> r;
    std::set<std::pair<int, std::string>> c;
    for (std::size_t f : g) {
      r.insert(own_rules[f].begin(), own_rules[f].end());
      c.insert(own_conditions[f].begin(), own_conditions[f].end());
    }
    rules += r.size();
    widest = std::max(widest, c.size());
    bytes += common_condition_bytes;
    std::set<int> fields = common_fields;
    for (const auto &cond : c) {
      bytes += condition_bytes(cond.first);
      fields.insert(cond.first);
    }
    bytes += fields.size() * kDatabaseBytes;
  }
  const std::size_t words = (kFirstFreeBit + common_conditions + widest + 63) / 64;
  return bytes + rules * (32 + 8 * words);
}

GroupPlan plan_groups(const Source &src) {
  const std::size_t n = src.functions.size();
  std::vector<std::set<std::size_t>> own_rules(n);
  std::vector<std::set<std::pair<int, std::string>>> own_conditions(n);
  std::set<std::pair<int, std::string>> common;
  std::size_t common_rules = 0;
  std::vector<std::vector<Condition>> conditions(src.rules.size());
  for (std::size_t ri = 0; ri < src.rules.size(); ++ri) {
    const SourceRule &r = src.rules[ri];
    if (!r.in_v2) continue;
    conditions[ri] = v2_conditions(r);
    if (!r.mail && !r.functions) {
      ++common_rules;
      for (const auto &c : conditions[ri]) common.emplace(static_cast<int>(c.field), c.confirm);
    }
  }
  std::size_t common_bytes = 0;
  std::set<int> common_fields;
  for (const auto &c : common) {
    common_bytes += condition_bytes(c.first);
    common_fields.insert(c.first);
  }
  for (std::size_t ri = 0; ri < src.rules.size(); ++ri) {
    const SourceRule &r = src.rules[ri];
    if (!r.in_v2 || (!r.mail && !r.functions)) continue;
    for (std::size_t f = 0; f < n; ++f) {
      if (!applies_to(r, src.functions[f].name)) continue;
      own_rules[f].insert(ri);
      for (const auto &c : conditions[ri])
        if (!common.count({static_cast<int>(c.field), c.confirm})) own_conditions[f].emplace(static_cast<int>(c.field), c.confirm);
    }
  }
  auto cost = [&](const std::vector<std::vector<std::size_t>> &g) {
    return estimate(g, common_rules, common_bytes, common.size(), common_fields, own_rules, own_conditions);
  };
  GroupPlan best;
  best.groups.emplace_back();
  for (std::size_t f = 0; f < n; ++f) best.groups.back().push_back(f);
  best.bytes = cost(best.groups);
  auto consider = [&](std::vector<std::vector<std::size_t>> g) {
    const std::size_t bytes = cost(g);
    if (bytes < best.bytes) best = {std::move(g), bytes};
  };
  std::vector<std::vector<std::size_t>> each;
  for (std::size_t f = 0; f < n; ++f) each.push_back({f});
  consider(each);
  return best;
}

}  // namespace

void check_v2_confirmations(Context &cx, const Source &src, const Progress &progress) {
  std::set<std::string> checked;
  for (std::size_t ri = 0; ri < src.rules.size(); ++ri) {
    const SourceRule &r = src.rules[ri];
    if (progress) progress("checking the second-generation patterns", ri, src.rules.size());
    if (!r.in_v2) continue;
    for (const auto &c : v2_conditions(r, false))
      if (checked.insert(c.confirm).second)
        if (std::string q = pcre_problem(c.confirm); !q.empty())
          Reader(cx, r.where, r.node).error("pattern /" + c.expression + "/ cannot be confirmed: " + q);
  }
  for (std::size_t i = 0; i < src.exclude.size(); ++i)
    if (std::string p = hs_problem(src.exclude[i]); !p.empty())
      Reader(cx, "exclude pattern #" + std::to_string(i + 1), &src.root->at("exclude")[i])
          .error("pattern /" + src.exclude[i] + "/ is not accepted by the second-generation scanner: " + p);
}

void check_v2_scanner_patterns(Context &cx, const Source &src, const Progress &progress) {
  for (std::size_t ri = 0; ri < src.rules.size(); ++ri) {
    const SourceRule &r = src.rules[ri];
    if (progress) progress("finding the patterns the scanner refuses", ri, src.rules.size());
    if (!r.in_v2) continue;
    for (const auto &c : v2_conditions(r, false))
      if (std::string p = hs_problem(c.scanned()); !p.empty())
        Reader(cx, r.where, r.node).error("pattern /" + c.expression + "/ is not accepted by the second-generation scanner: " + p);
    if (r.flow.kind != TextTest::kPattern) continue;
    Condition flow = v2_conditions(r).front();
    if (!flow.relaxed.empty() && !hs_problem(flow.scanned()).empty()) refused_relaxations().insert(flow.relaxed);
  }
}

std::string build_v2(const Source &src, const Progress &progress) {
  V2Builder b;
  b.db.signature = src.signature;
  b.db.first_confirmed_id = 0;  // every hit is confirmed by its regular expression
  b.db.initial_bits = {kBitScriptFallback, kBitParamNotExcluded, kBitScriptNotExcluded, kBitNotReadMode};
  for (const auto &c : src.chains) b.db.chains.push_back({static_cast<std::int32_t>(c.key), c.always ? 1 : 0});

  if (!src.exclude.empty()) {
    t::PdHsDatabase ex;
    for (const auto &p : src.exclude) ex.patterns.push_back({p, b.confirm(0, unanchored(p)), kHsFlags});
    b.db.exclude = ex;
  }
  if (!src.domains.empty()) {
    t::PdHsDatabase dom;
    for (const auto &d : src.domains) dom.patterns.push_back({literal(d) + "\\z", b.confirm(0, literal(d) + "\\z"), kHsFlags});
    b.db.domain = dom;
  }

  // Conditions of the rules checked for every function take the same bits in every function, so
  // that such a rule's record is the same in each function's list and is stored once; the other
  // conditions are numbered per function after them. A function's bits are those of its own rules
  // either way, so no bitset grows.
  std::map<std::pair<int, std::string>, unsigned> common_bits;
  unsigned first_own_bit = kFirstFreeBit;
  for (const auto &chain : src.chains)
    for (std::size_t ri : chain.rules) {
      const SourceRule &r = src.rules[ri];
      if (!r.in_v2 || r.mail || r.functions) continue;
      for (const auto &c : v2_conditions(r))
        if (common_bits.emplace(std::make_pair(static_cast<int>(c.field), c.confirm), first_own_bit).second)
          ++first_own_bit;
    }

  const GroupPlan plan = plan_groups(src);
  const std::vector<std::vector<std::size_t>> &groups = plan.groups;
  b.db.functions.resize(src.functions.size());
  std::size_t done = 0;
  for (const auto &group : groups) {
    // Bits are numbered per group: a check reads only the conditions of its function's group,
    // whose databases hold every condition of the group's functions once.
    std::map<std::pair<int, std::string>, unsigned> bits;
    std::optional<t::PdHsDatabase> databases[kFieldCount];
    unsigned next_bit = first_own_bit;
    for (std::size_t fi : group) {
    if (progress) progress("second generation: rules per function", done++, src.functions.size());
    const SourceFunction &sf = src.functions[fi];
    t::PdFunction &f = b.db.functions[fi];
    f.name = sf.name;
    f.letter = static_cast<unsigned char>(sf.letter);
    f.flags = sf.flagged ? kFlagFlagged : 0;
    const bool read_mode = src.read_mode_function && *src.read_mode_function == sf.name;
    const std::uint64_t field_flags[kFieldCount] = {kFlagFlow, kFlagParams, kFlagScript, kFlagParam0, kFlagParam1};
    for (std::size_t ci = 0; ci < src.chains.size(); ++ci)
      for (std::size_t ri : src.chains[ci].rules) {
        const SourceRule &r = src.rules[ri];
        if (!r.in_v2 || !applies_to(r, sf.name)) continue;
        t::PdRule pr;
        pr.id = r.id;
        pr.type = r.type;
        pr.level = r.level;
        pr.chain = static_cast<int>(ci);
        pr.name = r.name;
        for (const auto &c : v2_conditions(r)) {
          auto key = std::make_pair(static_cast<int>(c.field), c.confirm);
          auto it = bits.find(key);
          if (it == bits.end()) {
            const auto common = common_bits.find(key);
            it = bits.emplace(key, common != common_bits.end() ? common->second : next_bit++).first;
            if (!databases[c.field]) databases[c.field] = t::PdHsDatabase{};
            databases[c.field]->patterns.push_back({c.scanned(), b.confirm(it->second, c.confirm), kHsFlags});
          }
          f.flags |= field_flags[c.field];
          pr.required_bits.push_back(it->second);
        }
        if (r.mail) {
          f.flags |= kFlagMail;
          pr.required_bits.push_back(kBitMail);
        }
        if (r.file_mode == 1) {
          f.flags |= kFlagDanger;
          pr.required_bits.push_back(kBitDanger);
        } else if (r.file_mode == 2) {
          f.flags |= kFlagDangerOrExcluded;
          pr.required_bits.push_back(kBitDangerOrExcluded);
        }
        if (r.v2.domain) {
          f.flags |= kFlagDomain;
          pr.required_bits.push_back(kBitDomain);
        }
        if (r.v2.param_excluded) {
          f.flags |= kFlagParamExcluded;
          pr.required_bits.push_back(kBitParamExcluded);
        }
        if (r.v2.param_not_excluded) {
          f.flags |= kFlagParamNotExcluded;
          pr.required_bits.push_back(kBitParamNotExcluded);
        }
        if (r.v2.script_not_excluded) {
          f.flags |= kFlagScriptExclude;
          pr.required_bits.push_back(kBitScriptNotExcluded);
        }
        if (r.v2.not_read_mode) {
          if (read_mode) f.flags |= kFlagReadMode;
          pr.required_bits.push_back(kBitNotReadMode);  // stays set in every other function
        }
        f.rules.push_back(std::move(pr));
      }
    if (read_mode) b.db.read_mode_index = static_cast<int>(fi);
    }
    // Every function of the group scans the group's database of each field it tests.
    for (std::size_t fi : group) {
      t::PdFunction &f = b.db.functions[fi];
      if (f.flags & kFlagFlow) f.flow = databases[kFlowField];
      if (f.flags & kFlagParams) f.parameters = databases[kParamsField];
      if (f.flags & kFlagScript) f.script = databases[kScriptField];
      if (f.flags & kFlagParam0) f.parameter1 = databases[kParam0Field];
      if (f.flags & kFlagParam1) f.parameter2 = databases[kParam1Field];
    }
    b.max_bit = std::max(b.max_bit, next_bit);
  }
  b.db.bitset_words = static_cast<std::int32_t>((b.max_bit + 63) / 64);
  if (progress) progress("second generation: compiling the scanner databases", 0, 0);
  return t::build_pd_database(b.db).bytes;
}

}  // namespace vrex::compiler::stages
