// One option record: name, help, typed default and current value, where the value came from,
// and the hooks that check or fill it. Every record has its own writer-preferring lock; the
// typed readers used on request paths read scalars from an atomic copy and never block.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pkg/args/value.h"
#include "pkg/helpers/result.h"
#include "pkg/helpers/rwlock.h"

namespace helmix::args {

// Sources of a value (the texts of the source type).
inline constexpr const char* kFromDefault = "default";
inline constexpr const char* kFromFile = "file";
inline constexpr const char* kFromEnvironment = "environment";
inline constexpr const char* kFromArgument = "argument";
inline constexpr const char* kFromOverride = "override";
inline constexpr const char* kFromConfigSet = "configset";

class Arg {
 public:
  // Checks a value, or the current value when given none.
  using ValidateHook = std::function<Status(const Value*)>;
  // Fills or derives the value after parsing.
  using SetHook = std::function<Status()>;

  Arg(std::string name, Value def, std::string descr);
  Arg(const Arg&) = delete;
  Arg& operator=(const Arg&) = delete;

  std::string Name;
  std::string Descr;       // rewritten once at registration (wrapped, with the environment line)
  std::string shortDescr;  // the help text as written, one line
  Value Default;
  bool skip = false;       // left out of the generated configuration
  bool hideValue = false;  // reports show "[hidden]"
  bool allowEmpty = false;
  bool Overridable = false;
  ValidateHook validate;
  SetHook set;

  OptType type() const { return type_; }
  // The option's type text ("string", "bool", "int", ...).
  std::string getType() const { return std::string(TypeText(type_)); }

  // Primitives; each takes the record's lock exclusively.
  Value getVal() const;
  std::string getFrom() const;
  int64_t getConfigSetID() const;
  // Stores the value converted to the option's type; a value of another type is dropped
  // (logged for text, bool and duration options).
  void setVal(const Value& v);
  void setFrom(std::string from);
  void setConfigSetID(int64_t id);

  // Start-up value and source, written once at the end of start-up parsing.
  Value originalVal() const;
  std::string originalFrom() const;
  void setOriginal(Value v, std::string from);

  // Error text reported with the option.
  std::string err() const;
  void setErr(std::string e);
  // Values found on the host that could serve for the option.
  std::vector<std::string> detected() const;
  void addDetected(std::string d);
  void clearDetected();

  // Forgets the value, sources and start-up value (a fresh parse).
  void Reset();

  // Typed readers of the current value, as the accessors use them. Scalars come from an
  // atomic copy of the value; a record without a value reads the zero value.
  std::string GetString() const;
  bool GetBool() const { return bits_.load(std::memory_order_acquire) != 0; }
  int64_t GetInt() const { return bits_.load(std::memory_order_acquire); }
  int64_t GetDuration() const { return bits_.load(std::memory_order_acquire); }
  double GetFloat() const;

 private:
  void StoreLocked(Value v) REQUIRES(mutex_);

  const OptType type_;
  mutable RWLock mutex_;
  Value val_ GUARDED_BY(mutex_);
  std::string from_ GUARDED_BY(mutex_);
  int64_t configSetID_ GUARDED_BY(mutex_) = 0;
  Value originalVal_ GUARDED_BY(mutex_);
  std::string originalFrom_ GUARDED_BY(mutex_);
  std::string err_ GUARDED_BY(mutex_);
  std::vector<std::string> detected_ GUARDED_BY(mutex_);
  std::atomic<int64_t> bits_{0};  // scalar copy of val_ (floats as their bit pattern)
};

}  // namespace helmix::args
