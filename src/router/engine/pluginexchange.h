// The exchange with routing plugins: the request that SendToGRPC builds from a rule's
// candidates and the client's request, the defensive reading of the reply (ParseReply), the
// Plugin route kind, and the reject answer a plugin may make up for a reject route.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/helpers/result.h"
#include "src/router/engine/epselector.h"
#include "src/router/engine/routeriface.h"
#include "src/router/plugin/grpc.h"

namespace helmix::reqrouter {

// A reply as read. The fields after EndpointID are set only when Custom is on.
struct PluginAnswer {
  int64_t EndpointID = 0;
  bool Custom = false;
  std::string Name;
  std::string URL;  // only an absolute http or https URL with a host, else empty
  std::string IPv4;
  std::string IPv6;
  std::string CNAME;
  std::string Body;
  int64_t StatusCode = 0;                      // 100..599, else 0
  std::map<std::string, std::string> Headers;  // at most 64
};

// The most headers read from one reply.
inline constexpr int kMaxReplyHeaders = 64;
// The URI length sent when the settings give none.
inline constexpr int64_t kDefaultMaxURILength = 2000;

// Builds the EndpointRequest of one call: the request type, the rule's domain, the client
// address, the allowed headers, method and URI (cut to the maximum URI length) of the HTTP
// request, one Endpoint per candidate with the tags the rule knows, and the reject flag.
// Vectors list their items in the reverse of the order they are built in.
PluginRequest BuildPluginRequest(const GRPC::CallView& view, const EndpointList& candidates,
                                 std::string_view client_ip, std::string_view req_type,
                                 const Rule& rule, const HTTPRequestView* req, bool reject);

// One plugin call. Holds no lock of the client during the call (see GRPC::CallView).
Result<PluginReply> SendToGRPC(GRPC& client, const EndpointList& candidates,
                               std::string_view client_ip, std::string_view req_type,
                               const Rule& rule, const HTTPRequestView* req, bool reject);

// Reads a reply; errors "empty plugin response" (none) and "malformed plugin response: %v".
Result<PluginAnswer> ParseReply(const PluginReply* reply);

// The text when it is an absolute http or https URL with a host; else empty.
std::string PluginURL(std::string_view text);

// A plugin call that a route kind asks for: prepared under the rule's endpoint lock (candidates
// chosen, request built), sent by the selection while the lock is released, and taken in by
// `finish` with the lock held shared again. `finish` stays empty when the kind asks nothing.
struct PluginCall {
  std::shared_ptr<GRPC> client;
  GRPC::CallView view;
  PluginRequest request;
  std::function<void(Result<PluginReply>& reply, MetaEndpoint& ep)> finish;
};

// The Plugin route kind: at most one endpoint, the candidate the plugin names or a short-lived
// one it makes up. Leaves its call in `call` (the rule and the router must outlive it); without
// a connected client it counts the failure and asks nothing. A call that failed or was refused
// counts as failed, but for one cancelled because the client left.
void RuleGRPC(std::string_view client_ip, std::string_view req_type, MetaEndpoint& ep, Rule& rule,
              RouterIface& r, bool trace, const HTTPRequestView* req, int64_t plugin_id,
              PluginCall* call);

// The reject answer made from a plugin's custom endpoint (PluginResp on): a copy of the
// configured reject with the reply's URL (when not empty), status (when not 0), body, headers
// (through the header sanitiser) and DNS addresses (at most 32 per family), prepared afresh.
std::shared_ptr<const RejectEntry> PluginReject(const RejectEntry& configured,
                                                const PluginAnswer& answer);

// At most 32 address texts of the wanted family from a comma-separated list, trimmed and kept
// as written; IPv4-mapped IPv6 texts count as IPv4 and are written as dotted quads.
std::vector<std::string> splitIPs(std::string_view text, bool ipv4);

}  // namespace helmix::reqrouter
