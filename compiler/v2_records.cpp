// Second-generation records: scan conditions, condition bits and the ".rules.v2" description.
#include "compiler/compile_stages.h"

namespace vrex::compiler::stages {

namespace {

// The scan conditions of a rule, in a fixed order.
std::vector<Condition> v2_conditions(const SourceRule &s) {
  std::vector<Condition> out;
  switch (s.flow.kind) {
    case TextTest::kPattern:
      out.push_back({kFlowField, s.flow.text, s.flow.text, true});  // flow patterns are anchored in both
      break;
    default:  // a prefix or letter: the literal, anchored by the confirmation
      out.push_back({kFlowField, literal(s.flow.text), literal(s.flow.text), true});
      break;
  }
  auto param = [&](Field f, const std::optional<TextTest> &tt) {
    if (!tt) return;
    if (tt->kind == TextTest::kPattern)
      out.push_back({f, tt->text, unanchored(tt->text)});
    else
      out.push_back({f, literal(tt->text), literal(tt->text), true});
  };
  param(kParamsField, s.param);
  if (s.param_suffix) out.push_back({kParamsField, literal(*s.param_suffix) + "\\z", unanchored(literal(*s.param_suffix) + "\\z")});
  param(kParam0Field, s.param0);
  param(kParam1Field, s.param1);
  if (s.script) {
    const std::string p = s.script->kind == TextTest::kPattern ? s.script->text : literal(s.script->text) + "\\z";
    out.push_back({kScriptField, p, unanchored(p)});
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

}  // namespace

// Second-generation scan patterns that the scanner must accept.
void check_v2_patterns(Context &cx, const Source &src, const Progress &progress) {
  for (std::size_t ri = 0; ri < src.rules.size(); ++ri) {
    const SourceRule &r = src.rules[ri];
    if (progress) progress("checking the second-generation patterns", ri, src.rules.size());
    if (!r.in_v2) continue;
    for (const auto &c : v2_conditions(r)) {
      if (std::string p = hs_problem(c.scanned()); !p.empty())
        Reader(cx, r.where, r.node).error("pattern /" + c.expression + "/ is not accepted by the second-generation scanner: " + p);
      else if (std::string q = pcre_problem(c.confirm); !q.empty())
        Reader(cx, r.where, r.node).error("pattern /" + c.expression + "/ cannot be confirmed: " + q);
    }
  }
  for (std::size_t i = 0; i < src.exclude.size(); ++i)
    if (std::string p = hs_problem(src.exclude[i]); !p.empty())
      Reader(cx, "exclude pattern #" + std::to_string(i + 1), &src.root->at("exclude")[i])
          .error("pattern /" + src.exclude[i] + "/ is not accepted by the second-generation scanner: " + p);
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

  for (std::size_t fi = 0; fi < src.functions.size(); ++fi) {
    if (progress) progress("second generation: rules per function", fi, src.functions.size());
    const SourceFunction &sf = src.functions[fi];
    t::PdFunction f;
    f.name = sf.name;
    f.letter = static_cast<unsigned char>(sf.letter);
    f.flags = sf.flagged ? kFlagFlagged : 0;
    const bool read_mode = src.read_mode_function && *src.read_mode_function == sf.name;
    // Bits are numbered per function: a check reads only its own function's conditions.
    std::map<std::pair<int, std::string>, unsigned> bits;  // conditions already in the function's databases
    std::optional<t::PdHsDatabase> *databases[kFieldCount] = {&f.flow, &f.parameters, &f.script, &f.parameter1, &f.parameter2};
    const std::uint64_t field_flags[kFieldCount] = {kFlagFlow, kFlagParams, kFlagScript, kFlagParam0, kFlagParam1};
    unsigned next_bit = first_own_bit;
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
            if (!*databases[c.field]) *databases[c.field] = t::PdHsDatabase{};
            (*databases[c.field])->patterns.push_back({c.scanned(), b.confirm(it->second, c.confirm), kHsFlags});
            f.flags |= field_flags[c.field];
          }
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
    b.max_bit = std::max(b.max_bit, next_bit);
    if (read_mode) b.db.read_mode_index = static_cast<int>(fi);
    b.db.functions.push_back(std::move(f));
  }
  b.db.bitset_words = static_cast<std::int32_t>((b.max_bit + 63) / 64);
  if (progress) progress("second generation: compiling the scanner databases", 0, 0);
  return t::build_pd_database(b.db).bytes;
}

}  // namespace vrex::compiler::stages
