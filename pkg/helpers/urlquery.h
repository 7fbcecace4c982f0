// Query strings of request targets: the first value of a parameter, percent-decoded the way
// HTTP form queries are ("+" is a blank), used by the management routes; and the percent-encoding
// of the URIs the redirector writes.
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

// Which part of a URI a text is, for AppendURIEscaped.
enum class URIPart {
  kReference,  // a whole URI reference
  kTarget,     // a request target's path and query
};

// Appends `s` to `out` with every byte percent-encoded ("%C3", upper-case hex) that may not
// stand as it is in that part of a URI (RFC 3986 sections 2 and 3.3 to 3.4): for a reference
// everything but the unreserved and reserved characters; for a target also "#", "[" and "]",
// which delimit parts of a URI rather than belong to a path or query. A "%" that begins a %XX
// escape stays, so text that is already encoded passes unchanged; any other "%" is "%25".
void AppendURIEscaped(std::string& out, std::string_view s, URIPart part);

}  // namespace helmix
