/*
 * Holds the one current root and five pointers into it, which the getters hand out without
 * copying. Both setters go through the clear function first, so pointers and chain index of the
 * previous model never mix with the new one.
 */
#include "db/model.h"

#include "db/chain_index.h"

namespace {

// The current model, the module's process-wide state: set and cleared by the database loader, read
// by every check. clear_current_model is its reset.
struct CurrentModel {
  rules_root *root = nullptr;
  map *function_letters = nullptr;
  map *domain_names = nullptr;
  map *flagged_functions = nullptr;
  const fp_set *global_fp_set = nullptr;
  const rev_set *target_set = nullptr;
};
CurrentModel g_model;

}  // namespace

namespace vrex {

rules_root *current_root() { return g_model.root; }
map *current_function_letters() { return g_model.function_letters; }
map *current_domain_names() { return g_model.domain_names; }
map *current_flagged_functions() { return g_model.flagged_functions; }
const fp_set *current_global_fp_set() { return g_model.global_fp_set; }
const rev_set *current_target_set() { return g_model.target_set; }

void clear_current_model() {
  release_chain_index();
  g_model = {};
}

void set_current_root_only(rules_root *root) {
  clear_current_model();
  g_model.root = root;
}

void set_current_model(rules_root *root, bool build_index) {
  // Runs before the null test, so a null root still drops the old model.
  clear_current_model();
  if (root == nullptr) return;
  g_model.root = root;
  // These are addresses inside the root, so they must be cleared before its region is released.
  g_model.function_letters = function_letters(root);
  g_model.domain_names = domain_names(root);
  g_model.flagged_functions = flagged_functions(root);
  g_model.global_fp_set = global_fp_set(root);
  g_model.target_set = target_set(root);
  // A caller passing false must provide its index afterwards, since the clear above releases any
  // earlier one.
  if (build_index) build_chain_index(root);
}

}  // namespace vrex

extern "C" VREX_API rules_root *vrex_get_global_data(void) { return g_model.root; }
