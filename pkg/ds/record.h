// The record layer: value holders and field tables shared by every record of helmix::ds.
// A record declares each member once, in `static constexpr auto Fields()`; that one table drives
// JSON reading and writing, the canonical bytes that signatures cover, hashing and copies.
//
// Declaring a record:
//   struct Tag {
//     int64_t ID = 0;
//     std::string Name;
//     std::optional<Time> CreatedAt;
//     bool operator==(const Tag&) const = default;
//     static constexpr auto Fields() {
//       return std::make_tuple(F("ID", "id", &Tag::ID), F("Name", "name", &Tag::Name),
//                              F("CreatedAt", "createdAt", &Tag::CreatedAt, kOmitEmpty));
//     }
//   };
//   HELMIX_DS_DECLARE(Tag)   // declares FromJSON/ToJSON/AppendJSON/ToBytes for it (below)
// and in one .cc file that includes pkg/ds/codec.h: HELMIX_DS_DEFINE(Tag).
//
// Public operations, declared for each record by HELMIX_DS_DECLARE:
//   Status FromJSON(std::string_view json, T& out);  // reads into `out` (keys not given keep)
//   Result<std::string> ToJSON(const T& v);           // fails only on NaN or an infinity
//   Status AppendJSON(std::string& out, const T& v);
//   std::string ToBytes(const T& v);                  // canonical bytes for signatures
//
// Member kinds (deduced from the C++ type): bool, integers, double, std::string, Duration,
// Time (plain) and std::optional<Time> (a reference), nested records, embedded records (kEmbed),
// std::optional<T> and Box<T> (references), List<T>, Map<K, V>, MapStringString, RawJSON (free
// values kept as text), Foreign (a record owned by another package), enumerations (numbers on
// the wire) and std::variant holders.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "pkg/helpers/gotime.h"
#include "pkg/helpers/result.h"

namespace helmix::ds {

using helmix::Time;

// Field flags.
inline constexpr uint32_t kOmitEmpty = 1u << 0;  // left out on writing when empty
inline constexpr uint32_t kEmbed = 1u << 1;      // the member's own keys stand at this level
inline constexpr uint32_t kNoJSON = 1u << 2;     // never read or written as JSON

// The kind of value a Foreign member holds, by a name that its reader is registered under
// (RegisterForeignReader below), such as "routerstats.Stats".
struct ForeignKind {
  std::string_view name;
};

// One row of a record's field table.
template <typename R, typename M>
struct Field {
  using Record = R;
  using Member = M;
  std::string_view name;  // the member's name: canonical bytes
  std::string_view key;   // the JSON key
  M R::*ptr;
  uint32_t flags;
  std::string_view foreign = {};  // Foreign members: the kind of value they hold
  // Left out on writing when this holds for the record: an omission that depends on other
  // members than the field's own (set with OmittedWhen).
  bool (*omitted_when)(const R&) = nullptr;

  constexpr Field OmittedWhen(bool (*pred)(const R&)) const {
    Field f = *this;
    f.omitted_when = pred;
    return f;
  }
};

template <typename R, typename M>
constexpr Field<R, M> F(std::string_view name, std::string_view key, M R::*ptr,
                        uint32_t flags = 0) {
  return Field<R, M>{name, key, ptr, flags};
}

class Foreign;
// A Foreign member whose value is read back into its own record type.
template <typename R>
constexpr Field<R, Foreign> F(std::string_view name, std::string_view key, Foreign R::*ptr,
                              ForeignKind kind, uint32_t flags = 0) {
  return Field<R, Foreign>{name, key, ptr, flags, kind.name};
}

// A record is a type with a field table.
template <typename T>
concept IsRecord = requires {
  typename std::tuple_size<decltype(T::Fields())>::type;
};

// A signed count of nanoseconds. JSON: duration text ("1m30s"); reads a number of nanoseconds
// (through a 64-bit float, cut toward zero) or duration text. Prints (String) as the plain count.
struct Duration {
  int64_t ns = 0;
  constexpr Duration() = default;
  constexpr Duration(int64_t n) : ns(n) {}  // NOLINT: implicit, like the integer it is
  constexpr int64_t Nanoseconds() const { return ns; }
  std::string String() const { return std::to_string(ns); }
  constexpr auto operator<=>(const Duration&) const = default;
};

// A list that knows whether it was ever filled: a list never filled is written as null, a
// filled one (even empty) as an array. Every vector operation is available.
template <typename T>
class List : public std::vector<T> {
 public:
  using std::vector<T>::vector;
  List() = default;
  List(const std::vector<T>& v) : std::vector<T>(v), filled_(true) {}        // NOLINT
  List(std::vector<T>&& v) : std::vector<T>(std::move(v)), filled_(true) {}  // NOLINT
  // An empty list that is written as [].
  static List Empty() {
    List l;
    l.filled_ = true;
    return l;
  }
  bool IsNull() const { return this->empty() && !filled_; }
  void SetNull() {
    this->clear();
    filled_ = false;
  }
  void SetFilled() { filled_ = true; }
  bool operator==(const List& o) const {
    return IsNull() == o.IsNull() &&
           static_cast<const std::vector<T>&>(*this) == static_cast<const std::vector<T>&>(o);
  }

 private:
  bool filled_ = false;
};

// A map that knows whether it is absent (written as null) or present (an object, even empty).
// Keys are texts or integers; on the wire they stand in ascending text order.
template <typename K, typename V>
class Map : public std::map<K, V> {
 public:
  using std::map<K, V>::map;
  Map() = default;
  static Map Empty() {
    Map m;
    m.present_ = true;
    return m;
  }
  bool IsNull() const { return this->empty() && !present_; }
  void SetNull() {
    this->clear();
    present_ = false;
  }
  void SetPresent() { present_ = true; }
  bool operator==(const Map& o) const {
    return IsNull() == o.IsNull() &&
           static_cast<const std::map<K, V>&>(*this) == static_cast<const std::map<K, V>&>(o);
  }

 private:
  bool present_ = false;
};

// Text to text (header sets, plugin settings). An absent map is written as {}.
class MapStringString : public Map<std::string, std::string> {
 public:
  using Map<std::string, std::string>::Map;
  MapStringString() = default;
  MapStringString(const Map<std::string, std::string>& m)  // NOLINT: implicit
      : Map<std::string, std::string>(m) {}
};

// A free JSON value kept as its compact JSON text; empty means absent (null).
struct RawJSON {
  std::string text;
  bool IsNull() const { return text.empty(); }
  bool operator==(const RawJSON&) const = default;
};

// A member that only holds something at run time (a compiled pattern): never read or written as
// JSON, nothing in the canonical bytes but its name.
struct Opaque {
  std::shared_ptr<const void> value;
  bool operator==(const Opaque&) const = default;
};

// A member that is always written as null and ignored on reading.
struct JSONNull {
  bool operator==(const JSONNull&) const = default;
};

// A value-semantic optional held on the heap: for references between records that contain
// each other (an agent's certificate lists agents). Copies are deep. T may be incomplete where
// a Box<T> is declared; it must be complete where a value is put in.
template <typename T>
class Box {
 public:
  Box() = default;
  Box(const T& v) : p_(new T(v)), ops_(&OpsFor()) {}        // NOLINT: implicit
  Box(T&& v) : p_(new T(std::move(v))), ops_(&OpsFor()) {}  // NOLINT: implicit
  Box(const Box& o) : p_(o.p_ ? o.ops_->clone(o.p_) : nullptr), ops_(o.ops_) {}
  Box(Box&& o) noexcept : p_(o.p_), ops_(o.ops_) { o.p_ = nullptr; }
  Box& operator=(const Box& o) {
    if (this != &o) {
      Box tmp(o);
      swap(tmp);
    }
    return *this;
  }
  Box& operator=(Box&& o) noexcept {
    Box tmp(std::move(o));
    swap(tmp);
    return *this;
  }
  ~Box() { reset(); }

  void reset() {
    if (p_ != nullptr) {
      ops_->destroy(p_);
      p_ = nullptr;
    }
  }
  T& emplace() {
    reset();
    p_ = new T();
    ops_ = &OpsFor();
    return *p_;
  }
  bool has_value() const { return p_ != nullptr; }
  explicit operator bool() const { return p_ != nullptr; }
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_; }
  const T* operator->() const { return p_; }
  T* get() { return p_; }
  const T* get() const { return p_; }
  bool operator==(const Box& o) const {
    if (p_ == nullptr || o.p_ == nullptr) {
      return p_ == o.p_;
    }
    return ops_->equal(p_, o.p_);
  }

 private:
  struct Ops {
    T* (*clone)(const T*);
    void (*destroy)(T*);
    bool (*equal)(const T*, const T*);
  };
  static const Ops& OpsFor() {
    static const Ops ops{[](const T* p) { return new T(*p); }, [](T* p) { delete p; },
                         [](const T* a, const T* b) { return *a == *b; }};
    return ops;
  }
  void swap(Box& o) noexcept {
    std::swap(p_, o.p_);
    std::swap(ops_, o.ops_);
  }
  T* p_ = nullptr;
  const Ops* ops_ = nullptr;
};

// A member whose record belongs to another package (the log history, the request counters,
// host figures). The owning package wraps its value with ForeignOf<T> (pkg/ds/codec.h); a value
// read from JSON is kept as its text.
class ForeignValue {
 public:
  virtual ~ForeignValue() = default;
  virtual Status AppendJSON(std::string& out) const = 0;
  virtual void AppendBytes(std::string& out) const = 0;
  virtual std::unique_ptr<ForeignValue> Clone() const = 0;
};

class Foreign {
 public:
  Foreign() = default;
  explicit Foreign(std::unique_ptr<ForeignValue> v) : v_(std::move(v)) {}
  Foreign(const Foreign& o) : v_(o.v_ ? o.v_->Clone() : nullptr) {}
  Foreign(Foreign&&) noexcept = default;
  Foreign& operator=(const Foreign& o) {
    if (this != &o) {
      v_ = o.v_ ? o.v_->Clone() : nullptr;
    }
    return *this;
  }
  Foreign& operator=(Foreign&&) noexcept = default;
  bool IsNull() const { return v_ == nullptr; }
  void reset() { v_.reset(); }
  const ForeignValue* get() const { return v_.get(); }
  // Equal when both are absent or both write the same JSON.
  bool operator==(const Foreign& o) const;

 private:
  std::unique_ptr<ForeignValue> v_;
};

// Wraps a value of another package that writes its own JSON (`void AppendJSON(std::string&)
// const`) and, when it is signed, its own canonical bytes (`void AppendCanonicalBytes(
// std::string&) const`). Records with a field table use ForeignOf (pkg/ds/codec.h) instead.
template <typename T>
class ForeignByMethods : public ForeignValue {
 public:
  explicit ForeignByMethods(T v) : v_(std::move(v)) {}
  Status AppendJSON(std::string& out) const override {
    v_.AppendJSON(out);
    return OkStatus();
  }
  void AppendBytes(std::string& out) const override {
    if constexpr (requires { v_.AppendCanonicalBytes(out); }) {
      v_.AppendCanonicalBytes(out);
    }
  }
  std::unique_ptr<ForeignValue> Clone() const override {
    return std::make_unique<ForeignByMethods<T>>(v_);
  }
  const T& value() const { return v_; }

 private:
  T v_;
};

template <typename T>
Foreign MakeForeignByMethods(T v) {
  return Foreign(std::make_unique<ForeignByMethods<T>>(std::move(v)));
}

// Reads the JSON text of a Foreign member into a value of its own package, so that writing it
// again gives the same JSON and the same canonical bytes.
using ForeignReader = Result<Foreign> (*)(std::string_view json);
// Registers the reader of a kind (the owning package does it once, before reading). A member
// whose kind has no reader keeps the value as its JSON text, and its canonical bytes follow
// the record convention over that text: keys in document order, integers exact.
void RegisterForeignReader(std::string_view kind, ForeignReader reader);

// Declares the public operations of one record type (put after the type, in helmix::ds or in
// the record's own namespace).
#define HELMIX_DS_DECLARE(T)                                                    \
  ::helmix::Status FromJSON(std::string_view json, T& out);                     \
  ::helmix::Result<std::string> ToJSON(const T& v);                             \
  ::helmix::Status AppendJSON(std::string& out, const T& v);                    \
  std::string ToBytes(const T& v);                                              \
  ::helmix::Status FromJSON(std::string_view json, ::helmix::ds::List<T>& out); \
  ::helmix::Result<std::string> ToJSON(const ::helmix::ds::List<T>& v);

}  // namespace helmix::ds
