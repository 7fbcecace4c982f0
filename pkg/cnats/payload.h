// Message bodies of the bus: how a value becomes a body and a received body becomes a value.
// Bytes and text travel unchanged, records as JSON, a missing value as "null"; a received body
// starting with the gzip magic is inflated first. There is no envelope around a payload.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "pkg/cnats/gzip.h"
#include "pkg/helpers/result.h"
#include "pkg/helpers/strings.h"
#include "pkg/helpers/textfmt.h"

namespace helmix::cnats {

// A body of raw bytes.
using Bytes = std::vector<uint8_t>;

// A record that reads and writes its own JSON form.
template <typename T>
concept JsonRecord = requires(T& t, const T& ct, std::string_view s) {
  { ct.ToJSON() } -> std::convertible_to<std::string>;
  { t.FromJSON(s) } -> std::same_as<Status>;
};

// A record of the field-table layer (pkg/ds): free FromJSON/ToJSON found by argument-dependent
// lookup, for the record and for a ds::List of it.
template <typename T>
concept DsRecord = !JsonRecord<T> && requires(T & t, const T& ct, std::string_view s) {
  { FromJSON(s, t) } -> std::same_as<Status>;
  { ToJSON(ct) } -> std::same_as<Result<std::string>>;
};

namespace payload_internal {
// The elements of a JSON array as raw JSON texts; "null" gives none.
Result<std::vector<std::string>> SplitJSONArray(std::string_view body);
Status EmptyBodyError();
}  // namespace payload_internal

// How values of T travel: Encode gives the body, Decode a fresh value from a body that is
// already inflated. Specialise it for further kinds.
template <typename T>
struct PayloadCodec;

template <>
struct PayloadCodec<std::string> {
  static Result<std::string> Encode(const std::string& v) { return v; }
  static Result<std::string> Decode(std::string_view body) { return std::string(body); }
};

template <>
struct PayloadCodec<Bytes> {
  static Result<std::string> Encode(const Bytes& v) { return std::string(v.begin(), v.end()); }
  static Result<Bytes> Decode(std::string_view body) { return Bytes(body.begin(), body.end()); }
};

template <JsonRecord T>
struct PayloadCodec<T> {
  static Result<std::string> Encode(const T& v) { return std::string(v.ToJSON()); }
  static Result<T> Decode(std::string_view body) {
    if (body.empty()) {
      return payload_internal::EmptyBodyError().error();
    }
    T v{};
    if (Status s = v.FromJSON(body); !s.ok()) {
      return s.error();
    }
    return v;
  }
};

template <DsRecord T>
struct PayloadCodec<T> {
  static Result<std::string> Encode(const T& v) { return ToJSON(v); }
  static Result<T> Decode(std::string_view body) {
    if (body.empty()) {
      return payload_internal::EmptyBodyError().error();
    }
    T v{};
    if (Status s = FromJSON(body, v); !s.ok()) {
      return s.error();
    }
    return v;
  }
};

// A reference to a record: an empty reference travels as "null", and "null" gives one.
template <typename T>
struct PayloadCodec<std::shared_ptr<T>> {
  static Result<std::string> Encode(const std::shared_ptr<T>& v) {
    if (!v) {
      return std::string("null");
    }
    return PayloadCodec<std::remove_const_t<T>>::Encode(*v);
  }
  static Result<std::shared_ptr<T>> Decode(std::string_view body) {
    if (IsNull(body)) {
      return std::shared_ptr<T>();
    }
    auto v = PayloadCodec<std::remove_const_t<T>>::Decode(body);
    if (!v.ok()) {
      return v.error();
    }
    return std::make_shared<std::remove_const_t<T>>(std::move(v.value()));
  }

 private:
  static bool IsNull(std::string_view body) {
    return Trim(body, " \t\r\n") == "null";  // JSON's white space
  }
};

// A list of records as a JSON array.
template <typename T>
requires(!std::is_same_v<T, uint8_t>) struct PayloadCodec<std::vector<T>> {
  static Result<std::string> Encode(const std::vector<T>& v) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) {
      auto e = PayloadCodec<T>::Encode(v[i]);
      if (!e.ok()) {
        return e.error();
      }
      if (i > 0) {
        out += ',';
      }
      out += e.value();
    }
    out += ']';
    return out;
  }
  static Result<std::vector<T>> Decode(std::string_view body) {
    auto elems = payload_internal::SplitJSONArray(body);
    if (!elems.ok()) {
      return elems.error();
    }
    std::vector<T> out;
    out.reserve(elems->size());
    for (const std::string& e : elems.value()) {
      auto v = PayloadCodec<T>::Decode(e);
      if (!v.ok()) {
        return v.error();
      }
      out.push_back(std::move(v.value()));
    }
    return out;
  }
};

// The body of a value.
template <typename T>
Result<std::string> encodePayload(const T& v) {
  return PayloadCodec<T>::Encode(v);
}
inline Result<std::string> encodePayload(std::nullptr_t) { return std::string("null"); }
inline Result<std::string> encodePayload(std::string_view v) { return std::string(v); }
inline Result<std::string> encodePayload(const char* v) { return std::string(v); }

// The gzip-compressed body of a value.
template <typename T>
Result<std::string> encodeGzipPayload(const T& v) {
  auto body = encodePayload(v);
  if (!body.ok()) {
    return body.error();
  }
  return gzipData(body.value());
}

// A value of T from a received body, inflated first when it is gzip.
template <typename T>
Result<T> decodePayload(std::string_view body) {
  if (IsGzip(body)) {
    auto inflated = gunzipData(body);
    if (!inflated.ok()) {
      return inflated.error();
    }
    if constexpr (std::is_same_v<T, std::string>) {
      return std::move(inflated).value();  // the inflated text itself, not a copy of it
    } else {
      return PayloadCodec<T>::Decode(inflated.value());
    }
  }
  return PayloadCodec<T>::Decode(body);
}

namespace payload_internal {
// "*helmix::ds::Heartbeat" -> "*ds.Heartbeat": a package's records print as package.Name.
std::string GoStyleTypeName(std::string name);
}  // namespace payload_internal

// The type name the decode errors print for T ("string", "*ds.Heartbeat", "[]ds.Config").
template <typename T>
std::string PayloadTypeName() {
  return payload_internal::GoStyleTypeName(GoTypeName<T>::Name());
}

}  // namespace helmix::cnats
