/*
 * Gives SessionKind its display texts and tests organisation membership. It expands
 * HELMIX_DS_DEFINE once for each account record, matching the HELMIX_DS_DECLARE list in
 * accounts.h.
 */
#include "pkg/ds/accounts.h"

#include <algorithm>

#include "pkg/ds/codec.h"
#include "pkg/ds/domain.h"

namespace helmix::ds {

// Any value outside the three named kinds, including the default 0, leaves the switch and gets
// "Unknown".
std::string String(SessionKind k) {
  switch (k) {
    case SessionKind::UserLogin:
      return "User Login";
    case SessionKind::APIToken:
      return "API Token";
    case SessionKind::IntermediateLogin:
      return "Intermediate Login";
  }
  return "Unknown";
}

// A linear scan by ID; an empty Accounts list gives false.
bool Org::IsMember(int64_t account_id) const {
  return std::any_of(Accounts.begin(), Accounts.end(),
                     [&](const Account& a) { return a.ID == account_id; });
}

HELMIX_DS_DEFINE(AccessRight)
HELMIX_DS_DEFINE(Role)
HELMIX_DS_DEFINE(Account)
HELMIX_DS_DEFINE(ACMEAccount)
HELMIX_DS_DEFINE(UIDToRole)
HELMIX_DS_DEFINE(IDP)
HELMIX_DS_DEFINE(Org)
HELMIX_DS_DEFINE(Perm)
HELMIX_DS_DEFINE(CustomSession)
HELMIX_DS_DEFINE(Session)
HELMIX_DS_DEFINE(PrivateToken)
HELMIX_DS_DEFINE(SharedToken)
HELMIX_DS_DEFINE(LogEntry)

}  // namespace helmix::ds
