// Diagnostics of the rules compiler: the collector of errors and warnings at their source
// positions, and the reader of one source item's fields that reports what is wrong with them.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "compiler/compile_rules.h"
#include "compiler/source_model.h"

namespace vrex::compiler::stages {

// Collects compile errors and warnings with their source positions, and reads typed fields out of
// parsed JSON items, recording each problem instead of throwing. A Reader serves one item and
// borrows a Context: it turns the JSON value at fault into a line and column through at() or
// key_at(), then files the message under the item's name. Its field readers return an empty result
// or false after reporting, so reading can go on and one run can gather several errors. failed()
// looks at the error list alone, so ask it before take() moves that list out.
class Context {
 public:
  Context(std::string file, const SourceTree *tree) : file_(std::move(file)), tree_(tree) {}
  void error(const std::string &item, const std::string &message, SourcePos pos = {}) {
    errors_.push_back({Diagnostic::kError, file_, pos.line, pos.column, item, message});
  }
  void warning(const std::string &item, const std::string &message, SourcePos pos = {}) {
    warnings_.push_back({Diagnostic::kWarning, file_, pos.line, pos.column, item, message});
  }
  // Without a tree this yields a default SourcePos, so messages are still recorded, only with no
  // position looked up.
  SourcePos at(const json &v) const { return tree_ != nullptr ? tree_->at(v) : SourcePos{}; }
  SourcePos key_at(const json &v) const { return tree_ != nullptr ? tree_->key_at(v) : SourcePos{}; }
  bool failed() const { return !errors_.empty(); }
  std::vector<Diagnostic> take() { return std::move(errors_); }
  std::vector<Diagnostic> take_warnings() { return std::move(warnings_); }

 private:
  std::string file_;
  // Borrowed and possibly null; a tree that is given must outlive this collector.
  const SourceTree *tree_;
  std::vector<Diagnostic> errors_, warnings_;
};

class Reader {
 public:
  // node: the item's own value, where its messages point unless a field is named.
  Reader(Context &cx, std::string item, const json *node = nullptr) : cx_(cx), item_(std::move(item)), node_(node) {}
  const std::string &item() const { return item_; }
  void error(const std::string &m) { cx_.error(item_, m, node_ != nullptr ? cx_.at(*node_) : SourcePos{}); }
  void error_at(const json &where, const std::string &m) { cx_.error(item_, m, cx_.at(where)); }
  void warning_at(const json &where, const std::string &m) { cx_.warning(item_, m, cx_.at(where)); }
  // At field key of object j when it is there, else at j.
  void error_field(const json &j, const char *key, const std::string &m) {
    if (j.is_object() && j.contains(key))
      error_at(j.at(key), m);
    else
      error_at(j, m);
  }
  Context &context() { return cx_; }

  // False covers both a value of the wrong type and a stray key. The scan goes on after a stray
  // key, so one pass reports them all.
  bool object(const json &j, const std::set<std::string> &allowed) {
    if (!j.is_object()) {
      error_at(j, "must be an object");
      return false;
    }
    bool ok = true;
    for (auto it = j.begin(); it != j.end(); ++it)
      if (!allowed.count(it.key())) {
        cx_.error(item_, "unknown field " + in_quotes(it.key()), cx_.key_at(it.value()));
        ok = false;
      }
    return ok;
  }

  // An empty result means absent or rejected; only a rejected or missing required field leaves an
  // error. An empty text is accepted.
  std::optional<std::string> string(const json &j, const char *key, bool required = false) {
    if (!j.contains(key)) {
      if (required) error_at(j, std::string("field ") + in_quotes(key) + " is required");
      return std::nullopt;
    }
    const json &v = j.at(key);
    if (!v.is_string()) {
      error_at(v, std::string("field ") + in_quotes(key) + " must be a text");
      return std::nullopt;
    }
    std::string s = v.get<std::string>();
    // JSON can carry a NUL as an escape, and code working from c_str() would see the text end
    // there.
    if (s.find('\0') != std::string::npos) {
      error_at(v, std::string("field ") + in_quotes(key) + " holds a NUL byte");
      return std::nullopt;
    }
    return s;
  }

  std::optional<std::int64_t> integer(const json &j, const char *key, std::int64_t lo, std::int64_t hi,
                                      bool required = false) {
    if (!j.contains(key)) {
      if (required) error_at(j, std::string("field ") + in_quotes(key) + " is required");
      return std::nullopt;
    }
    const json &v = j.at(key);
    // The test is on the stored JSON type, so 3.0 is refused although its value is whole.
    if (!v.is_number_integer()) {
      error_at(v, std::string("field ") + in_quotes(key) + " must be a whole number");
      return std::nullopt;
    }
    const bool is_unsigned = v.is_number_unsigned();
    // Clamped before the cast so a huge value cannot turn negative: 18446744073709551615 becomes
    // 9223372036854775807, which then fails the check against any smaller hi.
    const std::int64_t n = is_unsigned ? static_cast<std::int64_t>(std::min<std::uint64_t>(v.get<std::uint64_t>(), INT64_MAX))
                                       : v.get<std::int64_t>();
    if (n < lo || n > hi) {
      error_at(v, std::string("field ") + in_quotes(key) + " must lie in " + std::to_string(lo) + " to " + std::to_string(hi));
      return std::nullopt;
    }
    return n;
  }

  // An absent field and one of the wrong type both read as false; only the latter records an
  // error.
  bool boolean(const json &j, const char *key) {
    if (!j.contains(key)) return false;
    if (!j.at(key).is_boolean()) {
      error_at(j.at(key), std::string("field ") + in_quotes(key) + " must be true or false");
      return false;
    }
    return j.at(key).get<bool>();
  }

  // An empty list gives an empty vector, unlike an absent field, which gives no value. The first
  // bad item discards the whole list.
  std::optional<std::vector<std::string>> strings(const json &j, const char *key, bool nonempty_items = true) {
    if (!j.contains(key)) return std::nullopt;
    const json &v = j.at(key);
    if (!v.is_array()) {
      error_at(v, std::string("field ") + in_quotes(key) + " must be a list of texts");
      return std::nullopt;
    }
    std::vector<std::string> out;
    for (const auto &e : v) {
      // The type test must come first, because get<std::string>() throws on a value that is not a
      // string.
      if (!e.is_string() || e.get<std::string>().find('\0') != std::string::npos ||
          (nonempty_items && e.get<std::string>().empty())) {
        error_at(e, std::string("field ") + in_quotes(key) + " must hold only non-empty texts");
        return std::nullopt;
      }
      out.push_back(e.get<std::string>());
    }
    return out;
  }

 private:
  Context &cx_;
  std::string item_;
  // Borrowed like cx_, so both must outlive the Reader; null leaves error() without a position.
  const json *node_;
};

}  // namespace vrex::compiler::stages
