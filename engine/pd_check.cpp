// Second-generation checks: the matcher over the mapped database, the per-call and request-start
// checks, and the enumeration of hooked functions.
#include "engine/pd_check.h"

#include <hs/hs_runtime.h>
#include <pcre.h>

#include <cstring>

#include "context/config.h"
#include "context/counters.h"
#include "context/params.h"
#include "context/script.h"
#include "db/exclude_list.h"
#include "db/model.h"
#include "db/pd_database.h"
#include "db/pd_index.h"
#include "engine/chain_check.h"
#include "engine/rule_matcher.h"
#include "engine/script_rules.h"
#include "engine/targets.h"
#include "shared-storage/map.h"
#include "engine/file_checks.h"
#include "util/pcre_util.h"
#include "util/strings.h"

// Decides checks against the mapped second-generation database. match_rules starts from the
// database's initial bitset, lets Hyperscan scans and other tests set or clear bits, applies the
// suppressions, and returns the first rule whose required bits are all set. Callbacks reach the
// bitset through a scan_context, and confirm_hit has PCRE confirm the hits that need it before a
// bit changes. The exported checks time the matching, record the rule found, and fall back to the
// per-script rules or to the first-generation chains. The enumeration likewise falls back to the
// first-generation maps when no database is mapped.
static_assert(vrex::kPdConfirmOptions == (PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE));

namespace vrex {

namespace {

constexpr int kScanContinue = 0;
// Hyperscan ends a scan on any non-zero callback result, and hs_scan then returns
// HS_SCAN_TERMINATED. The callers of scan therefore test only for non-zero.
constexpr int kScanStop = -3;
constexpr std::size_t kDomainBufferSize = 256;
// Parameters and script names of at most this many bytes are never scanned for exclude patterns
// or domains.
constexpr std::int32_t kShortestScannedText = 4;

// The word is bit / 64 and the position bit % 64: bit 70 is bit 6 of word 1. There is no range
// check here, so match_set_index compares the bit with the word count first.
void set_bit(std::uint64_t *bits, std::uint64_t bit) { bits[bit >> 6] |= std::uint64_t{1} << (bit & 63); }
void clear_bit(std::uint64_t *bits, std::uint64_t bit) { bits[bit >> 6] &= ~(std::uint64_t{1} << (bit & 63)); }

// Whether a hit of pattern identifier id is confirmed; *bit gets its bit number (not yet checked
// against W for identifiers below the first confirmed one). The index holds the leading entries
// of the confirmation table prepared at init; a later identifier is prepared here.
bool confirm_hit(const scan_context *c, unsigned id, std::uint64_t *bit) {
  const unsigned char *base = pd_map();
  if (base == nullptr) return false;
  // Identifiers below the first confirmed one are their own bit numbers and need no PCRE run.
  const std::uint32_t first = pd_header_first_confirmed_id(base);
  if (id < first) {
    *bit = id;
    return true;
  }
  const pd_index *ix = current_pd_index();
  pd_confirm_entry e;
  const unsigned char *tables = nullptr;
  bool known = false;
  // known tells two null results apart: known with no entry refuses the hit below, while not known
  // sends the identifier to the slower preparation.
  const unsigned char *checked = ix != nullptr ? pd_index_confirm(ix, id, &known) : nullptr;
  if (known) {
    if (checked == nullptr || !prepare_confirm(checked, &e, false)) return false;
    // A condition bit no rule of the function tests, or one already set, needs no confirmation.
    if (c->needed != nullptr && e.bit >= 64 && e.bit < 64 * static_cast<std::uint64_t>(c->words)) {
      // needed has the layout of the bitset: bit 70 is read from the word at byte 8, shifted by 6.
      // Bits of word 0 don't take this shortcut, and neither do the exclude and domain scans,
      // which pass no needed words.
      if (((load_u64(c->needed, 8 * (e.bit >> 6)) >> (e.bit & 63)) & 1) == 0) return false;
      // Setting the bit again would change nothing, so the hit counts as confirmed without the
      // cost of a PCRE run.
      if (((c->bits[e.bit >> 6] >> (e.bit & 63)) & 1) != 0) {
        *bit = e.bit;
        return true;
      }
    }
    tables = ix->tables;
  } else {
    // Without an index entry, the confirmation is prepared on the spot and PCRE's own default
    // character tables are used in place of the index's.
    const unsigned char *confirm = pd_confirm_for(id);
    if (confirm == nullptr || !prepare_confirm(confirm, &e, true) ||
        pcre_fullinfo(e.pattern, nullptr, PCRE_INFO_DEFAULT_TABLES, &tables) != 0)
      return false;
  }
  if (e.pattern == nullptr) return false;
  const pcre_extra extra = confirm_extra(e, tables);
  // The match is anchored at the first byte of the whole subject, not at the place Hyperscan
  // reported, which is why the callbacks ignore the offsets they are given.
  if (!pcre_matches(e.pattern, &extra, c->subject, static_cast<int>(c->subject_length), kPdConfirmOptions))
    return false;
  *bit = e.bit;
  return true;
}

// Scans subject with the database at offset db (nothing for a null offset). Returns the runtime's
// result: non-zero when a callback ended the scan or the runtime failed.
int scan(std::uint64_t db, const char *subject, std::uint64_t length, match_event_handler callback,
         std::uint64_t *bits, int words, const unsigned char *needed = nullptr) {
  // An absent database gives the same 0 as a completed scan, so a caller looping over parameters
  // simply goes on.
  const unsigned char *image = pd_at(db);
  if (image == nullptr) return 0;
  // The context lives on this stack frame, which is enough because hs_scan makes all its callbacks
  // before it returns.
  scan_context context{bits, subject, length, words, needed};
  return hs_scan(reinterpret_cast<const hs_database_t *>(image), subject, static_cast<unsigned>(length), 0,
                 pd_scratch(), callback, &context);
}

// Word i of the requirement is read at required_at + 8 * i. A zero word passes whatever is set, so
// a record that requires nothing holds. With 0b101 required and 0b100 set, the masked value 0b100
// differs and the test fails.
bool all_set(const std::uint64_t *bits, const unsigned char *record, std::size_t required_at, int words) {
  for (int i = 0; i < words; ++i) {
    const std::uint64_t required = load_u64(record, required_at + 8 * static_cast<std::size_t>(i));
    if ((bits[i] & required) != required) return false;
  }
  return true;
}

bool rule_applies(const unsigned char *rule, const std::uint64_t *bits, int words, int min_level, int key) {
  const unsigned char *chain = pd_at(pd_rule_chain_offset(rule));
  if (chain == nullptr) return false;
  // With key 0 only a chain marked for all functions qualifies, even if some chain's own key is 0.
  if (!((key != 0 && pd_chain_key(chain) == key) || pd_chain_all_functions(chain) != 0)) return false;
  if (pd_rule_level(rule) < min_level) return false;
  if (!all_set(bits, rule, kPdRuleRequiredBits, words)) return false;
  // The white list is asked last, only for a rule that would otherwise match. A listed rule is
  // passed over and the search goes on to the next one.
  return vrex_is_file_white_listed(pd_rule_id(rule)) == 0;
}

// Eligibility of a rule of a validated record (its chain, when present, lies inside the file).
bool indexed_rule_applies(const unsigned char *base, const unsigned char *rule, const std::uint64_t *bits, int words,
                          int min_level, int key) {
  const std::uint64_t chain_offset = pd_rule_chain_offset(rule);
  // The chain address is formed by plain addition below, without pd_at, so a null offset has to be
  // turned away first.
  if (pd_is_null(chain_offset)) return false;
  const unsigned char *chain = base + chain_offset;
  if (!((key != 0 && pd_chain_key(chain) == key) || pd_chain_all_functions(chain) != 0)) return false;
  if (pd_rule_level(rule) < min_level) return false;
  if (!all_set(bits, rule, kPdRuleRequiredBits, words)) return false;
  return vrex_is_file_white_listed(pd_rule_id(rule)) == 0;
}

// The first rule in list order that applies, among the rules that require no bit and those keyed
// on a bit that is set (a rule whose key bit is clear cannot apply).
template <typename Position>
const unsigned char *first_indexed_rule(const pd_index *ix, const stored_array<Position> &positions, const pd_function_index *fi,
                                        const std::uint64_t *bits, int words, int min_level, int key) {
  const unsigned char *base = pd_map();
  const unsigned char *f = fi->record;
  // Positions count from the function's first rule slot, so a smaller position means an earlier
  // rule in the list.
  auto rule_at = [&](std::uint32_t p) { return base + pd_function_slot(f, fi->rule_slot + p); };
  // rule_count is one past the last position and stands for "none found" until a rule applies.
  std::uint32_t best = fi->rule_count;
  // Rules that require no bit are tried first. The first that applies sets the limit which the
  // keyed rules must then beat.
  for (std::uint32_t i = fi->first_unkeyed; i < fi->first_keyed; ++i) {
    if (indexed_rule_applies(base, rule_at(positions[i]), bits, words, min_level, key)) {
      best = positions[i];
      break;
    }
  }
  // Entry b is where the rules keyed on bit b begin in positions, and entry b + 1 is where they
  // end.
  auto keyed = [&](std::size_t b) { return ix->keyed[fi->key_base + b]; };
  for (int w = 0; w < words; ++w) {
    // Visits only the set bits, lowest first, since m &= m - 1 drops the lowest one: 0b1010 gives
    // bits 1 and 3.
    for (std::uint64_t m = bits[w]; m != 0; m &= m - 1) {
      const std::size_t b = 64 * static_cast<std::size_t>(w) + static_cast<std::size_t>(__builtin_ctzll(m));
      // A keyed rule matters only if it comes before the best so far. With best at 7 and a keyed
      // list of 3 and 9, rule 3 is tested; if it fails, 9 ends the loop untested. This keeps the
      // result the same as a walk in list order.
      for (std::uint32_t i = keyed(b), end = keyed(b + 1); i < end && positions[i] < best; ++i) {
        if (indexed_rule_applies(base, rule_at(positions[i]), bits, words, min_level, key)) {
          best = positions[i];
          break;
        }
      }
    }
  }
  return best < fi->rule_count ? rule_at(best) : nullptr;
}

// Records a second-generation rule: identifiers take part in the bands as signed numbers; bit 14
// of its first required word marks a danger-file-or-exclude-list rule.
void record_pd_rule(check_result *result, const unsigned char *rule) {
  // The cast makes an identifier with its top bit set negative, so it lies below the bands:
  // 0xFFFFFFFF is compared as -1.
  record_match(result, static_cast<std::int32_t>(pd_rule_id(rule)), pd_rule_type(rule),
               (pd_rule_required_word(rule, 0) & kPdBitDangerOrExclude) != 0, pd_rule_name(rule));
}

}  // namespace

// Goes on after every hit, because each pattern may stand for a different bit and the rules need
// all of them.
int match_set_index(unsigned id, unsigned long long, unsigned long long, unsigned, void *ctx) {
  auto *c = static_cast<scan_context *>(ctx);
  std::uint64_t bit = 0;
  if (!confirm_hit(c, id, &bit)) return kScanContinue;
  // confirm_hit may return a bit beyond this bitset; setting it would write past the array, so the
  // hit is dropped.
  if (bit >= 64 * static_cast<std::uint64_t>(c->words)) return kScanContinue;
  set_bit(c->bits, bit);
  return kScanContinue;
}

// Which pattern matched does not matter: one confirmed hit swaps the miss bit for the hit bit.
// Stopping makes scan return non-zero, which also ends the loop over the parameters in
// match_rules.
int match_set_index_exclude_list_args(unsigned id, unsigned long long, unsigned long long, unsigned,
                                      void *ctx) {
  auto *c = static_cast<scan_context *>(ctx);
  std::uint64_t bit = 0;
  if (!confirm_hit(c, id, &bit)) return kScanContinue;
  c->bits[0] = (c->bits[0] | kPdBitExcludeArgsHit) & ~kPdBitExcludeArgsMiss;
  return kScanStop;
}

// Works by clearing: the exclude-script bit stays set only if no pattern is confirmed in the
// script name. Further hits repeat the same clear, so going on does no harm.
int match_set_index_exclude_list_script(unsigned id, unsigned long long, unsigned long long, unsigned,
                                        void *ctx) {
  auto *c = static_cast<scan_context *>(ctx);
  std::uint64_t bit = 0;
  if (!confirm_hit(c, id, &bit)) return kScanContinue;
  c->bits[0] &= ~kPdBitExcludeScript;
  return kScanContinue;
}

// One confirmed domain is enough; the stop also spares the remaining parameters.
int match_set_index_domain_blak_list_args(unsigned id, unsigned long long, unsigned long long, unsigned,
                                          void *ctx) {
  auto *c = static_cast<scan_context *>(ctx);
  std::uint64_t bit = 0;
  if (!confirm_hit(c, id, &bit)) return kScanContinue;
  c->bits[0] |= kPdBitDomain;
  return kScanStop;
}

namespace {
pd_bits_observer g_bits_observer = nullptr;
}  // namespace

// The observer is process-wide, and a null one turns observation off.
void set_pd_bits_observer(pd_bits_observer observer) { g_bits_observer = observer; }

// Returns a pointer into the mapped database, so the rule can be read only while that stays
// mapped. The steps run in a fixed order: scans, other tests, suppressions, then the choice of
// rule, each reading bits left by the ones before.
const unsigned char *match_rules(const pd_function *function, const char *data, std::uint64_t length,
                                 int min_level, int key, std::uint64_t *word0) {
  const unsigned char *base = pd_map();
  const int words = pd_bitset_words();
  // The bitset is a fixed array of kPdMaxBitsetWords, so a word count outside 1 to that maximum is
  // refused before anything is filled. Word 0 is reported as 0, which keeps the caller from trying
  // the per-script rules.
  if (base == nullptr || function == nullptr || words < 1 || words > kPdMaxBitsetWords) {
    if (word0 != nullptr) *word0 = 0;
    return nullptr;
  }
  const unsigned char *f = pd_function_bytes(function);
  const std::uint64_t flags = pd_function_flags(f);

  // The initial bitset, with the scan-selection flags copied into word 0.
  std::uint64_t bits[kPdMaxBitsetWords];
  const unsigned char *initial = pd_at(pd_header_initial_bits_offset(base));
  for (int i = 0; i < words; ++i) bits[i] = load_u64(initial, 8 * static_cast<std::size_t>(i));
  // Copying the flags lets suppressions and rules require them like any other bit.
  bits[0] |= flags & kPdCopiedFlags;

  const char *script = current_script_name();
  const std::size_t script_length = static_cast<std::size_t>(current_script_length());
  const int params = param_count();

  const pd_index *ix = current_pd_index();
  pd_function_index entry;
  // fi stays null when there is no index or it does not cover this function. The rules are then
  // walked slot by slot, and needed is null, so no confirmation is skipped.
  const pd_function_index *fi = ix != nullptr && pd_index_function(ix, f, &entry) ? &entry : nullptr;
  const unsigned char *needed = fi != nullptr ? ix->needed.bytes_at(fi->needed_base) : nullptr;

  // Scans that set the bits of their hits.
  if (flags & kPdFlagFlow) scan(pd_function_flow_database_offset(f), data, length, match_set_index, bits, words, needed);
  if ((flags & kPdFlagParameters) && params > 0) {
    for (int i = 0; i < params; ++i) {
      // match_set_index never asks to stop, so a non-zero result here means the runtime failed,
      // and the remaining parameters are left unscanned.
      if (scan(pd_function_parameters_database_offset(f), param_value(i),
               static_cast<std::uint64_t>(param_length(i)), match_set_index, bits, words, needed) != 0)
        break;
    }
  }
  if ((flags & kPdFlagScript) && script_length > 0)
    scan(pd_function_script_database_offset(f), script, script_length, match_set_index, bits, words, needed);
  if ((flags & kPdFlagParameter1) && params > 0)
    scan(pd_function_parameter1_database_offset(f), param_value(0), static_cast<std::uint64_t>(param_length(0)),
         match_set_index, bits, words, needed);
  if ((flags & kPdFlagParameter2) && params > 1)
    scan(pd_function_parameter2_database_offset(f), param_value(1), static_cast<std::uint64_t>(param_length(1)),
         match_set_index, bits, words, needed);

  // Exclude patterns over the parameters and the script name.
  const std::uint64_t exclude = pd_header_exclude_database_offset(base);
  if ((flags & kPdFlagExcludeArgs) && params > 0) {
    for (int i = 0; i < params; ++i) {
      if (param_length(i) <= kShortestScannedText) continue;
      // Non-zero comes from a confirmed hit as well as from a failure; either way no further
      // parameter is scanned.
      if (scan(exclude, param_value(i), static_cast<std::uint64_t>(param_length(i)),
               match_set_index_exclude_list_args, bits, words) != 0)
        break;
    }
  }
  if ((flags & kPdFlagExcludeScript) && script_length > kShortestScannedText)
    scan(exclude, script, script_length, match_set_index_exclude_list_script, bits, words);

  // Blacklisted domains named by the parameters.
  const std::uint64_t domains = pd_header_domain_database_offset(base);
  if ((flags & kPdFlagDomain) && params > 0 && pd_at(domains) != nullptr) {
    char domain[kDomainBufferSize] = {};
    for (int i = 0; i < params; ++i) {
      if (param_length(i) <= kShortestScannedText) continue;
      vrex_extract_domain_name(param_value(i), domain);
      // strnlen keeps the scanned length within the buffer even if no terminator is found in it.
      if (scan(domains, domain, strnlen(domain, sizeof domain), match_set_index_domain_blak_list_args, bits,
               words) != 0)
        break;
    }
  }

  if ((flags & kPdFlagMail) && vrex_check_mail_heuristic(pd_function_name(f)) != 0) bits[0] |= kPdBitMail;

  // The read-mode function opening for reading only.
  if ((flags & kPdFlagReadMode) && f == pd_at(pd_header_read_mode_function_offset(base)) &&
      second_param_is_read_mode())
    bits[0] &= ~kPdBitReadMode;

  // Danger-marked files, then the exclude list.
  if ((flags & kPdFlagDanger) && malware_dir_path() != nullptr && script_length > 0 && params > 0) {
    if (some_param_marked_as_danger()) bits[0] |= kPdBitDanger;
  }
  // Must follow the danger test: a danger bit already set makes the exclude-list lookup
  // unnecessary.
  if (flags & kPdFlagDangerOrExclude) {
    if ((bits[0] & kPdBitDanger) != 0 || vrex_check_exclude_list() != 0) bits[0] |= kPdBitDangerOrExclude;
  }

  // Suppressions, each seeing the bitset as the earlier ones left it.
  std::size_t slot = 0;
  // The slots hold the suppressions, a null, the rules and another null. slot is declared outside
  // the loop because the rule walk below continues from the null where this one stops.
  for (;; ++slot) {
    const std::uint64_t offset = pd_function_slot(f, slot);
    if (pd_is_null(offset)) break;
    const unsigned char *s = pd_at(offset);
    if (!all_set(bits, s, kPdSuppressionRequiredBits, words)) continue;
    // Every suppression that applies also withdraws the per-script fallback, besides clearing its
    // own bit. A later suppression that requires the cleared bit then no longer applies.
    bits[0] &= ~kPdBitFallback;
    clear_bit(bits, static_cast<std::uint64_t>(pd_suppression_bit(s)));
  }

  // The observer sees the final bitset, after the suppressions and before any rule is chosen.
  if (g_bits_observer != nullptr) g_bits_observer(function, bits, words);

  // The first eligible rule whose required bits are all set.
  if (fi != nullptr) {
    // Both arrays are searched by the same template; the narrow one is used whenever it has been
    // filled.
    if (const unsigned char *rule = ix->narrow_positions.empty()
                                        ? first_indexed_rule(ix, ix->positions, fi, bits, words, min_level, key)
                                        : first_indexed_rule(ix, ix->narrow_positions, fi, bits, words,
                                                             min_level, key))
      return rule;
  } else {
    // The first ++slot steps over the null that ended the suppressions: with suppressions in slots
    // 0 and 1 and the null in 2, the rules start at 3.
    for (++slot;; ++slot) {
      const std::uint64_t offset = pd_function_slot(f, slot);
      if (pd_is_null(offset)) break;
      const unsigned char *rule = pd_at(offset);
      if (rule_applies(rule, bits, words, min_level, key)) return rule;
    }
  }

  // No rule: word 0 tells the caller whether the per-script rules are to be tried.
  if (word0 != nullptr) *word0 = bits[0];
  return nullptr;
}

}  // namespace vrex

using namespace vrex;

namespace {

// The request-start test of a first-generation rule over path.
bool request_start_rule_matches(const rule_record *rule, const void *ctx) {
  const char *path = static_cast<const char *>(ctx);
  // The tests run in this order and the first refusal ends them. The false-positive check gets an
  // empty flow, since a request-start check has only a path.
  if (vrex_precheck_script_ext(rule) == 0) return false;
  if (vrex_target_detection_by_map_reverse(path, current_target_set()) != 0) return false;
  return survives_fp_check(rule, "", 0);
}

// The record's address is handed out as the function handle, the same pointer that match_rules
// takes, and it is usable only while the database is mapped.
void report_function(vrex_function_callback callback, const unsigned char *f) {
  callback(pd_function_name(f), nullptr, pd_function_letter(f) != 0 ? 1 : 0,
           static_cast<int>(pd_function_flags(f) & kPdFlagListed), reinterpret_cast<const pd_function *>(f));
}

}  // namespace

extern "C" {

VREX_API void vrex_pd_database_check(check_result *result, const pd_function *function, const char *flow,
                                     uint64_t flow_length, int report, int min_level, int key) {
  // Cleared first, so that every path, including the early return, finishes from a result that
  // says nothing matched.
  std::memset(result, 0, sizeof *result);
  // A record can only be read while its database is mapped.
  if (pd_map() == nullptr || function == nullptr) {
    finish_check_result(result, report);
    return;
  }
  std::uint64_t start = 0;
  vrex_counter_saver_savetimer(&start);
  std::uint64_t word0 = 0;
  const unsigned char *rule = match_rules(function, flow, flow_length, min_level, key, &word0);
  const unsigned char *f = pd_function_bytes(function);
  // The letter is taken as signed, and the addition wraps in 32 bits: a letter of -1 counts under
  // kCounterPdFunctionBase - 1.
  vrex_counter_saver_add_rule(kCounterPdFunctionBase + static_cast<std::uint32_t>(pd_function_letter_signed(f)),
                              start);
  if (rule != nullptr) {
    // Tests what the matched rule requires, not which bits were set: the uppercase step is queued
    // only when the rule itself depends on a parameter bit.
    if ((pd_rule_required_word(rule, 0) & kPdParameterBits) != 0) vrex_queue_buffer_uppercase_last();
    record_pd_rule(result, rule);
  } else if ((word0 & kPdBitFallback) != 0) {
    // The per-script rules mark the first byte of the flow as the chain check does.
    const rule_record *script_rule =
        vrex_script_default_recognizer(pd_function_name(f), const_cast<char *>(flow), flow_length);
    if (script_rule != nullptr) record_rule_match(result, script_rule);
  }
  finish_check_result(result, report);
}

// Returns 0 only when no database is mapped, which tells the caller to use the first-generation
// chains. 1 does not mean a match: it is also returned when the database has no request-start
// function. result is neither cleared nor finished here; the caller does both.
VREX_API int vrex_pd_database_check_rinit(check_result *result, int min_level, int key, const char *data,
                                          uint64_t data_length) {
  const unsigned char *base = pd_map();
  if (base == nullptr) return 0;
  const unsigned char *f = pd_at(pd_header_request_start_function_offset(base));
  if (f == nullptr) return 1;
  std::uint64_t start = 0;
  vrex_counter_saver_savetimer(&start);
  const unsigned char *rule =
      match_rules(reinterpret_cast<const pd_function *>(f), data, data_length, min_level, key, nullptr);
  vrex_counter_saver_add_rule(kCounterRinitPd, start);
  if (rule != nullptr) record_pd_rule(result, rule);
  return 1;
}

VREX_API void vrex_check_chain_rinit(check_result *result, int report, int min_level, int key, const char *path) {
  std::memset(result, 0, sizeof *result);
  // The mapped database is given empty data, and path serves only the first-generation rules. The
  // chains are walked only on 0, so a database without a matching rule does not lead to them.
  if (vrex_pd_database_check_rinit(result, min_level, key, "", 0) == 0) {
    const rule_record *rule =
        first_chain_rule(key, min_level, true, request_start_rule_matches, path);
    if (rule != nullptr) record_rule_match(result, rule);
  }
  finish_check_result(result, report);
}

VREX_API int vrex_pd_database_func_foreach(vrex_function_callback callback) {
  const unsigned char *base = pd_map();
  if (base == nullptr) return 0;
  // The read-mode function has its own header field and is reported ahead of the function table.
  if (const unsigned char *read_mode = pd_at(pd_header_read_mode_function_offset(base)))
    report_function(callback, read_mode);
  // The table has no stored count; a null entry ends it.
  for (std::size_t i = 0;; ++i) {
    const std::uint64_t offset = pd_header_function_entry(base, i);
    if (pd_is_null(offset)) break;
    report_function(callback, pd_at(offset));
  }
  return 1;
}

// Returns 1 when the mapped database supplied the functions and 0 when the first-generation maps
// did. In the second case the callback gets a null handle, as there is no database record.
VREX_API int vrex_func_foreach(vrex_function_callback callback) {
  if (vrex_pd_database_func_foreach(callback) != 0) return 1;
  map *letters = current_function_letters();
  map *flagged = current_flagged_functions();
  if (letters != nullptr) {
    map_iter it = map_iter_();
    while (const char *name = map_next_(letters, &it)) {
      // A function in both maps is reported once, here, with its letter and the flag together.
      const int is_flagged = flagged != nullptr && map_get_(flagged, name) != nullptr ? 1 : 0;
      callback(name, static_cast<const char *>(map_value_(&it)), 1, is_flagged, nullptr);
    }
  }
  if (flagged != nullptr) {
    map_iter it = map_iter_();
    while (const char *name = map_next_(flagged, &it)) {
      // Names that also have a letter were reported by the first loop; skipping them avoids a
      // second callback. With letters {a, b} and flagged {b, c}, only c is reported here.
      if (letters != nullptr && map_get_(letters, name) != nullptr) continue;
      callback(name, nullptr, 0, 1, nullptr);
    }
  }
  return 0;
}

}  // extern "C"
