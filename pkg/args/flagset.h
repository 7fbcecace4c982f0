// The command-line parser of the options: typed flags with one or two leading "-", the value
// after "=" or as the next argument (never for bool flags), "--" or the first non-flag ends
// the flags. Its messages and usage text are what an operator sees on a mistyped flag.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/args/value.h"
#include "pkg/helpers/result.h"

namespace helmix::args {

class FlagSet {
 public:
  // Registers a flag; its storage starts at the default.
  void Add(const std::string& name, OptType type, const Value& def, const std::string& usage);
  bool Has(const std::string& name) const { return flags_.count(name) != 0; }
  std::vector<std::string> Names() const;

  enum class Outcome { kOk, kHelp, kError };
  struct ParseResult {
    Outcome outcome = Outcome::kOk;
    std::string message;  // the error line, for kError
  };
  // Parses the arguments (without the program name).
  ParseResult Parse(const std::vector<std::string>& args);

  // True when the flag was set by Parse.
  bool Given(const std::string& name) const { return given_.count(name) != 0; }
  std::vector<std::string> GivenNames() const { return {given_.begin(), given_.end()}; }
  // The flag's stored value.
  const Value& Get(const std::string& name) const { return flags_.at(name).value; }
  // The default in its text form.
  std::string DefValue(const std::string& name) const;
  // Sets the flag from text as if given on the command line. A text that does not parse
  // leaves the flag at the zero value of its type and returns the error.
  Status Set(const std::string& name, std::string_view text);

  // "Usage of <program>:" and every flag with its type, help and default.
  std::string Usage(std::string_view program) const;

 private:
  struct Flag {
    OptType type;
    Value def;
    std::string usage;
    Value value;
  };
  std::map<std::string, Flag> flags_;
  std::set<std::string> given_;
};

}  // namespace helmix::args
