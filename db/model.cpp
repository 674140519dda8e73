#include "db/model.h"

#include "db/chain_index.h"

// The current model: set and cleared by the database loader, read by every check.
static rules_root *g_current_root = nullptr;
static map *g_function_letters = nullptr;
static map *g_domain_names = nullptr;
static map *g_flagged_functions = nullptr;
static const fp_set *g_global_fp_set = nullptr;
static const rev_set *g_target_set = nullptr;

namespace vrex {

rules_root *current_root() { return g_current_root; }
map *current_function_letters() { return g_function_letters; }
map *current_domain_names() { return g_domain_names; }
map *current_flagged_functions() { return g_flagged_functions; }
const fp_set *current_global_fp_set() { return g_global_fp_set; }
const rev_set *current_target_set() { return g_target_set; }

void clear_current_model() {
  release_chain_index();
  g_current_root = nullptr;
  g_function_letters = nullptr;
  g_domain_names = nullptr;
  g_flagged_functions = nullptr;
  g_global_fp_set = nullptr;
  g_target_set = nullptr;
}

void set_current_root_only(rules_root *root) {
  clear_current_model();
  g_current_root = root;
}

void set_current_model(rules_root *root) {
  clear_current_model();
  if (root == nullptr) return;
  g_current_root = root;
  g_function_letters = function_letters(root);
  g_domain_names = domain_names(root);
  g_flagged_functions = flagged_functions(root);
  g_global_fp_set = global_fp_set(root);
  g_target_set = target_set(root);
  build_chain_index(root);
}

}  // namespace vrex

extern "C" VREX_API rules_root *vrex_get_global_data(void) { return g_current_root; }
