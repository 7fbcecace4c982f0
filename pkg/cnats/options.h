// Connection settings of the bus client and the masking of passwords in bus server addresses.
// The router builds its connection options here once at set-up; HidePassword is used wherever
// a server address or a bus error text is logged or reported.
#pragma once

#include <string>
#include <string_view>

namespace helmix::cnats {

// Masks the password of every "user:password@" in a comma-separated list of server addresses
// (or in any text that may carry one): "nats://u:p@h:4222" becomes "nats://u:[hidden]@h:4222".
// Trailing commas are removed.
std::string HidePassword(std::string_view text);

}  // namespace helmix::cnats
