/*
 * Implements the option record. The default's kind fixes the record's type once. setVal converts
 * an incoming value to that type or drops it, and StoreLocked writes the value and its scalar copy
 * together under the record's lock. Each other getter and setter takes the lock for one read or
 * write of one field. GetString reads under the shared lock, while GetFloat and the header's
 * scalar readers only load the atomic copy.
 */
#include "pkg/args/arg.h"

#include <bit>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "pkg/log/log.h"

namespace helmix::args {

namespace {

// kInt and kInt32 give kInt, both float widths give kFloat64, and every kind not listed, text or
// no value, gives kString.
OptType TypeOf(const Value& def) {
  switch (def.kind()) {
    case Value::Kind::kBool:
      return OptType::kBool;
    case Value::Kind::kInt:
    case Value::Kind::kInt32:
      return OptType::kInt;
    case Value::Kind::kInt64:
      return OptType::kInt64;
    case Value::Kind::kUint64:
      return OptType::kUint64;
    case Value::Kind::kFloat32:
    case Value::Kind::kFloat64:
      return OptType::kFloat64;
    case Value::Kind::kDuration:
      return OptType::kDuration;
    default:
      return OptType::kString;
  }
}

// Type text for setVal's log line; a duration is named "time.Duration" here instead of by
// TypeText.
std::string GoTypeName(OptType t) {
  return t == OptType::kDuration ? "time.Duration" : std::string(TypeText(t));
}

}  // namespace

Arg::Arg(std::string name, Value def, std::string descr)
    : Name(std::move(name)),
      Descr(std::move(descr)),
      Default(std::move(def)),
      type_(TypeOf(Default)) {}

Value Arg::getVal() const {
  WriteGuard g(mutex_);
  return val_;
}

std::string Arg::getFrom() const {
  WriteGuard g(mutex_);
  return from_;
}

int64_t Arg::getConfigSetID() const {
  WriteGuard g(mutex_);
  return configSetID_;
}

// Caller holds mutex_. A float keeps its bit pattern so GetFloat restores it exactly. Text and no
// value store 0, so such a record reads false, 0 and 0.0. Other kinds store integer(). The release
// store pairs with the readers' acquire loads.
void Arg::StoreLocked(Value v) {
  int64_t bits = 0;
  switch (v.kind()) {
    case Value::Kind::kFloat64:
      bits = std::bit_cast<int64_t>(v.floating());
      break;
    case Value::Kind::kString:
    case Value::Kind::kNone:
      break;
    default:
      bits = v.integer();
  }
  val_ = std::move(v);
  bits_.store(bits, std::memory_order_release);
}

// Conversion runs before the lock is taken; only the store is locked. Example: on an int option,
// Int64(53) is stored as Int(53), while Uint64(55) matches no case and is dropped without a log
// line.
void Arg::setVal(const Value& v) {
  using K = Value::Kind;
  std::optional<Value> converted;
  switch (type_) {
    case OptType::kInt:
      if (v.kind() == K::kInt || v.kind() == K::kInt64 || v.kind() == K::kInt32) {
        converted = Value::Int(v.integer());
      }
      break;
    case OptType::kInt64:
      if (v.kind() == K::kInt || v.kind() == K::kInt64 || v.kind() == K::kInt32) {
        converted = Value::Int64(v.integer());
      }
      break;
    case OptType::kUint64:
      if (v.kind() == K::kUint64) {
        converted = v;
      }
      break;
    case OptType::kFloat64:
      if (v.kind() == K::kFloat64 || v.kind() == K::kFloat32) {
        converted = Value::Float64(v.floating());
      }
      break;
    case OptType::kString:
    case OptType::kBool:
    case OptType::kDuration:
      if (v.IsOf(type_)) {
        converted = v;
      } else {
        log::Error("Invalid Type for %v, was: %v expected: %v", Name, v.TypeName(),
                   GoTypeName(type_));
      }
      break;
  }
  // A dropped value leaves the value, its source and the scalar copy unchanged.
  if (!converted) {
    return;
  }
  WriteGuard g(mutex_);
  StoreLocked(std::move(*converted));
}

void Arg::setFrom(std::string from) {
  WriteGuard g(mutex_);
  from_ = std::move(from);
}

void Arg::setConfigSetID(int64_t id) {
  WriteGuard g(mutex_);
  configSetID_ = id;
}

Value Arg::originalVal() const {
  ReadGuard g(mutex_);
  return originalVal_;
}

std::string Arg::originalFrom() const {
  ReadGuard g(mutex_);
  return originalFrom_;
}

void Arg::setOriginal(Value v, std::string from) {
  WriteGuard g(mutex_);
  originalVal_ = std::move(v);
  originalFrom_ = std::move(from);
}

std::string Arg::err() const {
  ReadGuard g(mutex_);
  return err_;
}

void Arg::setErr(std::string e) {
  WriteGuard g(mutex_);
  err_ = std::move(e);
}

std::vector<std::string> Arg::detected() const {
  ReadGuard g(mutex_);
  return detected_;
}

void Arg::addDetected(std::string d) {
  WriteGuard g(mutex_);
  detected_.push_back(std::move(d));
}

void Arg::clearDetected() {
  WriteGuard g(mutex_);
  detected_.clear();
}

// Storing an empty Value also zeroes bits_, so the lock-free readers see the zero value at once.
void Arg::Reset() {
  WriteGuard g(mutex_);
  StoreLocked(Value());
  from_.clear();
  configSetID_ = 0;
  originalVal_ = Value();
  originalFrom_.clear();
  err_.clear();
  detected_.clear();
}

std::string Arg::GetString() const {
  ReadGuard g(mutex_);
  return val_.kind() == Value::Kind::kString ? val_.str() : std::string();
}

double Arg::GetFloat() const {
  return std::bit_cast<double>(bits_.load(std::memory_order_acquire));
}

}  // namespace helmix::args
