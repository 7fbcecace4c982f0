// The template parser: a scanner for the text between actions and the tokens inside them, and a
// recursive-descent parser of actions, pipelines and control structures. Anything outside the
// supported subset is refused with an error that names it.
#include <cctype>
#include <cstdlib>
#include <map>
#include <optional>

#include "pkg/gotmpl/tree.h"
#include "pkg/helpers/encodings.h"
#include "pkg/helpers/textfmt.h"

namespace helmix::gotmpl {
namespace {

// Turns template source into a map from template names to parsed trees. Template::Parse builds a
// Parser whose Run loop calls ParseList once for the main text and once for each define body.
// ParseList copies text up to each "{{", applies trim markers, and has LexAction turn the action
// into toks_, which ParseControl, ParsePipe and ParseOperand then read by index. The calls share
// pos_, line_, trimNext_, toks_ and a stack of declared variable names in vars_. Nested ParseList
// and ParsePipe calls raise depth_, and kMaxDepth caps it so deeply nested input fails with an
// error instead of recursing without limit.
constexpr int kMaxDepth = 100;

// Maps each builtin name that ParseOperand accepts as a function to its Func. The map is allocated
// on the first call and never destroyed, and the std::less<> comparator allows lookups by
// string_view as well as by string.
const std::map<std::string, Func, std::less<>>& Builtins() {
  static const auto* m = new std::map<std::string, Func, std::less<>>{
      {"and", Func::kAnd},
      {"or", Func::kOr},
      {"not", Func::kNot},
      {"eq", Func::kEq},
      {"ne", Func::kNe},
      {"lt", Func::kLt},
      {"le", Func::kLe},
      {"gt", Func::kGt},
      {"ge", Func::kGe},
      {"printf", Func::kPrintf},
      {"print", Func::kPrint},
      {"println", Func::kPrintln},
      {"urlquery", Func::kURLQuery},
      {"html", Func::kHTML},
      {"js", Func::kJS},
      {"len", Func::kLen},
      {"index", Func::kIndex},
  };
  return *m;
}

// Only these four ASCII blanks count as spacing inside actions and around trim markers, so a
// vertical tab or form feed inside an action is reported as an unrecognized character.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// Bytes of 0x80 and above count as name characters, so UTF-8 sequences pass into identifiers,
// variables and field names without being decoded. The unsigned char cast keeps std::isalnum
// defined for those bytes.
bool IsAlnum(char c) {
  return c == '_' || std::isalnum(static_cast<unsigned char>(c)) != 0 ||
         static_cast<unsigned char>(c) >= 0x80;
}

// Token kinds produced by LexAction: kDot is a lone ".", kField is a name after a dot, kDeclare is
// ":=" and kAssign is "=".
enum class Tok : uint8_t {
  kEOF,
  kIdent,
  kField,
  kDot,
  kVar,
  kString,
  kNumber,
  kChar,
  kLParen,
  kRParen,
  kPipe,
  kDeclare,
  kAssign,
  kComma,
};

struct Token {
  Tok kind = Tok::kEOF;
  std::string text;  // identifier, field name (without "."), variable ("$x"), literal source
  Value value;       // decoded string, number or char
  // Set when blanks came before the token inside the action. ParseOperand uses it to tell "$x.y",
  // where the field chains onto $x, from "$x .y", which is two operands.
  bool spaceBefore = false;
};

// src_ is a view and opts_ is a reference, so the source text and the options must outlive the
// parser. None of the scan state is reset between calls to Run.
class Parser {
 public:
  Parser(std::string_view name, std::string_view text, const ParseOptions& opts)
      : name_(name), src_(text), opts_(opts) {}

  // After a "define" stop, toks_ still holds that action's tokens, so index 1 must be the quoted
  // name. vars_ is reset to {"$"} before the body, so a define cannot see variables declared in
  // the main text. Parsing of the main list then resumes in the same node, so text on both sides
  // of a define ends up in one main tree.
  Status Run(std::map<std::string, std::shared_ptr<const Node>, std::less<>>& trees) {
    auto main = std::make_shared<Node>();
    while (true) {
      auto stop = ParseList(*main, /*top=*/true);
      if (!stop.ok()) {
        return stop.error();
      }
      if (stop.value() == "eof") {
        break;
      }
      // {{define "name"}}: the tokens after the keyword give the name.
      if (toks_.size() != 2 || toks_[1].kind != Tok::kString) {
        return Fail("define needs one quoted template name");
      }
      std::string def_name = toks_[1].value.Str();
      auto body = std::make_shared<Node>();
      body->line = line_;
      vars_ = {"$"};
      auto end = ParseList(*body, /*top=*/false);
      if (!end.ok()) {
        return end.error();
      }
      if (end.value() != "end") {
        return Fail("unexpected {{" + end.value() + "}} in define");
      }
      // A second definition of a name is refused only when the stored body and the new body are
      // both non-empty.
      if (auto it = trees.find(def_name);
          it != trees.end() && !it->second->list.empty() && !body->list.empty()) {
        return Fail(Sprintf("template: multiple definition of template %q", def_name));
      }
      trees[def_name] = body;
    }
    // The main tree goes under the template's own name unless a define already used that name and
    // the main text is empty. For example, parsing `{{define "x"}}a{{end}}` under the name "x"
    // keeps the define's body.
    if (trees.find(name_) == trees.end() || !main->list.empty()) {
      trees[name_] = main;
    }
    return OkStatus();
  }

 private:
  // The message carries line_, which has already been counted through the closing delimiter of the
  // current action. Errors raised after lexing therefore name the line where the action ends.
  Error Fail(const std::string& msg) const {
    return Error(Sprintf("template: %s:%d: %s", name_, line_, msg));
  }

  // Parses text and actions into `list` up to {{end}}, {{else ...}} (returned as "end" or
  // "else" with toks_ holding the action's tokens), {{define}} at the top ("define") or the end
  // of the input ("eof").
  Result<std::string> ParseList(Node& list, bool top) {
    // Together with ParsePipe this bounds nesting of if/with/range bodies and parentheses
    // together.
    if (++depth_ > kMaxDepth) {
      return Fail("template nesting too deep");
    }
    // The destructor decrements depth_ on every return, including the error returns.
    struct DepthGuard {
      int& d;
      ~DepthGuard() { --d; }
    } guard{depth_};
    while (true) {
      size_t open = src_.find("{{", pos_);
      std::string_view text =
          src_.substr(pos_, open == std::string_view::npos ? std::string_view::npos : open - pos_);
      // A left trim needs a blank after the dash. "{{- .x}}" trims, while in "{{-3}}" the dash
      // stays and is lexed as the sign of a number.
      bool trim_left = open != std::string_view::npos && open + 3 < src_.size() &&
                       src_[open + 2] == '-' && IsSpace(src_[open + 3]);
      // A " -}}" at the end of the previous action strips the leading blanks here, even when that
      // leaves the segment empty.
      if (trimNext_) {
        size_t k = 0;
        while (k < text.size() && IsSpace(text[k])) {
          ++k;
        }
        text.remove_prefix(k);
        trimNext_ = false;
      }
      if (trim_left) {
        while (!text.empty() && IsSpace(text.back())) {
          text.remove_suffix(1);
        }
      }
      // Lines are counted over the raw span, trimmed blanks included, so line_ keeps following the
      // source and not the output.
      CountLines(pos_, open == std::string_view::npos ? src_.size() : open);
      // Adjacent actions and fully trimmed gaps add no empty text node.
      if (!text.empty()) {
        auto n = std::make_shared<Node>();
        n->kind = Node::Kind::kText;
        n->line = line_;
        n->text = std::string(text);
        list.list.push_back(std::move(n));
      }
      if (open == std::string_view::npos) {
        pos_ = src_.size();
        if (!top) {
          return Fail("unexpected EOF");
        }
        return std::string("eof");
      }
      // Skips "{{", plus "- " when the left trim marker is present: four bytes in all.
      pos_ = open + (trim_left ? 4 : 2);
      if (Status s = LexAction(); !s.ok()) {
        return s.error();
      }
      if (toks_.empty()) {
        return Fail("missing value for command");
      }
      const Token& first = toks_[0];
      // Keywords are recognized only as the first token of an action, so "end" anywhere else falls
      // through to ParseOperand's keyword error.
      if (first.kind == Tok::kIdent) {
        const std::string& kw = first.text;
        if (kw == "end" || kw == "else") {
          if (top) {
            return Fail("unexpected {{" + kw + "}}");
          }
          return kw;
        }
        if (kw == "define") {
          if (!top) {
            return Fail("unexpected {{define}} inside a template");
          }
          return std::string("define");
        }
        // The control node reads its own body and {{end}} through nested ParseList calls, so the
        // scan simply continues after it.
        if (kw == "if" || kw == "with" || kw == "range") {
          auto n = ParseControl(kw);
          if (!n.ok()) {
            return n.error();
          }
          list.list.push_back(std::move(n.value()));
          continue;
        }
        if (kw == "template" || kw == "block" || kw == "break" || kw == "continue") {
          return Fail(Sprintf("unsupported action %q", kw));
        }
      }
      auto n = std::make_shared<Node>();
      n->kind = Node::Kind::kAction;
      n->line = line_;
      size_t i = 0;
      // Any other action is a pipeline that must use up every token. A stray ")" stops ParsePipe
      // and is then reported here.
      auto pipe = ParsePipe(i, /*allowDecl=*/true, "command");
      if (!pipe.ok()) {
        return pipe.error();
      }
      if (i != toks_.size()) {
        return Fail("unexpected " + Describe(toks_[i]) + " in command");
      }
      n->pipe = std::move(pipe.value());
      list.list.push_back(std::move(n));
    }
  }

  // if/with/range with its pipeline, body, optional else (or else if) and end. The variables
  // declared in the pipeline live until the end.
  Result<std::shared_ptr<const Node>> ParseControl(const std::string& kw) {
    // Remembers the size of the variable stack so that names declared in this pipeline stay
    // visible in the body and in the else branch, and are dropped on return.
    size_t mark = vars_.size();
    auto n = std::make_shared<Node>();
    n->kind = kw == "if" ? Node::Kind::kIf : kw == "with" ? Node::Kind::kWith : Node::Kind::kRange;
    n->line = line_;
    // Starts after the keyword token.
    size_t i = 1;
    auto pipe = ParsePipe(i, /*allowDecl=*/true, kw);
    if (!pipe.ok()) {
      return pipe.error();
    }
    if (i != toks_.size()) {
      return Fail("unexpected " + Describe(toks_[i]) + " in " + kw);
    }
    // range may declare two variables, as in "$i, $v :=", while if and with may declare one.
    if (n->kind == Node::Kind::kRange && pipe.value()->decl.size() > 2) {
      return Fail("too many declarations in range");
    }
    if (n->kind != Node::Kind::kRange && pipe.value()->decl.size() > 1) {
      return Fail("too many declarations in " + kw);
    }
    n->pipe = std::move(pipe.value());
    auto body = std::make_shared<Node>();
    body->line = line_;
    // With top set to false, this stop can only be "end" or "else". End of input and define are
    // already errors.
    auto stop = ParseList(*body, false);
    if (!stop.ok()) {
      return stop.error();
    }
    n->body = body;
    if (stop.value() == "else") {
      // The else action has more tokens, so it must be "else if", and only inside an if. For
      // example, {{if a}}x{{else if b}}y{{else}}z{{end}} becomes an if on a whose else branch is a
      // list holding an if on b with else z.
      if (toks_.size() > 1) {
        // {{else if ...}}: an if node of its own as the else branch, ending at the same end.
        if (toks_[1].kind != Tok::kIdent || toks_[1].text != "if" || n->kind != Node::Kind::kIf) {
          return Fail("unsupported " + Describe(toks_[1]) + " after else");
        }
        // Dropping "else" leaves "if" at index 0, so the nested call starts at index 1 as usual.
        // The nested if takes the single {{end}}, so this node returns without checking one of its
        // own.
        toks_.erase(toks_.begin());
        auto elif = ParseControl("if");
        if (!elif.ok()) {
          return elif.error();
        }
        auto wrap = std::make_shared<Node>();
        wrap->line = elif.value()->line;
        wrap->list.push_back(std::move(elif.value()));
        n->elseBody = std::move(wrap);
        vars_.resize(mark);
        return std::shared_ptr<const Node>(n);
      }
      auto else_body = std::make_shared<Node>();
      else_body->line = line_;
      auto end = ParseList(*else_body, false);
      if (!end.ok()) {
        return end.error();
      }
      if (end.value() != "end") {
        return Fail("expected end; found {{" + end.value() + "}}");
      }
      n->elseBody = std::move(else_body);
    }
    // toks_ now holds the {{end}} tokens, so a form such as "{{end x}}" is refused.
    if (toks_.size() > 1) {
      return Fail("unexpected " + Describe(toks_[1]) + " in end");
    }
    vars_.resize(mark);
    return std::shared_ptr<const Node>(n);
  }

  // pipeline := [decl] command ('|' command)*, from toks_[i] up to ')' or the end.
  Result<std::shared_ptr<const Pipe>> ParsePipe(size_t& i, bool allow_decl,
                                                const std::string& context) {
    // Parenthesized pipelines recurse through ParseOperand back into here, so deep "(((" nesting
    // stops at kMaxDepth.
    if (++depth_ > kMaxDepth) {
      return Fail("template nesting too deep");
    }
    struct DepthGuard {
      int& d;
      ~DepthGuard() { --d; }
    } guard{depth_};
    auto p = std::make_shared<Pipe>();
    p->line = line_;
    std::vector<std::string> declared;
    // Matches "$a :=", "$a = ", "$a, $b :=" or "$a, $b =". If no ":=" or "=" follows, i is left
    // unchanged and the variable is read as an ordinary operand.
    if (allow_decl && i < toks_.size() && toks_[i].kind == Tok::kVar) {
      size_t j = i;
      std::vector<std::string> names{toks_[j].text};
      if (j + 2 < toks_.size() && toks_[j + 1].kind == Tok::kComma &&
          toks_[j + 2].kind == Tok::kVar) {
        names.push_back(toks_[j + 2].text);
        j += 2;
      }
      if (j + 1 < toks_.size() &&
          (toks_[j + 1].kind == Tok::kDeclare || toks_[j + 1].kind == Tok::kAssign)) {
        p->assign = toks_[j + 1].kind == Tok::kAssign;
        // Assignment needs every named variable to exist already.
        if (p->assign) {
          for (const auto& v : names) {
            if (!Known(v)) {
              return Fail(Sprintf("undefined variable %q", v));
            }
          }
        }
        p->decl = names;
        declared = names;
        i = j + 2;
      }
    }
    while (true) {
      Command cmd;
      // A command takes operands up to "|" or ")". Those tokens are left for this loop or for the
      // caller in ParseOperand.
      while (i < toks_.size() && toks_[i].kind != Tok::kPipe && toks_[i].kind != Tok::kRParen) {
        auto op = ParseOperand(i);
        if (!op.ok()) {
          return op.error();
        }
        cmd.args.push_back(std::move(op.value()));
      }
      if (cmd.args.empty()) {
        return Fail("missing value for " + context);
      }
      if (cmd.args[0].kind == Operand::Kind::kNil) {
        return Fail("nil is not a command");
      }
      // Only a function may take arguments, so "len ." is accepted while ". len" is refused.
      if (cmd.args[0].kind != Operand::Kind::kFunc && cmd.args.size() > 1) {
        return Fail("can't give argument to non-function " + Describe(cmd.args[0]));
      }
      // Each command after a "|" must be a function: ". | len" is accepted, but "len . | ." is
      // refused.
      if (!p->cmds.empty() && cmd.args[0].kind != Operand::Kind::kFunc) {
        return Fail("can't give argument to non-function " + Describe(cmd.args[0]));
      }
      p->cmds.push_back(std::move(cmd));
      if (i < toks_.size() && toks_[i].kind == Tok::kPipe) {
        ++i;
        continue;
      }
      break;
    }
    // New names become visible only after all commands are parsed, so "$x := $x" fails unless $x
    // was declared earlier. Assigned names already exist and are not pushed again.
    if (!p->assign) {
      for (const auto& v : declared) {
        vars_.push_back(v);
      }
    }
    return std::shared_ptr<const Pipe>(p);
  }

  // The caller ensures i < toks_.size(). On success, i is left just past the operand and any
  // fields chained onto it.
  Result<Operand> ParseOperand(size_t& i) {
    Operand op;
    const Token& t = toks_[i];
    switch (t.kind) {
      case Tok::kDot:
        op.kind = Operand::Kind::kDot;
        ++i;
        break;
      case Tok::kField:
        // .A.B: fields of dot.
        op.kind = Operand::Kind::kDot;
        // i is not advanced, so the loop below takes this token as the first field of dot. ".A.B"
        // becomes a dot operand with fields [A, B].
        break;
      case Tok::kVar:
        if (!Known(t.text)) {
          return Fail(Sprintf("undefined variable %q", t.text));
        }
        op.kind = Operand::Kind::kVar;
        op.name = t.text;
        ++i;
        break;
      case Tok::kString:
      case Tok::kNumber:
      case Tok::kChar:
        op.kind = Operand::Kind::kLiteral;
        op.literal = t.value;
        ++i;
        break;
      case Tok::kLParen: {
        ++i;
        auto sub = ParsePipe(i, /*allowDecl=*/false, "parenthesized pipeline");
        if (!sub.ok()) {
          return sub.error();
        }
        // The closing paren belongs to this operand, since ParsePipe stops on ")" without
        // consuming it.
        if (i >= toks_.size() || toks_[i].kind != Tok::kRParen) {
          return Fail("unclosed left paren");
        }
        ++i;
        op.kind = Operand::Kind::kPipe;
        op.sub = std::move(sub.value());
        break;
      }
      case Tok::kIdent: {
        if (t.text == "true" || t.text == "false") {
          op.kind = Operand::Kind::kLiteral;
          op.literal = Value(t.text == "true");
        } else if (t.text == "nil") {
          op.kind = Operand::Kind::kNil;
        } else {
          auto it = Builtins().find(t.text);
          if (it == Builtins().end()) {
            if (IsKeyword(t.text)) {
              return Fail(Sprintf("unexpected keyword %q in operand", t.text));
            }
            return Fail(Sprintf("function %q not defined", t.text));
          }
          op.kind = Operand::Kind::kFunc;
          op.name = t.text;
          op.func = it->second;
        }
        ++i;
        break;
      }
      default:
        return Fail("unexpected " + Describe(t) + " in operand");
    }
    // Fields chained onto the term without a blank between them.
    const bool field_term = t.kind == Tok::kField;
    // Fields chain only when no blanks come before them. The one exception is the leading field of
    // a field term, which is the term itself. For example "$x.y.z" is one operand with fields [y,
    // z], while ".a .b" is two operands.
    while (i < toks_.size() && toks_[i].kind == Tok::kField &&
           ((field_term && op.fields.empty()) || !toks_[i].spaceBefore)) {
      if (op.kind == Operand::Kind::kLiteral || op.kind == Operand::Kind::kNil ||
          op.kind == Operand::Kind::kFunc) {
        return Fail("unexpected . after term " + Describe(op));
      }
      // An empty field set allows any name. A non-empty one acts as the list of allowed field
      // names.
      if (!opts_.fields.empty() && opts_.fields.find(toks_[i].text) == opts_.fields.end()) {
        return Fail(Sprintf("unsupported field %q", "." + toks_[i].text));
      }
      op.fields.push_back(toks_[i].text);
      ++i;
    }
    return op;
  }

  // Used only to choose a clearer error message when a keyword appears as an operand.
  static bool IsKeyword(std::string_view s) {
    return s == "if" || s == "else" || s == "end" || s == "range" || s == "with" || s == "define" ||
           s == "template" || s == "block" || s == "break" || s == "continue";
  }

  // Searches from the newest entry. Every vars_ state keeps the root "$" entry, because the stack
  // starts with it and is cut back only to sizes recorded earlier.
  bool Known(const std::string& v) const {
    for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
      if (*it == v) {
        return true;
      }
    }
    return false;
  }

  // Renders a token for error messages. Strings show their decoded text, because LexAction stores
  // that text in Token.text.
  static std::string Describe(const Token& t) {
    switch (t.kind) {
      case Tok::kIdent:
        return Sprintf("%q", t.text);
      case Tok::kField:
        return Sprintf("%q", "." + t.text);
      case Tok::kVar:
        return Sprintf("%q", t.text);
      case Tok::kString:
      case Tok::kNumber:
      case Tok::kChar:
        return Sprintf("%q", t.text);
      case Tok::kLParen:
        return "\"(\"";
      case Tok::kRParen:
        return "\")\"";
      case Tok::kPipe:
        return "\"|\"";
      case Tok::kDeclare:
        return "\":=\"";
      case Tok::kAssign:
        return "\"=\"";
      case Tok::kComma:
        return "\",\"";
      case Tok::kDot:
        return "\".\"";
      case Tok::kEOF:
        break;
    }
    return "end of action";
  }

  // A dot operand with fields prints only its field path. For example, dot with fields [A, B]
  // gives ".A.B", while a bare dot gives ".".
  static std::string Describe(const Operand& op) {
    std::string s;
    switch (op.kind) {
      case Operand::Kind::kDot:
        s = op.fields.empty() ? "." : "";
        break;
      case Operand::Kind::kVar:
      case Operand::Kind::kFunc:
        s = op.name;
        break;
      case Operand::Kind::kNil:
        s = "nil";
        break;
      case Operand::Kind::kPipe:
        s = "(...)";
        break;
      case Operand::Kind::kLiteral:
        s = op.literal.kind() == Value::Kind::kString ? Sprintf("%q", op.literal.Str()) : "literal";
        break;
    }
    for (const auto& f : op.fields) {
      s += "." + f;
    }
    return s;
  }

  // Adds one to line_ for each newline in [from, to), with to clamped to the source size. Callers
  // must not count the same span twice.
  void CountLines(size_t from, size_t to) {
    for (size_t k = from; k < to && k < src_.size(); ++k) {
      if (src_[k] == '\n') {
        ++line_;
      }
    }
  }

  // Scans one action from pos_ (just after the left delimiter) through its right delimiter
  // into toks_.
  Status LexAction() {
    toks_.clear();
    size_t start = pos_;
    if (size_t k = src_.find_first_not_of(" \t\r\n", pos_);
        k != std::string_view::npos && src_.substr(k).starts_with("/*")) {
      return Fail("unsupported comment");
    }
    // Records whether blanks came before the next token, for Token.spaceBefore.
    bool space = false;
    while (true) {
      if (pos_ >= src_.size()) {
        CountLines(start, pos_);
        return Fail("unclosed action");
      }
      char c = src_[pos_];
      if (IsSpace(c)) {
        // " -}}" is a trim marker.
        size_t k = pos_;
        while (k < src_.size() && IsSpace(src_[k])) {
          ++k;
        }
        if (src_.substr(k).starts_with("-}}")) {
          // Lines are counted from the start of the action through the closing delimiter, so Fail
          // after lexing reports the action's last line.
          CountLines(start, k + 3);
          pos_ = k + 3;
          trimNext_ = true;
          return OkStatus();
        }
        pos_ = k;
        space = true;
        continue;
      }
      if (src_.substr(pos_).starts_with("}}")) {
        CountLines(start, pos_ + 2);
        pos_ += 2;
        return OkStatus();
      }
      Token t;
      t.spaceBefore = space;
      space = false;
      if (c == '(') {
        t.kind = Tok::kLParen;
        ++pos_;
      } else if (c == ')') {
        t.kind = Tok::kRParen;
        ++pos_;
      } else if (c == '|') {
        t.kind = Tok::kPipe;
        ++pos_;
      } else if (c == ',') {
        t.kind = Tok::kComma;
        ++pos_;
      } else if (c == ':' && pos_ + 1 < src_.size() && src_[pos_ + 1] == '=') {
        t.kind = Tok::kDeclare;
        pos_ += 2;
      } else if (c == '=') {
        t.kind = Tok::kAssign;
        ++pos_;
      } else if (c == '"' || c == '`') {
        auto s = LexString(c);
        if (!s.ok()) {
          return s.error();
        }
        t.kind = Tok::kString;
        t.value = Value(std::move(s.value()));
        // The token text is the decoded string, not its source spelling.
        t.text = t.value.Str();
      } else if (c == '\'') {
        auto ch = LexChar();
        if (!ch.ok()) {
          return ch.error();
        }
        t.kind = Tok::kChar;
        t.value = Value(ch.value());
      } else if (c == '$') {
        size_t k = pos_ + 1;
        while (k < src_.size() && IsAlnum(src_[k])) {
          ++k;
        }
        t.kind = Tok::kVar;
        t.text = std::string(src_.substr(pos_, k - pos_));
        pos_ = k;
      } else if (c == '.' && !(pos_ + 1 < src_.size() &&
                               std::isdigit(static_cast<unsigned char>(src_[pos_ + 1])))) {
        size_t k = pos_ + 1;
        while (k < src_.size() && IsAlnum(src_[k])) {
          ++k;
        }
        if (k == pos_ + 1) {
          t.kind = Tok::kDot;
        } else {
          t.kind = Tok::kField;
          t.text = std::string(src_.substr(pos_ + 1, k - pos_ - 1));
        }
        pos_ = k;
      } else if (std::isdigit(static_cast<unsigned char>(c)) || c == '.' ||
                 ((c == '-' || c == '+') && pos_ + 1 < src_.size() &&
                  (std::isdigit(static_cast<unsigned char>(src_[pos_ + 1])) ||
                   src_[pos_ + 1] == '.'))) {
        auto n = LexNumber();
        if (!n.ok()) {
          return n.error();
        }
        t.kind = Tok::kNumber;
        t.value = n.value().first;
        t.text = n.value().second;
      } else if (IsAlnum(c)) {
        size_t k = pos_;
        while (k < src_.size() && IsAlnum(src_[k])) {
          ++k;
        }
        t.kind = Tok::kIdent;
        t.text = std::string(src_.substr(pos_, k - pos_));
        pos_ = k;
      } else {
        CountLines(start, pos_);
        return Fail(Sprintf("unrecognized character in action: %q", std::string(1, c)));
      }
      toks_.push_back(std::move(t));
    }
  }

  // A raw string runs to the next backquote, may span lines and has no escapes. An interpreted
  // string must close on the same line. Returns the decoded contents and leaves pos_ after the
  // closing quote.
  Result<std::string> LexString(char quote) {
    size_t k = pos_ + 1;
    std::string out;
    if (quote == '`') {
      size_t end = src_.find('`', k);
      if (end == std::string_view::npos) {
        return Fail("unterminated raw quoted string");
      }
      out = std::string(src_.substr(k, end - k));
      CountLines(k, end);
      pos_ = end + 1;
      return out;
    }
    while (true) {
      if (k >= src_.size() || src_[k] == '\n') {
        return Fail("unterminated quoted string");
      }
      char c = src_[k];
      if (c == '"') {
        pos_ = k + 1;
        return out;
      }
      if (c != '\\') {
        out += c;
        ++k;
        continue;
      }
      if (k + 1 >= src_.size()) {
        return Fail("unterminated quoted string");
      }
      // The backslash is consumed here, and Unescape appends the decoded bytes to out and returns
      // the index after the escape.
      auto esc = Unescape(k + 1, '"', out);
      if (!esc.ok()) {
        return esc.error();
      }
      k = esc.value();
    }
  }

  // Returns the code point of a single-quoted constant and leaves pos_ after the closing quote. An
  // empty constant such as '' is refused.
  Result<int64_t> LexChar() {
    size_t k = pos_ + 1;
    std::string out;
    if (k >= src_.size() || src_[k] == '\'' || src_[k] == '\n') {
      return Fail("malformed character constant");
    }
    int64_t cp = 0;
    if (src_[k] == '\\') {
      auto esc = Unescape(k + 1, '\'', out);
      if (!esc.ok()) {
        return esc.error();
      }
      k = esc.value();
    } else {
      unsigned char b = static_cast<unsigned char>(src_[k]);
      // The sequence length comes from the UTF-8 lead byte: below 0x80 is one byte, below 0xE0
      // two, below 0xF0 three, and four otherwise.
      int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
      out = std::string(src_.substr(k, len));
      k += len;
    }
    if (k >= src_.size() || src_[k] != '\'') {
      return Fail("malformed character constant");
    }
    pos_ = k + 1;
    // Decode the one UTF-8 sequence (or byte) held in `out`.
    unsigned char b0 = static_cast<unsigned char>(out[0]);
    // A single byte, including one produced by "\xff", stands for itself, so '\xff' yields 255.
    if (out.size() == 1 || b0 < 0x80) {
      cp = b0;
    } else {
      int n = static_cast<int>(out.size());
      // For example, 'é' is C3 A9: the lead gives 0xC3 & 0x1F = 3, then (3 << 6) | (0xA9 & 0x3F) =
      // 0xE9.
      cp = b0 & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
      for (int j = 1; j < n; ++j) {
        cp = (cp << 6) | (static_cast<unsigned char>(out[j]) & 0x3F);
      }
    }
    return cp;
  }

  // Code points above 0x10FFFF and surrogates are written as U+FFFD. For example, 0xE9 is written
  // as C3 A9.
  static void AppendUTF8(std::string& out, uint32_t cp) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // One escape sequence starting at src_[k] (just after the backslash); returns the index after
  // it.
  Result<size_t> Unescape(size_t k, char quote, std::string& out) {
    if (k >= src_.size()) {
      return Fail(quote == '\'' ? "malformed character constant" : "unterminated quoted string");
    }
    char e = src_[k];
    // Reads exactly n hex digits starting at from. It returns nullopt if the input is too short or
    // a digit is not hex, which leads to the invalid-escape error.
    auto hex = [&](size_t from, int n) -> std::optional<uint32_t> {
      if (from + n > src_.size()) {
        return std::nullopt;
      }
      uint32_t v = 0;
      for (int j = 0; j < n; ++j) {
        const int d = HexDigitValue(src_[from + j]);
        if (d < 0) {
          return std::nullopt;
        }
        v = v * 16 + static_cast<uint32_t>(d);
      }
      return v;
    };
    static constexpr std::string_view kSimple = "abfnrtv\\";
    static constexpr std::string_view kSimpleOut = "\a\b\f\n\r\t\v\\";
    // Single-letter escapes and "\\" map by position: for example 'n' at index 4 yields
    // kSimpleOut[4], a newline.
    if (size_t at = kSimple.find(e); at != std::string_view::npos) {
      out += kSimpleOut[at];
      return k + 1;
    }
    switch (e) {
      case 'x': {
        auto v = hex(k + 1, 2);
        if (!v) {
          break;
        }
        // \x appends one raw byte and is not UTF-8 encoded. "\x41" appends 'A' and returns k + 3.
        out += static_cast<char>(*v);
        return k + 3;
      }
      case 'u':
      case 'U': {
        int n = e == 'u' ? 4 : 8;
        auto v = hex(k + 1, n);
        if (!v) {
          break;
        }
        AppendUTF8(out, *v);
        return k + 1 + n;
      }
      default:
        // Only the enclosing quote may be escaped: \" inside strings and \' inside characters. \'
        // inside a double-quoted string is refused.
        if (e == quote) {
          out += e;
          return k + 1;
        }
        // Octal escapes need exactly three digits and a value of at most 255. "\101" yields 'A',
        // while "\400" is 256 and is refused.
        if (e >= '0' && e <= '7' && k + 2 < src_.size()) {
          int v = 0;
          for (int j = 0; j < 3; ++j) {
            char o = src_[k + j];
            if (o < '0' || o > '7') {
              return Fail("invalid escape sequence in quoted string");
            }
            v = v * 8 + (o - '0');
          }
          if (v > 255) {
            break;
          }
          out += static_cast<char>(v);
          return k + 3;
        }
        break;
    }
    return Fail("invalid escape sequence in quoted string");
  }

  // Scans the longest number spelling at pos_, then converts it. Returns the value together with
  // the source text, which keeps the sign and underscores. Hex allows only digits and underscores,
  // so a hex form has no fraction or exponent.
  Result<std::pair<Value, std::string>> LexNumber() {
    size_t k = pos_;
    if (src_[k] == '+' || src_[k] == '-') {
      ++k;
    }
    bool is_float = false;
    int base = 10;
    if (k + 1 < src_.size() && src_[k] == '0' && (src_[k + 1] == 'x' || src_[k + 1] == 'X')) {
      base = 16;
      k += 2;
      while (k < src_.size() && (IsHexDigit(src_[k]) || src_[k] == '_')) {
        ++k;
      }
    } else {
      while (k < src_.size() &&
             (std::isdigit(static_cast<unsigned char>(src_[k])) || src_[k] == '_')) {
        ++k;
      }
      if (k < src_.size() && src_[k] == '.') {
        is_float = true;
        ++k;
        while (k < src_.size() && std::isdigit(static_cast<unsigned char>(src_[k]))) {
          ++k;
        }
      }
      if (k < src_.size() && (src_[k] == 'e' || src_[k] == 'E')) {
        is_float = true;
        ++k;
        if (k < src_.size() && (src_[k] == '+' || src_[k] == '-')) {
          ++k;
        }
        while (k < src_.size() && std::isdigit(static_cast<unsigned char>(src_[k]))) {
          ++k;
        }
      }
    }
    std::string text(src_.substr(pos_, k - pos_));
    // A name character right after the number is refused, so "12ab" reports "12a".
    if (k < src_.size() && IsAlnum(src_[k])) {
      return Fail(Sprintf("bad number syntax: %q", text + src_[k]));
    }
    pos_ = k;
    // Underscores are separators only: "1_000" converts as "1000".
    std::string clean;
    for (char c : text) {
      if (c != '_') {
        clean += c;
      }
    }
    // errno is cleared so that the ERANGE checks reflect only this conversion.
    // "99999999999999999999" therefore fails as bad syntax instead of being clamped.
    errno = 0;
    char* end = nullptr;
    if (is_float) {
      double d = std::strtod(clean.c_str(), &end);
      if (end == clean.c_str() || *end != '\0' || errno == ERANGE) {
        return Fail(Sprintf("bad number syntax: %q", text));
      }
      return std::make_pair(Value(d), text);
    }
    // With base 16, strtoll accepts the "0x" prefix and a sign that stay in clean.
    long long v = std::strtoll(clean.c_str(), &end, base);
    if (end == clean.c_str() || *end != '\0' || errno == ERANGE) {
      return Fail(Sprintf("bad number syntax: %q", text));
    }
    return std::make_pair(Value(static_cast<int64_t>(v)), text);
  }

  // The template's own name, used in error messages and as the key of the main tree.
  std::string name_;
  std::string_view src_;
  const ParseOptions& opts_;
  // Index of the next unscanned byte of src_. ParseList, LexAction and the Lex helpers all advance
  // it.
  size_t pos_ = 0;
  // The current line, counting from 1, advanced only through CountLines.
  int line_ = 1;
  int depth_ = 0;
  // Set by a " -}}" ending and cleared once ParseList has trimmed the next text segment.
  bool trimNext_ = false;
  // Tokens of the most recent action. Callers read them after ParseList returns "end", "else" or
  // "define".
  std::vector<Token> toks_;
  // Names of the variables now in scope, oldest first. Control blocks cut it back on exit, and Run
  // resets it for each define.
  std::vector<std::string> vars_{"$"};
};

}  // namespace

Result<std::shared_ptr<const Template>> Template::Parse(std::string_view name,
                                                        std::string_view text,
                                                        const ParseOptions& opts) {
  // Created with new here and not with make_shared. The parser fills trees_ directly.
  std::shared_ptr<Template> t(new Template());
  t->name_ = std::string(name);
  Parser p(name, text, opts);
  if (Status s = p.Run(t->trees_); !s.ok()) {
    return s.error();
  }
  return std::shared_ptr<const Template>(std::move(t));
}

Template::~Template() = default;

// True for any name that Run stored, including every define. After a successful parse, the
// template's own name is always present.
bool Template::Has(std::string_view tmpl) const { return trees_.find(tmpl) != trees_.end(); }

}  // namespace helmix::gotmpl
