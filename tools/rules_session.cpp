/*
 * Loads one generation of a compiled install into the library's process-wide state and reads back
 * the functions it hooks. load_install drops what was loaded before, points the library at the
 * directory, loads, and checks that it got the generation asked for. hooked_functions gathers its
 * reports through a file-level pointer, so it needs a finished load and must not run twice at
 * once.
 */
#include "tools/rules_session.h"

#include "db/pd_database.h"
#include "util/paths.h"

namespace vrex::tools {

const char *generation_name(Generation g) { return g == Generation::kFirst ? "v1" : "v2"; }

std::string load_install(const std::string &dir, Generation g) {
  release_install();
  set_data_dir_for_tests(dir.c_str());
  if (g == Generation::kFirst)
    vrex_pd_set_v2_database_paths("", "");  // no such file: the loader goes on to the first generation
  else
    pd_use_default_database_paths();
  const int code = vrex_make_global_copy(nullptr);
  if (code != VREX_LOAD_OK) return "no first-generation database could be loaded (load code " + std::to_string(code) + ")";
  // Version 1 stands for the second generation. Asking for kSecond and getting version 0 gives
  // true != false, so the load is undone and reported as a failure.
  if ((g == Generation::kSecond) != (vrex_get_database_version() == 1)) {
    release_install();
    return g == Generation::kSecond ? "no second-generation database (.rules.v2) could be loaded"
                                    : "the first-generation database could not be chosen";
  }
  vrex_set_exclude_list_opt(1);
  vrex_load_exclude_list("");
  return "";
}

void release_install() {
  vrex_free_queue();
  vrex_free_exclude_list();
  stat_rgx_time = vrex_file_time{0, 0};  // else the next load skips the list as one already seen
  vrex_free_global_copy();
}

namespace {

// Set while hooked_functions runs, because the callback has no argument that could carry the map.
std::map<std::string, Hook> *g_collecting = nullptr;

void collect(const char *name, const char *letter_entry, int has_letter, int flagged, const pd_function *record) {
  if (name == nullptr || g_collecting->count(name)) return;
  Hook h;
  h.flagged = flagged != 0;
  h.record = record;
  if (record != nullptr) {
    char info[3];
    vrex_pd_database_make_info(record, info);
    h.letter = has_letter ? static_cast<unsigned char>(info[0]) : 0;
  } else if (letter_entry != nullptr && has_letter) {
    h.letter = static_cast<unsigned char>(letter_entry[0]);
    const int flags = vrex_get_params_flags(letter_entry);
    // A digit outside 0 to 9 is recorded as 0, the same as no parameter check.
    h.param_flags = flags >= 0 && flags <= 9 ? flags : 0;
  }
  g_collecting->emplace(name, h);
}

}  // namespace

bool help_or_version(const std::string &arg, const char *tool, void (*usage)(FILE *)) {
  if (arg == "-h" || arg == "--help") {
    usage(stdout);
    return true;
  }
  if (arg == "-V" || arg == "--version") {
    std::printf("%s %s\n", tool, VREX_VERSION_TEXT);
    return true;
  }
  return false;
}

std::map<std::string, Hook> hooked_functions() {
  std::map<std::string, Hook> out;
  g_collecting = &out;
  vrex_func_foreach(collect);
  g_collecting = nullptr;
  return out;
}

}  // namespace vrex::tools
