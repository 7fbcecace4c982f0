// A record's JSON text with one of its lists written from texts its elements already have, so
// that a large record whose list changed in a few elements is encoded in proportion to the
// change. The bytes are exactly those of ToJSON of the whole record. The deployment writes the
// routing manifest this way, with the texts of the routing sets it kept.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "pkg/ds/routing.h"
#include "pkg/helpers/result.h"

namespace helmix::ds {

// Appends the JSON text of the list's element `e` (at `index`) to `out`: exactly what
// AppendJSON gives for it.
using SetJSONFn = std::function<Status(std::size_t index, const RoutingSet& e, std::string& out)>;

// ToJSON(c), with the elements of c.RoutingSets written by `element`; `size_hint` is the
// length the text is expected to have (room is made for it at once).
Result<std::string> ToJSONSplicingSets(const RoutingConfig& c, const SetJSONFn& element,
                                       std::size_t size_hint = 0);

}  // namespace helmix::ds
