/*
 * Writes a record's JSON object field by field through the codec, in the order of its field table,
 * except that one chosen list's elements come from a callback. Only RoutingConfig's RoutingSets is
 * instantiated. When the callback writes each element's own ToJSON text, the result matches ToJSON
 * of the whole record byte for byte.
 */
#include "pkg/ds/listsplice.h"

#include "pkg/ds/codec.h"

namespace helmix::ds {

namespace {

// One field of the record: the spliced list from `element`, every other field as the writer
// writes it.
template <typename T, typename E, typename FieldT, typename Fn>
Status WriteSplicedField(std::string& out, const T& rec, const FieldT& f, List<E> T::*list,
                         const Fn& element, bool& first) {
  using M = typename FieldT::Member;
  // A compile-time filter keeps the splice to fields of the list's type; the pointer comparison
  // then picks the one chosen field.
  if constexpr (std::is_same_v<M, List<E>>) {
    if (f.ptr == list) {
      const M& m = rec.*(f.ptr);
      // A false return means no key was written, so no value follows.
      if (!codec::WriteFieldKey(out, rec, f, first)) {
        return OkStatus();
      }
      // A null list is written as null, an empty one as [].
      if (m.IsNull()) {
        out.append("null");
        return OkStatus();
      }
      out.push_back('[');
      for (std::size_t i = 0; i < m.size(); ++i) {
        if (i != 0) {
          out.push_back(',');
        }
        if (Status st = element(i, m[i], out); !st.ok()) {
          return st;
        }
      }
      out.push_back(']');
      return OkStatus();
    }
  }
  return codec::WriteField(out, rec, f, first);
}

template <typename T, typename E, typename Fn>
Result<std::string> ToJSONSplicing(const T& rec, List<E> T::*list, const Fn& element,
                                   std::size_t size_hint) {
  std::string out;
  out.reserve(size_hint);
  out.push_back('{');
  bool first = true;
  Status st;
  std::apply(
      [&](const auto&... f) {
        ((st.ok() ? (void)(st = WriteSplicedField(out, rec, f, list, element, first)) : (void)0),
         ...);
      },
      T::Fields());
  if (!st.ok()) {
    return st.error();
  }
  out.push_back('}');
  return out;
}

}  // namespace

Result<std::string> ToJSONSplicingSets(const RoutingConfig& c, const SetJSONFn& element,
                                       std::size_t size_hint) {
  return ToJSONSplicing(c, &RoutingConfig::RoutingSets, element, size_hint);
}

}  // namespace helmix::ds
