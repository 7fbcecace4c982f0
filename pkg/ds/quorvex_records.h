// The records of Quorvex's database that only the other components use, one header a concern:
// accounts.h, ccl.h, deploys.h, commands.h, invalidations.h. This header includes them all and
// adds the table names, the operations on any value (PermGetType, SetKey) and the registries.
// The router never reads them.
#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "pkg/ds/accounts.h"
#include "pkg/ds/ccl.h"
#include "pkg/ds/commands.h"
#include "pkg/ds/deploys.h"
#include "pkg/ds/invalidations.h"
#include "pkg/ds/record.h"
#include "pkg/ds/records.h"
#include "pkg/helpers/strings.h"

namespace helmix::ds {

// The cache server's process state: 1 "Running", 2 "Stopped", 3 "Starting", 4 "Stopping",
// 5 "Died, restarting", else "Unknown".
enum class CorvaneState : int64_t {
  Running = 1,
  Stopped = 2,
  Starting = 3,
  Stopping = 4,
  Died = 5
};
std::string String(CorvaneState s);

// The table of each record (pkg/ds/catalogue.h has those of the shared records).
std::string_view Table(const Account&);
std::string_view Table(const ACMEAccount&);
std::string_view Table(const AgentInvalidation&);
std::string_view Table(const CCLGroup&);
std::string_view Table(const CGState&);
std::string_view Table(const ConfigSet&);
std::string_view Table(const ConfigValue&);
std::string_view Table(const Deploy&);
std::string_view Table(const DeployLog&);
std::string_view Table(const DeployState&);
std::string_view Table(const File&);
std::string_view Table(const FileVersion&);
std::string_view Table(const GitConfig&);
std::string_view Table(const GitRepo&);
std::string_view Table(const IDP&);
std::string_view Table(const Invalidation&);
std::string_view Table(const InvalidationError&);
std::string_view Table(const LogEntry&);
std::string_view Table(const Org&);
std::string_view Table(const Perm&);
std::string_view Table(const PrivateToken&);
std::string_view Table(const Role&);
std::string_view Table(const RollingUpgrade&);
std::string_view Table(const RollingUpgradeAgent&);
std::string_view Table(const RouterState&);
std::string_view Table(const Session&);
std::string_view Table(const SharedToken&);

// ---- operations on any value ----------------------------------------------------------------

namespace catalogue_internal {

// Go's name of a type without its package: "Agent" for helmix::ds::Agent.
std::string BareTypeName(const std::type_info& t);

template <typename T>
struct Deref {
  using type = T;
};
template <typename T>
struct Deref<T*> {
  using type = T;
};
template <typename T>
struct Deref<std::optional<T>> {
  using type = T;
};
template <typename T>
struct Deref<Box<T>> {
  using type = T;
};
template <typename T>
struct Deref<std::shared_ptr<T>> {
  using type = T;
};

template <typename T>
struct Elem : Deref<T> {};
template <typename T>
struct Elem<List<T>> {
  using type = T;
};
template <typename T>
struct Elem<std::vector<T>> {
  using type = T;
};

template <typename T>
constexpr bool kIsRef = !std::is_same_v<typename Deref<T>::type, T>;

// The value a reference holds, or null.
template <typename T>
const typename Deref<T>::type* Follow(const T& v) {
  if constexpr (std::is_pointer_v<T>) {
    return v;
  } else {
    return v ? &*v : nullptr;
  }
}

// The ID member of the value reached through at most two references, when it is an integer.
template <typename T>
bool FindID(const T& v, int depth, int64_t& id) {
  using U = std::remove_cv_t<T>;
  if constexpr (kIsRef<U>) {
    if (depth >= 2) {
      return false;
    }
    const auto* next = Follow(v);
    return next != nullptr && FindID(*next, depth + 1, id);
  } else if constexpr (requires { v.ID; }) {
    if constexpr (std::is_integral_v<std::remove_cvref_t<decltype(v.ID)>>) {
      id = static_cast<int64_t>(v.ID);
      return true;
    } else {
      return false;
    }
  } else {
    return false;
  }
}

}  // namespace catalogue_internal

// The type name of a value in lower case; for a reference or a list, of its element type
// ("agent" for an Agent, a pointer to one or a list of them).
template <typename T>
std::string PermGetType(const T&) {
  using E = std::remove_cv_t<typename catalogue_internal::Elem<std::remove_cv_t<T>>::type>;
  return ToLowerASCII(catalogue_internal::BareTypeName(typeid(E)));
}

// Sets the entry's key type to the value's type name in lower case (of the referred type for a
// reference) and, when the value followed through at most two references is a record with an
// integer member ID, its key ID. A null pointer, std::nullopt or an empty Box of no type known
// beyond the null (std::nullptr_t) changes nothing.
template <typename T>
void SetKey(LogEntry& e, const T& value) {
  using U = std::remove_cv_t<T>;
  if constexpr (std::is_same_v<U, std::nullptr_t>) {
    return;
  } else {
    using E = std::remove_cv_t<typename catalogue_internal::Deref<U>::type>;
    e.KeyType = ToLowerASCII(catalogue_internal::BareTypeName(typeid(E)));
    int64_t id = 0;
    if (catalogue_internal::FindID(value, 0, id)) {
      e.KeyID = id;
    }
  }
}

// ---- registries -----------------------------------------------------------------------------

// The invalidation-request registry: empty, and the type of its requests.
const std::map<std::string, std::any>& InvalidationRequestRegistry();
const std::type_info& InvalidationRequestType();
// The resource types of Quorvex's permissions: the lower-cased type names of 44 records (the
// router record under "router") to an empty record of that kind.
const std::map<std::string, std::any>& PermResourceTypes();
// The same for GitConfig and TagSet.
const std::map<std::string, std::any>& GitResourceTypes();

}  // namespace helmix::ds
