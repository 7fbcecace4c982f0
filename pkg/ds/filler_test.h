// Test fixtures of the record tests: a filler that sets every member of a record through its
// field table, and the round-trip check (JSON, canonical bytes, keys in other cases).
#pragma once

#include <gtest/gtest.h>
#include <simdjson.h>

#include <string>
#include <type_traits>

#include "pkg/ds/codec.h"
#include "pkg/ds/record.h"
#include "pkg/ds/records.h"
#include "pkg/helpers/textfmt.h"

namespace helmix::ds {
namespace {

// Fills every member of a value through its field table. kFull sets everything; kSparse leaves
// lists and maps alternately null and empty and references absent. Map keys and the keys inside
// free values are digits, so that changing the case of a document's keys only touches members.
enum class Fill { kFull, kSparse };

struct Filler {
  Fill mode;
  int64_t counter = 0;

  void FillDetails(CertificateTLS& c);

  // An empty list or map omitted on writing reads back absent: the sparse fill makes it so.
  // Members without a JSON key stay empty.
  template <typename T>
  void Member(T& v, uint32_t flags, int depth) {
    if ((flags & kNoJSON) != 0) {
      return;  // never travels: left empty, as reading leaves it
    }
    Value(v, depth);
    if constexpr (codec::IsList<T>::value || codec::IsMapT<T>::value) {
      if (mode == Fill::kSparse && (flags & kOmitEmpty) != 0) {
        v.SetNull();
      }
    }
  }

  template <typename T>
  void Value(T& v, int depth) {
    counter++;
    if constexpr (std::is_same_v<T, bool>) {
      v = true;
    } else if constexpr (std::is_same_v<T, TokenType>) {
      v = TokenType::Private;
    } else if constexpr (std::is_enum_v<T>) {
      v = static_cast<T>(counter % 5 + 1);
    } else if constexpr (std::is_integral_v<T>) {
      v = static_cast<T>(counter % 100 + 1);
      if constexpr (std::is_same_v<T, int64_t>) {
        if (counter % 7 == 0) {
          v = 9007199254740993 + counter;  // beyond a double's exact integers
        }
      }
    } else if constexpr (std::is_floating_point_v<T>) {
      v = static_cast<T>(counter) + 0.1;
    } else if constexpr (std::is_same_v<T, std::string>) {
      v = counter % 5 == 0 ? "s\"é\n<" + std::to_string(counter) : "s" + std::to_string(counter);
    } else if constexpr (std::is_same_v<T, Duration>) {
      v = counter * 1500;
    } else if constexpr (std::is_same_v<T, Time>) {
      v = Time::FromUnix(1700000000 + counter, counter * 1000 + 1);
      if (counter % 3 == 0) {
        v = v.WithOffset(-5 * 3600);
      }
    } else if constexpr (codec::IsOpt<T>::value || codec::IsBox<T>::value) {
      if (mode == Fill::kSparse || depth > 2) {
        v.reset();
        return;
      }
      v.emplace();
      Value(*v, depth + 1);
    } else if constexpr (codec::IsList<T>::value) {
      if (mode == Fill::kSparse) {
        counter % 2 == 0 ? v.SetNull() : (void)(v = T::Empty());
        return;
      }
      v = T::Empty();
      const int n = depth > 1 ? 1 : 2;
      for (int i = 0; i < n; i++) {
        v.emplace_back();
        Value(v.back(), depth + 1);
      }
    } else if constexpr (codec::IsMapT<T>::value || std::is_same_v<T, MapStringString>) {
      if (mode == Fill::kSparse) {
        // An absent string map is written as {}, which reads back as an empty one.
        if (counter % 2 == 0 && !std::is_same_v<T, MapStringString>) {
          v.SetNull();
        } else {
          v.clear();
          v.SetPresent();
        }
        return;
      }
      v.SetPresent();
      for (int i = 0; i < 2; i++) {
        typename T::key_type k{};
        if constexpr (std::is_same_v<typename T::key_type, std::string>) {
          k = std::to_string(counter * 10 + i);
        } else {
          k = counter * 10 + i;
        }
        Value(v[k], depth + 1);
      }
    } else if constexpr (std::is_same_v<T, RawJSON>) {
      if (mode == Fill::kSparse) {
        v.text.clear();
        return;
      }
      v.text = R"({"1":[1,2.5,"s",true,null,{}],"2":{"3":-7}})";
    } else if constexpr (std::is_same_v<T, Foreign>) {
      if (mode == Fill::kSparse) {
        v.reset();
        return;
      }
      Tag t;
      t.ID = counter;
      v = MakeForeign(t);
    } else if constexpr (codec::IsVariant<T>::value || std::is_same_v<T, Opaque> ||
                         std::is_same_v<T, JSONNull>) {
      // Holders filled by their record's own reading (certificate details) and run-time
      // members stay empty here.
    } else if constexpr (IsRecord<T>) {
      std::apply([&](const auto&... f) { (Member(v.*(f.ptr), f.flags, depth), ...); }, T::Fields());
      if constexpr (std::is_same_v<T, CertificateTLS>) {
        FillDetails(v);
      }
    } else {
      static_assert(sizeof(T) == 0, "unhandled member type");
    }
  }
};

// A certificate's details are read as the record of its location type: fill that one.
inline void Filler::FillDetails(CertificateTLS& c) {
  switch (c.LocationType) {
    case CertificateLocation::Database:
      c.LocationDetails.Details = DatabaseDetails{};
      Value(std::get<DatabaseDetails>(c.LocationDetails.Details), 3);
      break;
    case CertificateLocation::Disk:
      c.LocationDetails.Details = DiskDetails{};
      Value(std::get<DiskDetails>(c.LocationDetails.Details), 3);
      break;
    case CertificateLocation::DatabaseACME:
      c.LocationDetails.Details = DatabaseACMEDetails{};
      Value(std::get<DatabaseACMEDetails>(c.LocationDetails.Details), 3);
      break;
    default:
      break;
  }
}

template <typename T>
T Filled(Fill mode) {
  T v{};
  Filler f{mode};
  f.Value(v, 0);
  return v;
}

// Writes the parsed document back with every object key's ASCII letters toggled in case.
void Mangle(std::string& out, simdjson::dom::element el) {
  using ET = simdjson::dom::element_type;
  if (el.type() == ET::OBJECT) {
    out.push_back('{');
    bool first = true;
    for (auto kv : simdjson::dom::object(el)) {
      if (!first) {
        out.push_back(',');
      }
      first = false;
      std::string key(kv.key);
      for (char& c : key) {
        if (c >= 'a' && c <= 'z') {
          c = static_cast<char>(c - 'a' + 'A');
        } else if (c >= 'A' && c <= 'Z') {
          c = static_cast<char>(c - 'A' + 'a');
        }
      }
      AppendJSONString(out, key);
      out.push_back(':');
      Mangle(out, kv.value);
    }
    out.push_back('}');
  } else if (el.type() == ET::ARRAY) {
    out.push_back('[');
    bool first = true;
    for (auto e : simdjson::dom::array(el)) {
      if (!first) {
        out.push_back(',');
      }
      first = false;
      Mangle(out, e);
    }
    out.push_back(']');
  } else {
    ASSERT_TRUE(codec::WriteElement(out, el).ok());
  }
}

[[maybe_unused]] std::string MangleKeys(const std::string& json) {
  simdjson::dom::parser parser;
  simdjson::dom::element root = parser.parse(json);
  std::string out;
  Mangle(out, root);
  return out;
}

std::string MustJSON(const auto& v) {
  Result<std::string> r = ToJSON(v);
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return r.ok() ? *r : std::string();
}

template <typename T>
void ExpectRoundTrip(const T& v) {
  const std::string json = MustJSON(v);
  T back;
  Status st = FromJSON(json, back);
  ASSERT_TRUE(st.ok()) << st.error().Text();
  EXPECT_TRUE(back == v) << json.substr(0, 400);
  EXPECT_EQ(MustJSON(back), json);
  EXPECT_EQ(ToBytes(back), ToBytes(v));

  T mangled;
  st = FromJSON(MangleKeys(json), mangled);
  ASSERT_TRUE(st.ok()) << st.error().Text();
  EXPECT_TRUE(mangled == v);
}

}  // namespace
}  // namespace helmix::ds
