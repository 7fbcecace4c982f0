// Execution of parsed templates: the walk over the tree with dot and the variable stack, the
// evaluation of pipelines and the built-in functions.
#include <algorithm>
#include <cmath>

#include "pkg/gotmpl/tree.h"
#include "pkg/helpers/textfmt.h"

namespace helmix::gotmpl {

// Each kind has its own zero, so int 0, 0.0, "" and an empty list or map are false. A list holding
// one empty string is true, because only the container's own size counts.
bool Value::Truth() const {
  switch (kind()) {
    case Kind::kNil:
      return false;
    case Kind::kBool:
      return Bool();
    case Kind::kInt:
      return Int() != 0;
    case Kind::kFloat:
      return Float() != 0;
    case Kind::kString:
      return !Str().empty();
    case Kind::kList:
      return !Lst().empty();
    case Kind::kMap:
      return !Mp().empty();
  }
  // All seven kinds return above, so this line is reached only for a Kind value outside the enum.
  return false;
}

// These texts appear inside error messages, for example "len of type int" from {{len .N}} or "got
// int" from {{printf .N}}. Changing one changes the messages the tests match.
std::string Value::TypeName() const {
  switch (kind()) {
    case Kind::kNil:
      return "<nil>";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      return "int";
    case Kind::kFloat:
      return "float64";
    case Kind::kString:
      return "string";
    case Kind::kList:
      return "[]interface {}";
    case Kind::kMap:
      return "map[string]interface {}";
  }
  return "?";
}

namespace {

using textfmt_internal::Arg;
using textfmt_internal::Kind;
using textfmt_internal::Printer;

// Declared ahead because ListArgs and MapArgs call it, while it stores their addresses. This
// mutual recursion lets lists and maps nested to any depth print element by element.
Arg ValueArg(const Value& v);

// The Printer calls this back for a list Arg. It receives the List stored in Arg::obj and prints
// each element with the same verb, separated by one blank. Nested containers go through ValueArg
// again; for .L the tests expect "[x y z]".
void ListArgs(const void* obj, Printer& p, char32_t verb) {
  const List& l = *static_cast<const List*>(obj);
  for (size_t i = 0; i < l.size(); ++i) {
    if (i > 0) {
      p.Raw(" ");
    }
    p.PrintElement(ValueArg(l[i]), verb);
  }
}

// Pairs are printed as key:value with one blank between them, in std::map key order. So .M, built
// with "b" before "a", prints "map[a:1 b:2]". The temporary Value(k) lives until the end of the
// full expression, so PrintElement uses it before it is destroyed.
void MapArgs(const void* obj, Printer& p, char32_t verb) {
  const Map& m = *static_cast<const Map*>(obj);
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) {
      p.Raw(" ");
    }
    first = false;
    p.PrintElement(ValueArg(Value(k)), verb);
    p.Raw(":");
    p.PrintElement(ValueArg(v), verb);
  }
}

// A string Arg keeps a pointer and length into v's text, and a list or map Arg keeps a pointer to
// v's container. So v must outlive the Arg and stay unchanged while it is printed. Every caller
// here keeps the Value alive across the Printf that uses it.
Arg ValueArg(const Value& v) {
  Arg a{};
  switch (v.kind()) {
    case Value::Kind::kNil:
      a.kind = Kind::kNil;
      a.type_name = [] { return std::string("<nil>"); };
      break;
    case Value::Kind::kBool:
      a.kind = Kind::kBool;
      a.b = v.Bool();
      a.type_name = [] { return std::string("bool"); };
      break;
    case Value::Kind::kInt:
      a.kind = Kind::kInt;
      a.i = v.Int();
      a.type_name = [] { return std::string("int"); };
      break;
    case Value::Kind::kFloat:
      a.kind = Kind::kFloat64;
      a.f = v.Float();
      a.type_name = [] { return std::string("float64"); };
      break;
    case Value::Kind::kString:
      a.kind = Kind::kString;
      a.str = v.Str().data();
      a.len = v.Str().size();
      a.type_name = [] { return std::string("string"); };
      break;
    case Value::Kind::kList:
      a.kind = Kind::kList;
      a.obj = &v.Lst();
      a.elems = &ListArgs;
      a.type_name = [] { return std::string("[]interface {}"); };
      break;
    case Value::Kind::kMap:
      a.kind = Kind::kMap;
      a.obj = &v.Mp();
      a.elems = &MapArgs;
      a.type_name = [] { return std::string("map[string]interface {}"); };
      break;
  }
  return a;
}

// fmt's %v form of one value; nil prints "<nil>".
void AppendV(std::string& out, const Value& v) {
  // Texts, ints and bools are appended directly. Floats, nil, lists and maps go through the
  // Printer's %v, which yields "2.5" for .F and "[x y z]" for .L.
  switch (v.kind()) {
    case Value::Kind::kString:
      out += v.Str();
      return;
    case Value::Kind::kInt:
      out += std::to_string(v.Int());
      return;
    case Value::Kind::kBool:
      out += v.Bool() ? "true" : "false";
      return;
    default: {
      Arg a = ValueArg(v);
      Printer p(out);
      p.Printf("%v", &a, 1);
    }
  }
}

// fmt.Sprint: a blank between operands when neither is a text.
std::string Sprint(const std::vector<Value>& args) {
  // Worked example: print 1 2 "a" 3 "b" puts a blank only between 1 and 2, because each later pair
  // has a text on one side. The result is "1 2a3b".
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0 && args[i].kind() != Value::Kind::kString &&
        args[i - 1].kind() != Value::Kind::kString) {
      out += ' ';
    }
    AppendV(out, args[i]);
  }
  return out;
}

std::string Sprintln(const std::vector<Value>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) {
      out += ' ';
    }
    AppendV(out, args[i]);
  }
  out += '\n';
  return out;
}

// The one text the escaping functions work on.
std::string EvalArgs(const std::vector<Value>& args) {
  // A single text passes through untouched. Anything else, such as one int or several texts, is
  // joined by Sprint first. So urlquery "a b" "c" escapes "a bc" and gives "a+bc".
  if (args.size() == 1 && args[0].kind() == Value::Kind::kString) {
    return args[0].Str();
  }
  return Sprint(args);
}

// The kinds that eq, ne, lt, le, gt and ge accept as operands. Nil, lists and maps are not among
// them.
bool Basic(const Value& v) {
  auto k = v.kind();
  return k == Value::Kind::kBool || k == Value::Kind::kInt || k == Value::Kind::kFloat ||
         k == Value::Kind::kString;
}

// Two nils are equal, and nil against a list or map is false. Nil against a bool, number or text
// is an error, and so is any other list or map operand. Kinds must match exactly with no int/float
// promotion, so eq .N 3.0 fails with "incompatible types for comparison".
Result<bool> Equal(const Value& a, const Value& b) {
  if (a.IsNil() || b.IsNil()) {
    if (a.IsNil() && b.IsNil()) {
      return true;
    }
    if ((a.IsNil() && !Basic(b)) || (b.IsNil() && !Basic(a))) {
      return false;
    }
    return Error("incompatible types for comparison");
  }
  if (!Basic(a) || !Basic(b)) {
    return Error("non-comparable type " + (!Basic(a) ? a.TypeName() : b.TypeName()));
  }
  if (a.kind() != b.kind()) {
    return Error("incompatible types for comparison");
  }
  switch (a.kind()) {
    case Value::Kind::kBool:
      return a.Bool() == b.Bool();
    case Value::Kind::kInt:
      return a.Int() == b.Int();
    case Value::Kind::kFloat:
      return a.Float() == b.Float();
    default:
      return a.Str() == b.Str();
  }
}

// Nil is not basic, so it fails the first check. Bools pass the first check but reach the default
// case, so lt true false fails with "invalid type for comparison".
Result<bool> Less(const Value& a, const Value& b) {
  if (!Basic(a) || !Basic(b)) {
    return Error("invalid type for comparison");
  }
  if (a.kind() != b.kind()) {
    return Error("incompatible types for comparison");
  }
  switch (a.kind()) {
    case Value::Kind::kInt:
      return a.Int() < b.Int();
    case Value::Kind::kFloat:
      return a.Float() < b.Float();
    case Value::Kind::kString:
      return a.Str() < b.Str();
    default:
      return Error("invalid type for comparison");
  }
}

// Holds the state of one execution. It borrows the set name, the template name and the output by
// reference, so it must not outlive the strings ExecuteTo passes in. vars_ is a stack of bindings
// searched from the back, so a newer binding shadows an older one. A scope ends by resizing the
// stack back to a mark taken when the scope began.
class Exec {
 public:
  Exec(const std::string& name, const std::string& tmpl, std::string& out, const Value& root)
      : name_(name), tmpl_(tmpl), out_(out) {
    // "$" is bound to the root data first, so {{$.Host}} reaches the root even where with or range
    // has moved dot.
    vars_.emplace_back("$", root);
  }

  // dot is the current value for "." in this subtree. The first error stops the walk, and whatever
  // was appended to out_ before it stays there.
  Status Walk(const Node& n, const Value& dot) {
    switch (n.kind) {
      case Node::Kind::kList:
        for (const auto& c : n.list) {
          if (Status s = Walk(*c, dot); !s.ok()) {
            return s;
          }
        }
        return OkStatus();
      case Node::Kind::kText:
        out_ += n.text;
        return OkStatus();
      // A nil result prints "<no value>", for example for {{.Missing}} or {{index .M "zz"}}. A
      // pipeline that declares or assigns prints nothing.
      case Node::Kind::kAction: {
        auto v = EvalPipe(*n.pipe, dot);
        if (!v.ok()) {
          return v.error();
        }
        // Variables declared here are pushed by EvalPipe and not popped. They stay visible to
        // later siblings until an enclosing if, with or range cuts the stack back.
        if (n.pipe->decl.empty()) {
          if (v->IsNil()) {
            out_ += "<no value>";
          } else {
            AppendV(out_, v.value());
          }
        }
        return OkStatus();
      }
      case Node::Kind::kIf:
      case Node::Kind::kWith: {
        // The mark is taken before EvalPipe. A variable declared in the condition, as in {{if $x
        // := .Host}}, is then visible in both branches and is removed afterwards.
        size_t mark = vars_.size();
        auto v = EvalPipe(*n.pipe, dot);
        if (!v.ok()) {
          return v.error();
        }
        Status s;
        if (v->Truth()) {
          // with moves dot to the pipeline's value, while if keeps it. The else branch always runs
          // with the outer dot.
          s = Walk(*n.body, n.kind == Node::Kind::kWith ? v.value() : dot);
        } else if (n.elseBody) {
          s = Walk(*n.elseBody, dot);
        }
        vars_.resize(mark);
        return s;
      }
      case Node::Kind::kRange:
        return Range(n, dot);
    }
    return OkStatus();
  }

 private:
  // Produces texts such as: template: extroute1:1: executing "T": index out of range: 7, using the
  // line stored in the node being executed.
  Error Fail(int line, const std::string& msg) const {
    return Error(Sprintf("template: %s:%d: executing %q: %s", name_, line, tmpl_, msg));
  }

  // The stack is cut back to the mark before each element, so declarations from the body of one
  // pass do not leak into the next. It is cut back again on every exit.
  Status Range(const Node& n, const Value& dot) {
    size_t mark = vars_.size();
    // The pipeline without its declarations; they are bound per element.
    Pipe p = *n.pipe;
    // Only the copy is changed; the parsed tree is shared by all executions and stays as it is.
    p.decl.clear();
    auto v = EvalPipe(p, dot);
    if (!v.ok()) {
      return v.error();
    }
    const auto& decl = n.pipe->decl;
    auto bind = [&](const Value& key, const Value& elem) {
      vars_.resize(mark);
      // One declaration binds the element, as in $e := .L. Two bind the index or key and then the
      // element. With none, only dot changes per element.
      if (decl.size() == 1) {
        vars_.emplace_back(decl[0], elem);
      } else if (decl.size() == 2) {
        vars_.emplace_back(decl[0], key);
        vars_.emplace_back(decl[1], elem);
      }
    };
    bool any = false;
    Status s;
    switch (v->kind()) {
      // Nil iterates zero times, so any else branch runs, as it does for an empty list.
      case Value::Kind::kNil:
        break;
      case Value::Kind::kList: {
        const List& l = v->Lst();
        // The loop stops after the first failing body. The index is bound as an int, so range $i,
        // $e := .L prints "0=x 1=y 2=z ".
        for (size_t i = 0; i < l.size() && s.ok(); ++i) {
          any = true;
          bind(Value(static_cast<int64_t>(i)), l[i]);
          s = Walk(*n.body, l[i]);
        }
        break;
      }
      case Value::Kind::kMap:
        // std::map visits keys in ascending order, so .M gives "a1b2" whatever order it was built
        // in.
        for (const auto& [k, e] : v->Mp()) {
          if (!s.ok()) {
            break;
          }
          any = true;
          bind(Value(k), e);
          s = Walk(*n.body, e);
        }
        break;
      // Every other kind fails, texts included. The value is printed with Sprint, so {{range .N}}
      // reports "range can't iterate over 3".
      default:
        vars_.resize(mark);
        return Fail(n.line, "range can't iterate over " + Sprint({v.value()}));
    }
    vars_.resize(mark);
    if (!s.ok()) {
      return s;
    }
    // An error returns before this point, so else runs only when no element was visited and every
    // walk succeeded.
    if (!any && n.elseBody) {
      return Walk(*n.elseBody, dot);
    }
    return OkStatus();
  }

  // Commands run left to right. Each command after the first receives the previous result as an
  // extra, final argument, so .Host | printf "%s/x" calls printf with the format and then the
  // host. The pipeline's value is the last command's result.
  Result<Value> EvalPipe(const Pipe& p, const Value& dot) {
    Value v;
    bool have_prev = false;
    for (const auto& cmd : p.cmds) {
      auto r = EvalCommand(p.line, cmd, dot, have_prev ? &v : nullptr);
      if (!r.ok()) {
        return r.error();
      }
      v = std::move(r.value());
      have_prev = true;
    }
    // ":=" pushes a new binding even when the name already exists, which shadows the old one. "="
    // overwrites the nearest binding found from the back; if none has that name, nothing changes.
    for (const auto& name : p.decl) {
      if (p.assign) {
        for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
          if (it->first == name) {
            it->second = v;
            break;
          }
        }
      } else {
        vars_.emplace_back(name, v);
      }
    }
    return v;
  }

  // Each field looks up a map key, and a missing key gives nil rather than an error. Any further
  // field on that nil fails with "nil pointer evaluating". A field on a non-map value fails too,
  // for example "can't evaluate field Sub in type string" for .Host.Sub. With no fields, v is
  // returned unchanged.
  Result<Value> Fields(int line, Value v, const std::vector<std::string>& fields) {
    for (const auto& f : fields) {
      if (v.kind() == Value::Kind::kMap) {
        auto it = v.Mp().find(f);
        v = it == v.Mp().end() ? Value() : it->second;
        continue;
      }
      if (v.IsNil()) {
        return Fail(line, Sprintf("nil pointer evaluating %s.%s", v.TypeName(), f));
      }
      return Fail(line, Sprintf("can't evaluate field %s in type %s", f, v.TypeName()));
    }
    return v;
  }

  // Dot, variables and parenthesized pipelines go on to their field chain. Literals, nil and
  // functions return at once, so op.fields is not applied to them here.
  Result<Value> EvalOperand(int line, const Operand& op, const Value& dot) {
    Value base;
    switch (op.kind) {
      case Operand::Kind::kDot:
        base = dot;
        break;
      case Operand::Kind::kVar: {
        // Searching from the back finds the innermost binding of the name, so a variable declared
        // inside a range shadows an outer one.
        auto it = std::find_if(vars_.rbegin(), vars_.rend(),
                               [&](const auto& e) { return e.first == op.name; });
        if (it == vars_.rend()) {
          return Fail(line, Sprintf("undefined variable: %s", op.name));
        }
        base = it->second;
        break;
      }
      case Operand::Kind::kLiteral:
        return op.literal;
      case Operand::Kind::kNil:
        return Value();
      case Operand::Kind::kPipe: {
        // Declarations inside the parentheses are dropped once the sub-pipeline has been
        // evaluated, so they are not visible after it.
        size_t mark = vars_.size();
        auto r = EvalPipe(*op.sub, dot);
        vars_.resize(mark);
        if (!r.ok()) {
          return r.error();
        }
        base = std::move(r.value());
        break;
      }
      case Operand::Kind::kFunc:
        // A function as an argument is called without arguments.
        return Call(line, op, {}, dot, nullptr);
    }
    return Fields(line, std::move(base), op.fields);
  }

  // cmd.args must hold at least one operand, because args[0] is read unchecked. When the first
  // operand is not a function, the command is that operand alone: neither the other operands nor
  // prev are used.
  Result<Value> EvalCommand(int line, const Command& cmd, const Value& dot, const Value* prev) {
    const Operand& first = cmd.args[0];
    if (first.kind != Operand::Kind::kFunc) {
      return EvalOperand(line, first, dot);
    }
    std::vector<const Operand*> rest;
    for (size_t i = 1; i < cmd.args.size(); ++i) {
      rest.push_back(&cmd.args[i]);
    }
    return Call(line, first, rest, dot, prev);
  }

  // Calls a built-in with its operands (evaluated lazily for and/or) and the piped value.
  Result<Value> Call(int line, const Operand& fn, const std::vector<const Operand*>& ops,
                     const Value& dot, const Value* prev) {
    // The piped value counts as the last argument. For "x" | printf "%s" that gives n = 2, with
    // prev at index 1.
    const size_t n = ops.size() + (prev != nullptr ? 1 : 0);
    // An operand is evaluated only when its index is requested. i must be below n; the index past
    // the written operands is the piped value.
    auto arg = [&](size_t i) -> Result<Value> {
      if (i < ops.size()) {
        return EvalOperand(line, *ops[i], dot);
      }
      return *prev;
    };
    auto all = [&]() -> Result<std::vector<Value>> {
      std::vector<Value> out;
      out.reserve(n);
      for (size_t i = 0; i < n; ++i) {
        auto v = arg(i);
        if (!v.ok()) {
          return v.error();
        }
        out.push_back(std::move(v.value()));
      }
      return out;
    };
    auto wrong_args = [&](const char* want) {
      return Fail(line, Sprintf("wrong number of args for %s: want %s got %d", fn.name, want, n));
    };
    auto call_err = [&](const Error& e) {
      return Fail(line, Sprintf("error calling %s: %s", fn.name, e.Text()));
    };
    switch (fn.func) {
      // Operands are evaluated one at a time until one decides the result. and returns the first
      // false value or else the last one; or returns the first true value or else the last one. So
      // {{and .Host .N}} gives 3 and {{or .Empty 0}} gives 0. Operands after the stop are never
      // evaluated, so their errors do not appear.
      case Func::kAnd:
      case Func::kOr: {
        if (n == 0) {
          return wrong_args("at least 1");
        }
        Value v;
        for (size_t i = 0; i < n; ++i) {
          auto a = arg(i);
          if (!a.ok()) {
            return a.error();
          }
          v = std::move(a.value());
          // For and, a false value stops the loop; for or, a true value stops it.
          if (v.Truth() != (fn.func == Func::kAnd)) {
            break;
          }
        }
        return v;
      }
      case Func::kNot: {
        if (n != 1) {
          return wrong_args("1");
        }
        auto a = arg(0);
        if (!a.ok()) {
          return a.error();
        }
        return Value(!a->Truth());
      }
      default:
        break;
    }
    // Every other function evaluates all of its arguments first, in order, and the first failing
    // one ends the call.
    auto args = all();
    if (!args.ok()) {
      return args.error();
    }
    std::vector<Value>& a = args.value();
    switch (fn.func) {
      // eq with more than two arguments is true when the first equals any of the rest; eq .N 1 2 3
      // matches at 3. An incomparable pair met before a match fails the whole call, even if a
      // later pair would have matched.
      case Func::kEq: {
        if (n < 2) {
          return call_err(Error("missing argument for comparison"));
        }
        for (size_t i = 1; i < n; ++i) {
          auto e = Equal(a[0], a[i]);
          if (!e.ok()) {
            return call_err(e.error());
          }
          if (e.value()) {
            return Value(true);
          }
        }
        return Value(false);
      }
      case Func::kNe:
      case Func::kLt:
      case Func::kLe:
      case Func::kGt:
      case Func::kGe: {
        if (n != 2) {
          return wrong_args("2");
        }
        if (fn.func == Func::kNe) {
          auto e = Equal(a[0], a[1]);
          if (!e.ok()) {
            return call_err(e.error());
          }
          return Value(!e.value());
        }
        auto lt = Less(a[0], a[1]);
        if (!lt.ok()) {
          return call_err(lt.error());
        }
        // Equal is consulted only when a is not less than b. For .N = 3 compared to 3, lt is false
        // and eq is true, which gives le true, gt false and ge true.
        bool eq = false;
        if (!lt.value()) {
          auto e = Equal(a[0], a[1]);
          if (!e.ok()) {
            return call_err(e.error());
          }
          eq = e.value();
        }
        switch (fn.func) {
          case Func::kLt:
            return Value(lt.value());
          case Func::kLe:
            return Value(lt.value() || eq);
          case Func::kGt:
            return Value(!lt.value() && !eq);
          // Only kGe reaches this branch, and it holds exactly when a is not less than b.
          default:
            return Value(!lt.value());
        }
      }
      // The first argument is the format, and the rest become Args that point into a. a lives
      // until Printf returns.
      case Func::kPrintf: {
        if (n < 1) {
          return wrong_args("at least 1");
        }
        if (a[0].kind() != Value::Kind::kString) {
          return Fail(line,
                      Sprintf("wrong type for value; expected string; got %s", a[0].TypeName()));
        }
        std::vector<Arg> fa;
        for (size_t i = 1; i < n; ++i) {
          fa.push_back(ValueArg(a[i]));
        }
        std::string out;
        Printer p(out);
        p.Printf(a[0].Str(), fa.data(), fa.size());
        return Value(std::move(out));
      }
      case Func::kPrint:
        return Value(Sprint(a));
      case Func::kPrintln:
        return Value(Sprintln(a));
      case Func::kURLQuery:
        return Value(QueryEscape(EvalArgs(a)));
      case Func::kHTML:
        return Value(HTMLEscapeString(EvalArgs(a)));
      case Func::kJS:
        return Value(JSEscapeString(EvalArgs(a)));
      // A text's length counts bytes, not characters; len .Host gives 15.
      case Func::kLen: {
        if (n != 1) {
          return wrong_args("1");
        }
        switch (a[0].kind()) {
          case Value::Kind::kString:
            return Value(static_cast<int64_t>(a[0].Str().size()));
          case Value::Kind::kList:
            return Value(static_cast<int64_t>(a[0].Lst().size()));
          case Value::Kind::kMap:
            return Value(static_cast<int64_t>(a[0].Mp().size()));
          default:
            return call_err(Error("len of type " + a[0].TypeName()));
        }
      }
      // Each further argument indexes one level deeper, and with a single argument it is returned
      // unchanged. index .L 1 gives "y". A missing map key gives nil, which prints as "<no
      // value>"; indexing further into that nil fails with "index of untyped nil".
      case Func::kIndex: {
        if (n < 1) {
          return wrong_args("at least 1");
        }
        Value v = a[0];
        for (size_t i = 1; i < n; ++i) {
          if (v.IsNil()) {
            return call_err(Error("index of untyped nil"));
          }
          if (v.kind() == Value::Kind::kList || v.kind() == Value::Kind::kString) {
            if (a[i].kind() != Value::Kind::kInt) {
              return call_err(Error("cannot index slice/array with type " + a[i].TypeName()));
            }
            int64_t x = a[i].Int();
            int64_t size = v.kind() == Value::Kind::kList ? static_cast<int64_t>(v.Lst().size())
                                                          : static_cast<int64_t>(v.Str().size());
            if (x < 0 || x >= size) {
              return call_err(Error(Sprintf("index out of range: %d", x)));
            }
            if (v.kind() == Value::Kind::kList) {
              v = Value(v.Lst()[static_cast<size_t>(x)]);
            } else {
              // The byte goes through uint8_t so that bytes above 127 give 128 to 255 rather than
              // negative numbers. index "ab" 0 gives 97.
              v = Value(static_cast<int64_t>(static_cast<uint8_t>(v.Str()[x])));
            }
          } else if (v.kind() == Value::Kind::kMap) {
            if (a[i].kind() != Value::Kind::kString) {
              return call_err(Error("value has type " + a[i].TypeName() + "; should be string"));
            }
            auto it = v.Mp().find(a[i].Str());
            v = it == v.Mp().end() ? Value() : it->second;
          } else {
            return call_err(Error("can't index item of type " + v.TypeName()));
          }
        }
        return v;
      }
      default:
        break;
    }
    // Reached by any function that neither switch handles.
    return Fail(line, "unknown function " + fn.name);
  }

  // The set's name and the executed template's name are kept only for error texts.
  const std::string& name_;
  const std::string& tmpl_;
  // Output is appended here in place as the walk proceeds.
  std::string& out_;
  std::vector<std::pair<std::string, Value>> vars_;
};

}  // namespace

// data serves both as "$" and as the initial dot. The map key it->first is passed as the name, so
// the referenced string lives as long as this Template.
Status Template::ExecuteTo(std::string& out, std::string_view tmpl, const Value& data) const {
  auto it = trees_.find(tmpl);
  if (it == trees_.end()) {
    return Error(Sprintf("template: no template %q associated with template %q", tmpl, name_));
  }
  Exec e(name_, it->first, out, data);
  return e.Walk(*it->second, data);
}

// On an error the partial output is discarded, unlike ExecuteTo, which leaves it in the caller's
// string.
Result<std::string> Template::Execute(std::string_view tmpl, const Value& data) const {
  std::string out;
  if (Status s = ExecuteTo(out, tmpl, data); !s.ok()) {
    return s.error();
  }
  return out;
}

// Turns the five markup characters into entities and each NUL byte into the fixed three-byte
// sequence below. All other bytes, including non-ASCII ones, are copied unchanged.
std::string HTMLEscapeString(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\0':
        out += "\xEF\xBF\xBD";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string JSEscapeString(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\'':
        out += "\\'";
        break;
      case '"':
        out += "\\\"";
        break;
      case '<':
        out += "\\u003C";
        break;
      case '>':
        out += "\\u003E";
        break;
      case '&':
        out += "\\u0026";
        break;
      case '=':
        out += "\\u003D";
        break;
      default:
        // The unsigned cast keeps bytes from 0x80 up, which are negative as a plain char, from
        // being taken as control characters; they are copied unchanged.
        if (static_cast<unsigned char>(c) < ' ') {
          out += Sprintf("\\u%04X", static_cast<int>(c));
        } else {
          out += c;
        }
    }
  }
  return out;
}

// Letters, digits and -_.~ are kept and a blank becomes '+'. Every other byte becomes '%' and two
// uppercase hex digits, so "/a/b?x=1" becomes "%2Fa%2Fb%3Fx%3D1".
std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // The high four bits come first, then the low four.
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

}  // namespace helmix::gotmpl
