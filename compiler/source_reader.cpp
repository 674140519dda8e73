#include "compiler/source_reader.h"

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string_view>

namespace vrex::compiler {

SourcePos SourceTree::at(const SourceJson &v) const {
  auto it = value_pos.find(&v);
  return it == value_pos.end() ? SourcePos{} : it->second;
}

// The root and array elements have no key entry and fall back to the position of the value.
SourcePos SourceTree::key_at(const SourceJson &v) const {
  auto it = key_pos.find(&v);
  return it == key_pos.end() ? at(v) : it->second;
}

bool is_yaml_name(const std::string &file_name) {
  auto ends = [&](const char *s) {
    const std::size_t n = std::strlen(s);
    // The size test comes first because the subtraction would wrap around for a name shorter than
    // the ending. The comparison is case-sensitive.
    return file_name.size() >= n && file_name.compare(file_name.size() - n, n, s) == 0;
  };
  return ends(".yaml") || ends(".yml");
}

namespace {

std::string in_quotes(const std::string &s) { return "\"" + s + "\""; }

// Where a "//" comment that starts at from ends: at the first line feed, carriage return or NUL
// byte, as the JSON parser ends it (npos: at the end of the text). Every walk over JSON text skips
// comments this way, so that none sees brackets the parser does not, or misses ones it does.
std::size_t line_comment_end(const std::string &s, std::size_t from) {
  return s.find_first_of(std::string_view("\n\r\0", 3), from);
}

// ---- Limits ----------------------------------------------------------------------------------------

SourcePos offset_pos(const std::string &text, std::size_t offset) {
  SourcePos p{1, 1};
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++p.line;
      p.column = 1;
    } else {
      ++p.column;
    }
  }
  return p;
}

const std::string &too_many_members() {
  static const std::string m = "objects with too many members: the squares of their member counts add up to more than " +
                               std::to_string(kMaxSourceMemberSquares);
  return m;
}

const std::string &too_deep() {
  static const std::string m = "lists and objects nest deeper than " + std::to_string(kMaxSourceDepth) + " levels";
  return m;
}

bool within_size(const std::string &text, std::vector<SourceProblem> *problems) {
  if (text.size() <= kMaxSourceBytes) return true;
  problems->push_back(
      {offset_pos(text, kMaxSourceBytes), "the source is larger than " + std::to_string(kMaxSourceBytes >> 20) + " MiB"});
  return false;
}

// The nesting and the number of keys and values of a JSON text, from its brackets and separators
// outside strings and comments: one pass, no recursion, nothing built. Runs before the parser.
bool json_within_limits(const std::string &s, std::vector<SourceProblem> *problems) {
  int depth = 0;
  std::size_t values = 1;
  // Members so far of each open object (0 for a list), and the squares of all member counts: an
  // object's square grows by 2n + 1 with its member n + 1, so an object never closed counts too.
  std::size_t members[kMaxSourceDepth + 1] = {};
  std::uint64_t squares = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') {
      for (++i; i < s.size() && s[i] != '"'; ++i)
        if (s[i] == '\\') ++i;
      continue;
    }
    if (c == '/' && i + 1 < s.size() && (s[i + 1] == '/' || s[i + 1] == '*')) {
      const std::size_t end = s[i + 1] == '/' ? line_comment_end(s, i) : s.find("*/", i + 2);
      if (end == std::string::npos) break;
      i = s[i + 1] == '/' ? end : end + 1;
      continue;
    }
    if (c == '[' || c == '{') {
      if (++depth > kMaxSourceDepth) {
        problems->push_back({offset_pos(s, i), too_deep()});
        return false;
      }
      members[depth] = 0;
    } else if (c == ']' || c == '}') {
      if (depth > 0) --depth;
      continue;
    } else if (c == ':') {
      squares += 2 * members[depth]++ + 1;
      if (squares > kMaxSourceMemberSquares) {
        problems->push_back({offset_pos(s, i), too_many_members()});
        return false;
      }
    } else if (c != ',') {
      continue;
    }
    // Each opening bracket is one value, each separator comes before one more key or value.
    if (++values > kMaxSourceNodes) {
      problems->push_back({offset_pos(s, i), "more than " + std::to_string(kMaxSourceNodes) + " keys and values"});
      return false;
    }
  }
  return true;
}

// ---- JSON ------------------------------------------------------------------------------------------

// Walks the text of a document the parser accepted, token by token, beside the tree the parser made
// of it, and records where each node and key starts. The walk follows the text alone (the tree only
// receives positions), so a key given twice, which the tree holds once, cannot lead it astray.
class JsonPositions {
 public:
  JsonPositions(const std::string &text, SourceTree *tree, std::vector<SourceProblem> *problems)
      : s_(text), tree_(tree), problems_(problems) {
    // Offsets at which lines start, in ascending order as the binary search in pos() requires; the
    // first line starts at 0 even in an empty text.
    line_starts_.push_back(0);
    for (std::size_t k = 0; k < s_.size(); ++k)
      if (s_[k] == '\n') line_starts_.push_back(k + 1);
    // A UTF-8 byte order mark is stepped over, as it is no token. It still counts in columns, so a
    // value right after it is at column 4.
    if (s_.compare(0, 3, "\xEF\xBB\xBF") == 0) i_ = 3;
  }

  void walk() { value(&tree_->root); }

  SourcePos pos(std::size_t offset) const {
    const auto it = std::upper_bound(line_starts_.begin(), line_starts_.end(), offset);
    const std::size_t line = static_cast<std::size_t>(it - line_starts_.begin());
    return {static_cast<int>(line), static_cast<int>(offset - line_starts_[line - 1] + 1)};
  }

 private:
  bool more() const { return i_ < s_.size(); }

  // Whitespace, separators and comments.
  void skip() {
    while (more()) {
      const char c = s_[i_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == ':') {
        ++i_;
      } else if (c == '/' && i_ + 1 < s_.size() && s_[i_ + 1] == '/') {
        const std::size_t e = line_comment_end(s_, i_);
        i_ = e == std::string::npos ? s_.size() : e + 1;
      } else if (c == '/' && i_ + 1 < s_.size() && s_[i_ + 1] == '*') {
        const std::size_t e = s_.find("*/", i_ + 2);
        i_ = e == std::string::npos ? s_.size() : e + 2;
      } else {
        break;
      }
    }
  }

  // Returns the offset just past the closing quote of the string opening at `from`. A backslash
  // takes the next byte with it, so an escaped quote does not end the string. The result is capped
  // at the text size.
  std::size_t string_end(std::size_t from) const {
    std::size_t j = from + 1;
    while (j < s_.size() && s_[j] != '"') j += s_[j] == '\\' ? 2 : 1;
    return std::min(j + 1, s_.size());
  }

  // Consumes exactly one value, recursing into containers. `v` may be null when the tree has no
  // matching node; the text is still consumed so that the following tokens stay aligned, but no
  // position is recorded for it.
  void value(const SourceJson *v) {
    skip();
    if (!more()) return;
    if (v != nullptr) tree_->value_pos[v] = pos(i_);
    const char c = s_[i_];
    if (c == '{') {
      ++i_;
      // Keys met so far in this object only; the same key in a nested object is no duplicate.
      std::set<std::string> seen;
      for (;;) {
        skip();
        if (!more() || s_[i_] == '}') break;
        const std::size_t k = i_, e = string_end(i_);
        std::string key;
        try {
          key = SourceJson::parse(s_.substr(k, e - k)).get<std::string>();
        } catch (const std::exception &) {
        }
        i_ = e;
        const SourceJson *child = nullptr;
        if (v != nullptr && v->is_object())
          if (auto it = v->find(key); it != v->end()) child = &*it;
        if (!seen.insert(key).second) problems_->push_back({pos(k), "field " + in_quotes(key) + " is given twice in this object"});
        if (child != nullptr) tree_->key_pos[child] = pos(k);
        value(child);
      }
      ++i_;
    } else if (c == '[') {
      ++i_;
      std::size_t index = 0;
      for (;;) {
        skip();
        if (!more() || s_[i_] == ']') break;
        // Elements are matched by their order in the text; past the end of the array the child is
        // null.
        const SourceJson *child = v != nullptr && v->is_array() && index < v->size() ? &(*v)[index] : nullptr;
        ++index;
        value(child);
      }
      ++i_;
    } else if (c == '"') {
      i_ = string_end(i_);
    } else {
      while (more() && std::strchr(" \t\r\n,:]}/", s_[i_]) == nullptr) ++i_;
    }
  }

  const std::string &s_;
  std::size_t i_ = 0;
  SourceTree *tree_;
  std::vector<SourceProblem> *problems_;
  std::vector<std::size_t> line_starts_;
};

// ---- YAML ------------------------------------------------------------------------------------------

// A mark the parser left unset (-1) stands for the start of the text: every problem has a place.
SourcePos mark_pos(const YAML::Mark &m) { return {m.line < 0 ? 1 : m.line + 1, m.column < 0 ? 1 : m.column + 1}; }

// A plain (unquoted, untagged) scalar read as the JSON value it spells: null, true/false, a whole
// number or a decimal number; any other text stays a text.
SourceJson plain_scalar(const std::string &s) {
  // Checks run from the narrowest form to the widest. "12" becomes an unsigned number, "-3" a
  // signed one, "1.5" a double, while "1-2" and "1.2.3" stay texts because the conversion stops
  // before their end.
  static const std::set<std::string> nulls = {"", "~", "null", "Null", "NULL"};
  static const std::set<std::string> trues = {"true", "True", "TRUE"}, falses = {"false", "False", "FALSE"};
  if (nulls.count(s)) return nullptr;
  if (trues.count(s)) return true;
  if (falses.count(s)) return false;
  const char *b = s.c_str();
  char *end = nullptr;
  // The strto functions set errno on overflow but never clear it, so an old value would make a
  // good number look out of range. A whole number too large for 64 bits stays a text instead of
  // being clamped.
  errno = 0;
  if (s.find_first_not_of("+-0123456789") == std::string::npos) {
    if (s[0] == '-') {
      const long long n = std::strtoll(b, &end, 10);
      if (errno == 0 && *end == '\0') return static_cast<std::int64_t>(n);
    } else {
      const unsigned long long n = std::strtoull(b, &end, 10);
      if (errno == 0 && *end == '\0') return static_cast<std::uint64_t>(n);
    }
    return s;
  }
  if (s.find_first_not_of("+-0123456789.eE") == std::string::npos) {
    const double d = std::strtod(b, &end);
    if (errno == 0 && *end == '\0') return d;
  }
  return s;
}

// The nesting and the number of values of a loaded YAML document once its aliases are expanded (as
// the tree will be built), walked depth first and stopped at the first limit passed: at most
// kMaxSourceNodes steps and kMaxSourceDepth levels, whatever the aliases multiply to. Too many
// values are reported at the top-level value being walked (outer): an expanded node's own place
// is that of its anchor, far from the alias that multiplied it.
bool yaml_within_limits(const YAML::Node &n, int depth, std::size_t *nodes, std::uint64_t *squares,
                        std::vector<SourceProblem> *problems, SourcePos outer = {}) {
  if (depth <= 1) outer = mark_pos(n.Mark());
  if (++*nodes > kMaxSourceNodes) {
    problems->push_back({outer, "more than " + std::to_string(kMaxSourceNodes) + " values once its aliases are expanded"});
    return false;
  }
  if (!n.IsMap() && !n.IsSequence()) return true;
  if (depth + 1 > kMaxSourceDepth) {
    problems->push_back({mark_pos(n.Mark()), too_deep()});
    return false;
  }
  if (n.IsMap()) {
    const std::uint64_t members = n.size();
    *squares += members * members;
    if (*squares > kMaxSourceMemberSquares) {
      problems->push_back({mark_pos(n.Mark()), too_many_members()});
      return false;
    }
    for (auto it = n.begin(); it != n.end(); ++it)
      if (!yaml_within_limits(it->first, depth + 1, nodes, squares, problems, outer) ||
          !yaml_within_limits(it->second, depth + 1, nodes, squares, problems, outer))
        return false;
  } else {
    for (const auto &e : n)
      if (!yaml_within_limits(e, depth + 1, nodes, squares, problems, outer)) return false;
  }
  return true;
}

// A limit passed by the text, thrown out of the parser by the counter below.
struct YamlOverLimit {
  SourcePos pos;
  std::string message;
};

// Counts the values and the nesting of a YAML text as the parser's events come, before any node is
// built (the document held in memory grows with its values), and stops the parse at the first
// limit passed. Aliases count once here; expanded, they are counted on the loaded document.
class YamlCounter : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark &) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark &m, YAML::anchor_t) override { value(m); }
  void OnAlias(const YAML::Mark &m, YAML::anchor_t) override { value(m); }
  void OnScalar(const YAML::Mark &m, const std::string &, YAML::anchor_t, const std::string &) override { value(m); }
  void OnSequenceStart(const YAML::Mark &m, const std::string &, YAML::anchor_t, YAML::EmitterStyle::value) override {
    open(m);
  }
  void OnSequenceEnd() override { --depth_; }
  void OnMapStart(const YAML::Mark &m, const std::string &, YAML::anchor_t, YAML::EmitterStyle::value) override {
    open(m);
  }
  void OnMapEnd() override { --depth_; }

 private:
  void value(const YAML::Mark &m) {
    if (++values_ > kMaxSourceNodes)
      throw YamlOverLimit{mark_pos(m), "more than " + std::to_string(kMaxSourceNodes) + " values"};
  }
  void open(const YAML::Mark &m) {
    value(m);
    if (++depth_ > kMaxSourceDepth) throw YamlOverLimit{mark_pos(m), too_deep()};
  }
  std::size_t values_ = 0;
  int depth_ = 0;
};

// Builds the tree; keys given twice are problems.
SourceJson from_yaml(const YAML::Node &n, std::vector<SourceProblem> *problems) {
  switch (n.Type()) {
    case YAML::NodeType::Map: {
      SourceJson out = SourceJson::object();
      for (auto it = n.begin(); it != n.end(); ++it) {
        if (!it->first.IsScalar()) {
          problems->push_back({mark_pos(it->first.Mark()), "a key must be a plain text"});
          continue;
        }
        const std::string key = it->first.Scalar();
        // The first occurrence wins and the repeated value is not read, so problems inside it are
        // not reported.
        if (out.contains(key)) {
          problems->push_back({mark_pos(it->first.Mark()), "field " + in_quotes(key) + " is given twice in this object"});
          continue;
        }
        out[key] = from_yaml(it->second, problems);
      }
      return out;
    }
    case YAML::NodeType::Sequence: {
      SourceJson out = SourceJson::array();
      for (const auto &e : n) out.push_back(from_yaml(e, problems));
      return out;
    }
    case YAML::NodeType::Scalar:
      // "?" is the tag of a plain scalar; a quoted one ("!") or an explicit tag stays a text.
      return n.Tag() == "?" ? plain_scalar(n.Scalar()) : SourceJson(n.Scalar());
    default:
      return nullptr;
  }
}

// Records the positions once the tree is complete (building it moves its nodes).
void yaml_positions(const YAML::Node &n, const SourceJson &v, SourceTree *tree) {
  // Must be given the same node that `v` was built from, since both are descended in parallel.
  tree->value_pos[&v] = mark_pos(n.Mark());
  if (n.IsMap() && v.is_object()) {
    std::set<std::string> done;
    for (auto it = n.begin(); it != n.end(); ++it) {
      // Skips the keys that from_yaml skipped, keeping the position of the first occurrence.
      if (!it->first.IsScalar() || !done.insert(it->first.Scalar()).second) continue;
      auto member = v.find(it->first.Scalar());
      if (member == v.end()) continue;
      tree->key_pos[&*member] = mark_pos(it->first.Mark());
      yaml_positions(it->second, *member, tree);
    }
  } else if (n.IsSequence() && v.is_array()) {
    std::size_t i = 0;
    for (const auto &e : n) {
      if (i >= v.size()) break;
      yaml_positions(e, v[i++], tree);
    }
  }
}

}  // namespace

bool read_json_source(const std::string &text, SourceTree *out, std::vector<SourceProblem> *problems) {
  if (!within_size(text, problems) || !json_within_limits(text, problems)) return false;
  try {
    out->root = SourceJson::parse(text, nullptr, true, true);  // comments allowed
  } catch (const SourceJson::parse_error &e) {
    // The library's position is that of the last byte it read.
    JsonPositions where(text, out, problems);
    std::string what = e.what();
    if (auto at = what.find(": ", what.find("parse error")); at != std::string::npos) what = what.substr(at + 2);
    const std::size_t offset = e.byte > 0 ? std::min<std::size_t>(e.byte - 1, text.empty() ? 0 : text.size() - 1) : 0;
    problems->push_back({text.empty() ? SourcePos{1, 1} : where.pos(offset), "syntax error: " + what});
    return false;
  } catch (const SourceJson::out_of_range &e) {
    // A number past the range of a double ("1e999"): the library names the number, not its place,
    // so the first spelling of it in the text stands for the place.
    const std::string what = e.what();
    const std::size_t open = what.find('\''), close = what.rfind('\'');
    const std::string number = open != std::string::npos && close > open ? what.substr(open + 1, close - open - 1) : "";
    const std::size_t at = number.empty() ? std::string::npos : text.find(number);
    problems->push_back({at == std::string::npos ? SourcePos{1, 1} : offset_pos(text, at),
                         "number out of range: " + (number.empty() ? what : number)});
    return false;
  }
  const std::size_t before = problems->size();
  JsonPositions(text, out, problems).walk();
  return problems->size() == before;
}

bool read_yaml_source(const std::string &text, SourceTree *out, std::vector<SourceProblem> *problems) {
  if (!within_size(text, problems)) return false;
  YAML::Node doc;
  try {
    std::istringstream in(text);
    YAML::Parser counting(in);
    YamlCounter counter;
    counting.HandleNextDocument(counter);  // YAML::Load reads the first document alone too
    doc = YAML::Load(text);
  } catch (const YamlOverLimit &e) {
    problems->push_back({e.pos, e.message});
    return false;
  } catch (const YAML::DeepRecursion &e) {
    // The parser's own guard, far deeper than the limit, against its recursion.
    problems->push_back({mark_pos(e.mark), too_deep()});
    return false;
  } catch (const YAML::ParserException &e) {
    problems->push_back({mark_pos(e.mark), "syntax error: " + e.msg});
    return false;
  } catch (const YAML::Exception &e) {
    problems->push_back({mark_pos(e.mark), e.msg});
    return false;
  }
  std::size_t nodes = 0;
  std::uint64_t squares = 0;
  if (!yaml_within_limits(doc, 0, &nodes, &squares, problems)) return false;
  const std::size_t before = problems->size();
  out->root = from_yaml(doc, problems);
  if (problems->size() != before) return false;
  yaml_positions(doc, out->root, out);
  return true;
}

bool read_source_file(const char *path, std::string *out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->clear();
  char buf[1 << 16];
  while (out->size() <= kMaxSourceBytes && in.read(buf, sizeof buf).gcount() > 0)
    out->append(buf, static_cast<std::size_t>(in.gcount()));
  if (out->size() > kMaxSourceBytes + 1) out->resize(kMaxSourceBytes + 1);
  return !in.bad();
}

}  // namespace vrex::compiler
