// A text-template interpreter for the URL templates of external routes: actions in "{{" "}}"
// with trim markers, fields, variables, pipelines, if/else/with/range/end, the comparison and
// logic functions and printf/print/println/urlquery/html/js/len/index. Templates are named
// with {{define "name"}}...{{end}}. Whatever else the template language knows (comments,
// template/block/break/continue, other functions) fails to parse, naming what it met. Output
// is not escaped: it is the text the actions print.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pkg/helpers/result.h"

namespace helmix::gotmpl {

class Value;
using List = std::vector<Value>;
using Map = std::map<std::string, Value, std::less<>>;

// A value the templates work on: nothing (nil), a bool, a signed integer, a float, a text,
// a list or a map from text. Lists and maps are shared, so copies are cheap.
class Value {
 public:
  enum class Kind : uint8_t { kNil, kBool, kInt, kFloat, kString, kList, kMap };

  Value() = default;
  Value(bool b) : v_(b) {}                           // NOLINT(google-explicit-constructor)
  Value(int v) : v_(int64_t{v}) {}                   // NOLINT
  Value(int64_t v) : v_(v) {}                        // NOLINT
  Value(double v) : v_(v) {}                         // NOLINT
  Value(std::string v) : v_(std::move(v)) {}         // NOLINT
  Value(std::string_view v) : v_(std::string(v)) {}  // NOLINT
  Value(const char* v) : v_(std::string(v)) {}       // NOLINT
  Value(List v) : v_(std::make_shared<const List>(std::move(v))) {}  // NOLINT
  Value(Map v) : v_(std::make_shared<const Map>(std::move(v))) {}    // NOLINT

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNil() const { return kind() == Kind::kNil; }
  bool Bool() const { return std::get<bool>(v_); }
  int64_t Int() const { return std::get<int64_t>(v_); }
  double Float() const { return std::get<double>(v_); }
  const std::string& Str() const { return std::get<std::string>(v_); }
  const List& Lst() const { return *std::get<std::shared_ptr<const List>>(v_); }
  const Map& Mp() const { return *std::get<std::shared_ptr<const Map>>(v_); }

  // The template language's truth: false, 0, nil and empty texts, lists and maps are false.
  bool Truth() const;
  // The name of the kind in error texts ("string", "int", "[]interface {}" ...).
  std::string TypeName() const;

 private:
  std::variant<std::monostate, bool, int64_t, double, std::string, std::shared_ptr<const List>,
               std::shared_ptr<const Map>>
      v_;
};

// What a parse accepts beyond the language itself.
struct ParseOptions {
  // When not empty, a field name outside this set fails the parse.
  std::set<std::string, std::less<>> fields;
};

struct Node;

// A parsed set of named templates; immutable, so one may be executed from many threads.
class Template {
 public:
  // Parses `text` into the set named `name`: the text outside {{define}} blocks is the
  // template `name` itself, each define adds a template of its own.
  static Result<std::shared_ptr<const Template>> Parse(std::string_view name, std::string_view text,
                                                       const ParseOptions& opts = {});
  ~Template();

  const std::string& Name() const { return name_; }
  bool Has(std::string_view tmpl) const;
  // Runs the template `tmpl` on `data`, appending what it prints to `out`. On an error, what
  // was printed before it stays in `out`.
  Status ExecuteTo(std::string& out, std::string_view tmpl, const Value& data) const;
  Result<std::string> Execute(std::string_view tmpl, const Value& data) const;

 private:
  Template() = default;
  std::string name_;
  std::map<std::string, std::shared_ptr<const Node>, std::less<>> trees_;
};

// The escaping functions of the language, also usable on their own.
std::string HTMLEscapeString(std::string_view s);
std::string JSEscapeString(std::string_view s);
std::string QueryEscape(std::string_view s);

}  // namespace helmix::gotmpl
