// The parse tree of the template interpreter (internal to pkg/gotmpl).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/gotmpl/gotmpl.h"

namespace helmix::gotmpl {

// The built-in functions.
enum class Func : uint8_t {
  kAnd,
  kOr,
  kNot,
  kEq,
  kNe,
  kLt,
  kLe,
  kGt,
  kGe,
  kPrintf,
  kPrint,
  kPrintln,
  kURLQuery,
  kHTML,
  kJS,
  kLen,
  kIndex,
};

struct Pipe;

// One operand of a command: a term, then the fields taken from it.
struct Operand {
  enum class Kind : uint8_t { kDot, kVar, kLiteral, kNil, kPipe, kFunc };
  Kind kind = Kind::kDot;
  std::string name;                 // variable name ("$x", "$") or function name
  Func func = Func::kAnd;           // kFunc
  Value literal;                    // kLiteral
  std::shared_ptr<const Pipe> sub;  // kPipe
  std::vector<std::string> fields;
};

struct Command {
  std::vector<Operand> args;
};

struct Pipe {
  int line = 1;
  std::vector<std::string> decl;  // variables declared or assigned
  bool assign = false;            // "=" rather than ":="
  std::vector<Command> cmds;
};

struct Node {
  enum class Kind : uint8_t { kList, kText, kAction, kIf, kWith, kRange };
  Kind kind = Kind::kList;
  int line = 1;
  std::string text;                               // kText
  std::vector<std::shared_ptr<const Node>> list;  // kList
  std::shared_ptr<const Pipe> pipe;               // kAction, kIf, kWith, kRange
  std::shared_ptr<const Node> body;               // kIf, kWith, kRange
  std::shared_ptr<const Node> elseBody;           // may be null
};

}  // namespace helmix::gotmpl
