// Query strings of request targets: the first value of a parameter, percent-decoded the way
// HTTP form queries are ("+" is a blank). Used by the management routes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace helmix {

// Decodes %XX escapes and "+" as a blank; nullopt for a broken escape.
std::optional<std::string> QueryUnescape(std::string_view s);
// Decodes %XX escapes of a path ("+" stays); nullopt for a broken escape.
std::optional<std::string> PathUnescape(std::string_view s);

// The query part of a request target ("/a?b=1" gives "b=1"; none gives "").
std::string_view TargetQuery(std::string_view target);
// The path part of a request target, without the query.
std::string_view TargetPath(std::string_view target);

// The first value of `key` in a query ("a=1&b=2"); pairs whose key or value does not decode
// are skipped, a key without "=" has the empty value. nullopt when the key is absent.
std::optional<std::string> QueryFirst(std::string_view query, std::string_view key);

}  // namespace helmix
