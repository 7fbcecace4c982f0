// The accounts of Quorvex and what hangs on them: roles and access rights, ACME accounts,
// organisations with their identity providers, permissions, sessions, component tokens and
// audit-log entries. Secrets (password hashes and salts, private keys, client secrets,
// session tokens) have no JSON key: they never leave the process in a JSON text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/ds/agent.h"
#include "pkg/ds/config.h"
#include "pkg/ds/enums.h"
#include "pkg/ds/record.h"

namespace helmix::ds {

// Kinds of accounts and audit severities: numbers without texts.
enum class AccountType : int64_t {};
// Neither AccountType nor SeverityLevel has enumerators, so any int64_t fits through static_cast,
// and a value-initialized member ({}) holds 0.
enum class SeverityLevel : int64_t {};
// Kind of a user session: 1 "User Login", 2 "API Token", 3 "Intermediate Login", else "Unknown".
enum class SessionKind : int64_t { UserLogin = 1, APIToken = 2, IntermediateLogin = 3 };
std::string String(SessionKind k);

// Read and write rights on one resource type.
struct AccessRight {
  // Names the resource type that these two flags apply to; Perm repeats the same three fields for
  // a single account.
  std::string ResourceType;
  bool Read = false;
  bool Write = false;
  bool operator==(const AccessRight&) const = default;
  // Lists each member as its C++ name, its JSON key and a pointer to the member, a pattern that
  // every record in these headers follows. A member is listed only if it has an F entry here, so a
  // new member needs one too.
  static constexpr auto Fields() {
    using A = AccessRight;
    return std::make_tuple(F("ResourceType", "resourceType", &A::ResourceType),
                           F("Read", "read", &A::Read), F("Write", "write", &A::Write));
  }
};

struct Role {
  int64_t ID = 0;
  std::string Name;
  int64_t OrgID = 0;
  // Rights are held inline per role. An Account refers to a role by RoleID and can also hold one
  // in its Role box.
  List<AccessRight> AccessRights;
  // CreatedAt and UpdatedAt stay std::nullopt until a time is assigned, unlike the integer fields,
  // which start at 0.
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;
  bool operator==(const Role&) const = default;
  static constexpr auto Fields() {
    using R = Role;
    return std::make_tuple(
        F("ID", "id", &R::ID), F("Name", "name", &R::Name), F("OrgID", "orgId", &R::OrgID),
        F("AccessRights", "accessRights", &R::AccessRights),
        F("CreatedAt", "createdAt", &R::CreatedAt), F("UpdatedAt", "updatedAt", &R::UpdatedAt));
  }
};

// A user account of Quorvex.
struct Account {
  int64_t ID = 0;
  std::string Name;
  AccountType Type{};
  std::string Email;
  std::string UID;
  std::string PasswordHash;  // secret: no JSON key
  std::string Salt;          // secret: no JSON key
  bool Locked = false;
  bool MFAEnabled = false;
  MapStringString Attributes;
  int64_t RoleID = 0;
  // Inside Account the member name Role hides the type, so the type is written ds::Role here, and
  // &A::Role in Fields() means this member.
  Box<ds::Role> Role;
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;
  // The defaulted comparison checks every member, so two accounts that differ only in PasswordHash
  // or Salt compare unequal even though their JSON texts would match.
  bool operator==(const Account&) const = default;
  static constexpr auto Fields() {
    using A = Account;
    // PasswordHash and Salt get an empty key plus kNoJSON, and Role alone carries kOmitEmpty.
    // Every other entry has only a name, a key and a member.
    return std::make_tuple(
        F("ID", "id", &A::ID), F("Name", "name", &A::Name), F("Type", "type", &A::Type),
        F("Email", "email", &A::Email), F("UID", "uid", &A::UID),
        F("PasswordHash", "", &A::PasswordHash, kNoJSON), F("Salt", "", &A::Salt, kNoJSON),
        F("Locked", "locked", &A::Locked), F("MFAEnabled", "mfaEnabled", &A::MFAEnabled),
        F("Attributes", "attributes", &A::Attributes), F("RoleID", "roleId", &A::RoleID),
        F("Role", "role", &A::Role, kOmitEmpty), F("CreatedAt", "createdAt", &A::CreatedAt),
        F("UpdatedAt", "updatedAt", &A::UpdatedAt));
  }
};

// An ACME account.
struct ACMEAccount {
  int64_t ID = 0;
  std::string DirectoryURL;
  List<std::string> Contact;
  std::string EABKeyID;
  std::string EABHMACKey;  // secret: no JSON key
  std::string CAStatus;
  bool CAACheck = false;
  std::string CAAIdentity;
  std::string PublicKey;
  std::string PrivateKey;  // secret: no JSON key
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;
  bool operator==(const ACMEAccount&) const = default;
  static constexpr auto Fields() {
    using A = ACMEAccount;
    // EABHMACKey and PrivateKey are the two kNoJSON entries, while PublicKey keeps its "publicKey"
    // key.
    return std::make_tuple(
        F("ID", "id", &A::ID), F("DirectoryURL", "directoryUrl", &A::DirectoryURL),
        F("Contact", "contact", &A::Contact), F("EABKeyID", "eabKeyId", &A::EABKeyID),
        F("EABHMACKey", "", &A::EABHMACKey, kNoJSON), F("CAStatus", "caStatus", &A::CAStatus),
        F("CAACheck", "caaCheck", &A::CAACheck), F("CAAIdentity", "caaIdentity", &A::CAAIdentity),
        F("PublicKey", "publicKey", &A::PublicKey), F("PrivateKey", "", &A::PrivateKey, kNoJSON),
        F("CreatedAt", "createdAt", &A::CreatedAt), F("UpdatedAt", "updatedAt", &A::UpdatedAt));
  }
};

// An organisation's identity provider and its user-to-role mapping.
struct UIDToRole {
  int64_t ID = 0;
  // An integer link like Role::OrgID; a UIDToRole row pairs one UID with one RoleID, and the IDP
  // lists its rows in UIDToRoles.
  int64_t IDPID = 0;
  std::string UID;
  int64_t RoleID = 0;
  bool operator==(const UIDToRole&) const = default;
  static constexpr auto Fields() {
    using U = UIDToRole;
    return std::make_tuple(F("ID", "id", &U::ID), F("IDPID", "idpId", &U::IDPID),
                           F("UID", "uid", &U::UID), F("RoleID", "roleId", &U::RoleID));
  }
};

struct IDP {
  int64_t ID = 0;
  int64_t OrgID = 0;
  std::string ClientID;
  std::string ClientSecret;  // secret: no JSON key
  std::string BaseURL;
  List<std::string> Scopes;
  std::string Identifier;
  bool RequireRole = false;
  List<UIDToRole> UIDToRoles;
  bool operator==(const IDP&) const = default;
  static constexpr auto Fields() {
    using I = IDP;
    // ClientSecret is the only kNoJSON entry here; Scopes and UIDToRoles are lists written under
    // their own keys.
    return std::make_tuple(F("ID", "id", &I::ID), F("OrgID", "orgId", &I::OrgID),
                           F("ClientID", "clientId", &I::ClientID),
                           F("ClientSecret", "", &I::ClientSecret, kNoJSON),
                           F("BaseURL", "baseUrl", &I::BaseURL), F("Scopes", "scopes", &I::Scopes),
                           F("Identifier", "identifier", &I::Identifier),
                           F("RequireRole", "requireRole", &I::RequireRole),
                           F("UIDToRoles", "uidToRoles", &I::UIDToRoles));
  }
};

struct Org {
  int64_t ID = 0;
  std::string Name;
  bool Locked = false;
  Duration AccessTTL;
  Duration RefreshTTL;
  bool RequireMFA = false;
  // Full Account records, each with its own Role box; IsMember scans this list by ID.
  List<Account> Accounts;
  // The same hiding as Account::Role: the member IDP hides the type, so the type is written
  // ds::IDP.
  Box<ds::IDP> IDP;
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;
  bool operator==(const Org&) const = default;
  // True when one of the organisation's accounts has that ID.
  bool IsMember(int64_t account_id) const;
  static constexpr auto Fields() {
    using O = Org;
    // IDP is the only entry with kOmitEmpty, just as Role is in Account.
    return std::make_tuple(
        F("ID", "id", &O::ID), F("Name", "name", &O::Name), F("Locked", "locked", &O::Locked),
        F("AccessTTL", "accessTtl", &O::AccessTTL), F("RefreshTTL", "refreshTtl", &O::RefreshTTL),
        F("RequireMFA", "requireMfa", &O::RequireMFA), F("Accounts", "accounts", &O::Accounts),
        F("IDP", "idp", &O::IDP, kOmitEmpty), F("CreatedAt", "createdAt", &O::CreatedAt),
        F("UpdatedAt", "updatedAt", &O::UpdatedAt));
  }
};

// An account's permission on a resource type.
struct Perm {
  int64_t ID = 0;
  // Unlike AccessRight, which sits inside a Role, a Perm is tied to one account through AccountID.
  int64_t AccountID = 0;
  std::string ResourceType;
  bool Read = false;
  bool Write = false;
  bool operator==(const Perm&) const = default;
  static constexpr auto Fields() {
    using P = Perm;
    return std::make_tuple(F("ID", "id", &P::ID), F("AccountID", "accountId", &P::AccountID),
                           F("ResourceType", "resourceType", &P::ResourceType),
                           F("Read", "read", &P::Read), F("Write", "write", &P::Write));
  }
};

// Expiry, label and role of a custom session.
struct CustomSession {
  std::optional<Time> Expiry;
  std::string Label;
  int64_t RoleID = 0;
  bool operator==(const CustomSession&) const = default;
  static constexpr auto Fields() {
    using C = CustomSession;
    return std::make_tuple(F("Expiry", "expiry", &C::Expiry), F("Label", "label", &C::Label),
                           F("RoleID", "roleId", &C::RoleID));
  }
};

// A user session.
struct Session {
  int64_t ID = 0;
  std::string UID;
  int64_t AccountID = 0;
  int64_t OrgID = 0;
  std::string Label;
  std::string StateToken;       // secret: no JSON key
  std::string IDPRefreshToken;  // secret: no JSON key
  std::string KeyID;
  // Starts at 0, which is none of the named kinds, so String(Kind) gives "Unknown" until the kind
  // is set.
  SessionKind Kind{};
  std::optional<Time> Expiry;
  int64_t RoleID = 0;
  int64_t HomeOrgID = 0;
  int64_t ImpersonatorID = 0;
  std::optional<Time> CreatedAt;
  bool operator==(const Session&) const = default;
  static constexpr auto Fields() {
    using S = Session;
    // StateToken and IDPRefreshToken are the kNoJSON entries; KeyID keeps its "keyId" key.
    return std::make_tuple(
        F("ID", "id", &S::ID), F("UID", "uid", &S::UID), F("AccountID", "accountId", &S::AccountID),
        F("OrgID", "orgId", &S::OrgID), F("Label", "label", &S::Label),
        F("StateToken", "", &S::StateToken, kNoJSON),
        F("IDPRefreshToken", "", &S::IDPRefreshToken, kNoJSON), F("KeyID", "keyId", &S::KeyID),
        F("Kind", "kind", &S::Kind), F("Expiry", "expiry", &S::Expiry),
        F("RoleID", "roleId", &S::RoleID), F("HomeOrgID", "homeOrgId", &S::HomeOrgID),
        F("ImpersonatorID", "impersonatorId", &S::ImpersonatorID),
        F("CreatedAt", "createdAt", &S::CreatedAt));
  }
};

// Tokens of components and their sharing between organisations.
struct PrivateToken {
  int64_t ID = 0;
  std::string Name;
  int64_t OrgID = 0;
  // TokenType comes from enums.h and also types Agent::AccessLevel.
  TokenType Type{};
  // Only the public key is kept in this record.
  std::string PublicKey;
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;
  bool operator==(const PrivateToken&) const = default;
  static constexpr auto Fields() {
    using P = PrivateToken;
    return std::make_tuple(
        F("ID", "id", &P::ID), F("Name", "name", &P::Name), F("OrgID", "orgId", &P::OrgID),
        F("Type", "type", &P::Type), F("PublicKey", "publicKey", &P::PublicKey),
        F("CreatedAt", "createdAt", &P::CreatedAt), F("UpdatedAt", "updatedAt", &P::UpdatedAt));
  }
};

struct SharedToken {
  int64_t ID = 0;
  // Refers to a PrivateToken by its ID. This OrgID is separate from PrivateToken::OrgID, and each
  // organisation sharing a token needs its own row.
  int64_t PrivateTokenID = 0;
  int64_t OrgID = 0;
  std::optional<Time> CreatedAt;
  bool operator==(const SharedToken&) const = default;
  static constexpr auto Fields() {
    using S = SharedToken;
    return std::make_tuple(
        F("ID", "id", &S::ID), F("PrivateTokenID", "privateTokenId", &S::PrivateTokenID),
        F("OrgID", "orgId", &S::OrgID), F("CreatedAt", "createdAt", &S::CreatedAt));
  }
};

// An audit-log entry.
struct LogEntry {
  int64_t ID = 0;
  std::string TraceID;
  std::string KeyType;
  int64_t KeyID = 0;
  std::string Message;
  int64_t AccountID = 0;
  int64_t OrgID = 0;
  std::string ClientIP;
  SeverityLevel Severity{};
  // A string, while Session::ID is an int64_t.
  std::string SessionID;
  std::optional<Time> CreatedAt;
  bool operator==(const LogEntry&) const = default;
  static constexpr auto Fields() {
    using L = LogEntry;
    return std::make_tuple(
        F("ID", "id", &L::ID), F("TraceID", "traceId", &L::TraceID),
        F("KeyType", "keyType", &L::KeyType), F("KeyID", "keyId", &L::KeyID),
        F("Message", "message", &L::Message), F("AccountID", "accountId", &L::AccountID),
        F("OrgID", "orgId", &L::OrgID), F("ClientIP", "clientIp", &L::ClientIP),
        F("Severity", "severity", &L::Severity), F("SessionID", "sessionId", &L::SessionID),
        F("CreatedAt", "createdAt", &L::CreatedAt));
  }
};

// One declaration per record above, in the same order as the HELMIX_DS_DEFINE lines in
// accounts.cc, so a new record needs a line in both files.
HELMIX_DS_DECLARE(AccessRight)
HELMIX_DS_DECLARE(Role)
HELMIX_DS_DECLARE(Account)
HELMIX_DS_DECLARE(ACMEAccount)
HELMIX_DS_DECLARE(UIDToRole)
HELMIX_DS_DECLARE(IDP)
HELMIX_DS_DECLARE(Org)
HELMIX_DS_DECLARE(Perm)
HELMIX_DS_DECLARE(CustomSession)
HELMIX_DS_DECLARE(Session)
HELMIX_DS_DECLARE(PrivateToken)
HELMIX_DS_DECLARE(SharedToken)
HELMIX_DS_DECLARE(LogEntry)

}  // namespace helmix::ds
