/*
 * Turns the text of a case file into Case records and reports what is wrong with it by file, line
 * and column. read_case_file parses the text into a tree, as YAML or JSON by the file name, and
 * hands it to a CaseReader, which walks it from the root through the cases down to their calls.
 * The first structural problem throws a CaseFileError that read_case_file turns into an entry of
 * the problem list, so cases are delivered only when the whole file holds.
 */
#include "tools/case_file.h"

#include <exception>
#include <initializer_list>
#include <utility>

#include "compiler/source_reader.h"

namespace vrex::tools {
namespace {

using vrex::compiler::SourceJson;

// Not derived from std::exception, so read_case_file needs a catch of its own for it beside the
// general one.
struct CaseFileError {
  std::string text;
};

class CaseReader {
 public:
  // tree is kept by reference and must outlive the reader. Nodes passed to the methods must come
  // from that tree, since the messages take their positions from it.
  CaseReader(std::string file, const vrex::compiler::SourceTree &tree) : file_(std::move(file)), tree_(tree) {}

  [[noreturn]] void fail(const SourceJson &at, const std::string &message) const {
    const auto p = tree_.at(at);
    throw CaseFileError{file_ + ":" + std::to_string(p.line) + ":" + std::to_string(p.column) + ": " + message};
  }

  // An absent field gives the fallback or, when required, an error at the enclosing object; a
  // field of another type is an error either way. An empty text passes.
  std::string text(const SourceJson &j, const char *key, bool required, const std::string &fallback = "") const {
    if (!j.contains(key)) {
      if (required) fail(j, std::string("field \"") + key + "\" is required");
      return fallback;
    }
    if (!j.at(key).is_string()) fail(j.at(key), std::string("field \"") + key + "\" must be a text");
    return j.at(key).get<std::string>();
  }

  std::optional<std::uint32_t> expect(const SourceJson &j) const {
    if (!j.contains("expect")) fail(j, "field \"expect\" is required: a rule identifier, or \"none\"");
    const SourceJson &e = j.at("expect");
    if (e.is_null() || e == "none") return std::nullopt;
    // The type test comes first, so get is reached only for an unsigned number: -1 and 1.5 fail
    // there, 0 and 2147483648 fail the range, 2147483647 passes.
    if (!e.is_number_unsigned() || e.get<std::uint64_t>() == 0 || e.get<std::uint64_t>() > 0x7FFFFFFF)
      fail(e, "field \"expect\" must be a rule identifier or \"none\"");
    return static_cast<std::uint32_t>(e.get<std::uint64_t>());
  }

  Call call(const SourceJson &j, bool flow_allowed) const {
    // The case's own fields are allowed here because in the short form one object is both the case
    // and its only call.
    check_fields(j, {"function", "flow", "params", "key", "expect", "name", "script", "level", "generations"});
    Call c;
    c.function = text(j, "function", true);
    if (j.contains("flow")) {
      if (!flow_allowed) fail(j.at("flow"), "a call of a sequence has no \"flow\": each call adds its function's letter");
      c.flow = text(j, "flow", true);
      if (c.flow->empty()) fail(j.at("flow"), "the flow must not be empty");
    }
    if (j.contains("params")) {
      if (!j.at("params").is_array()) fail(j.at("params"), "field \"params\" must be a list of texts");
      for (const auto &p : j.at("params")) {
        if (!p.is_string()) fail(p, "a parameter is a text");
        c.params.push_back(p.get<std::string>());
      }
      if (c.params.size() > 10) fail(j.at("params"), "a call has at most 10 parameters");
    }
    if (j.contains("key")) {
      if (!j.at("key").is_number_integer()) fail(j.at("key"), "field \"key\" must be a whole number");
      c.key = j.at("key").get<int>();
    }
    c.expect = expect(j);
    return c;
  }

  Case one(const SourceJson &j, std::size_t index) const {
    if (!j.is_object()) fail(j, "a case must be an object");
    Case k;
    k.where = file_ + ":" + std::to_string(tree_.at(j).line);
    k.name = text(j, "name", false, "case " + std::to_string(index + 1));
    k.script = text(j, "script", false, k.script);
    if (j.contains("level")) {
      if (!j.at("level").is_number_integer()) fail(j.at("level"), "field \"level\" must be a whole number");
      k.level = j.at("level").get<int>();
    }
    if (j.contains("generations")) {
      const SourceJson &g = j.at("generations");
      if (!g.is_array() || g.empty()) fail(g, "field \"generations\" lists \"v1\", \"v2\" or both");
      // Both start as true in Case, so they are cleared before the list is read: ["v2"] leaves v1
      // false and v2 true.
      k.v1 = k.v2 = false;
      for (const auto &e : g) {
        if (e == "v1") k.v1 = true;
        else if (e == "v2") k.v2 = true;
        else fail(e, "field \"generations\" lists only \"v1\" and \"v2\"");
      }
    }
    if (j.contains("calls")) {
      // With a list of calls, fields such as "expect" belong to the single calls and are refused
      // at the case itself.
      check_fields(j, {"name", "script", "level", "generations", "calls"});
      if (!j.at("calls").is_array() || j.at("calls").empty()) fail(j.at("calls"), "field \"calls\" must be a non-empty list");
      for (const auto &c : j.at("calls")) {
        if (!c.is_object()) fail(c, "a call must be an object");
        k.calls.push_back(call(c, false));
      }
    } else {
      k.calls.push_back(call(j, true));
    }
    return k;
  }

  // Accepts a bare list or an object whose only field is "cases". An empty list is valid and gives
  // no cases.
  std::vector<Case> all(const SourceJson &root) const {
    const SourceJson *list = &root;
    if (root.is_object()) {
      check_fields(root, {"cases"});
      if (!root.contains("cases")) fail(root, "field \"cases\" is required");
      list = &root.at("cases");
    }
    if (!list->is_array()) fail(*list, "the cases must be a list");
    std::vector<Case> out;
    for (std::size_t i = 0; i < list->size(); ++i) out.push_back(one((*list)[i], i));
    return out;
  }

 private:
  void check_fields(const SourceJson &j, std::initializer_list<const char *> allowed) const {
    for (auto it = j.begin(); it != j.end(); ++it) {
      bool ok = false;
      for (const char *a : allowed) ok = ok || it.key() == a;
      if (!ok) {
        // Looked up with key_at rather than at, which is why this error is not raised through
        // fail.
        const auto p = tree_.key_at(it.value());
        throw CaseFileError{file_ + ":" + std::to_string(p.line) + ":" + std::to_string(p.column) + ": unknown field \"" +
                            it.key() + "\""};
      }
    }
  }

  std::string file_;
  const vrex::compiler::SourceTree &tree_;
};

}  // namespace

bool read_case_file(const std::string &text, const std::string &file_name, std::vector<Case> *cases,
                    std::vector<std::string> *problems) {
  vrex::compiler::SourceTree tree;
  std::vector<vrex::compiler::SourceProblem> found;
  const bool yaml = vrex::compiler::is_yaml_name(file_name);
  if (!(yaml ? vrex::compiler::read_yaml_source(text, &tree, &found)
             : vrex::compiler::read_json_source(text, &tree, &found))) {
    for (const auto &p : found)
      problems->push_back(file_name + ":" + std::to_string(p.pos.line) + ":" + std::to_string(p.pos.column) + ": " +
                          p.message);
    return false;
  }
  // *cases is assigned only after all() returns, so a failure in here leaves the caller's list as
  // it was.
  try {
    *cases = CaseReader(file_name, tree).all(tree.root);
  } catch (const CaseFileError &e) {
    problems->push_back(e.text);
    return false;
  } catch (const std::exception &e) {
    // A value the reader took for another type than the tree holds: still a problem of the file.
    problems->push_back(file_name + ":1:1: " + e.what());
    return false;
  }
  return true;
}

}  // namespace vrex::tools
