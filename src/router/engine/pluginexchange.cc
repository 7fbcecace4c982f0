/*
 * Builds the FlatBuffers request a gRPC routing plugin receives, reads its reply and turns the
 * answer into endpoints or a reject response. RuleGRPC checks that the rule's plugin is connected,
 * fills the PluginCall with the request, client and call view, and leaves a finish callback that
 * the caller runs with the reply. That callback uses ParseReply, which bounds and cleans every
 * plugin-supplied field before use. It then picks one offered candidate or a short-lived custom
 * endpoint. PluginReject and splitIPs turn an answer into a prepared reject route.
 */
#include "src/router/engine/pluginexchange.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <vector>

#include "pkg/helpers/patterns.h"
#include "pkg/log/log.h"
#include "src/router/endpoint/endpoint.h"

namespace helmix::reqrouter {

namespace {

// An absent string field reads as empty.
std::string Str(const flatbuffers::String* s) { return s ? s->str() : std::string(); }

// A plugin's endpoint name ends up in debug headers and log lines: no control characters.
std::string CleanName(std::string name) {
  // erase_if returns the count removed, so "a\tb" becomes "ab" and one warning is logged.
  auto removed = std::erase_if(name, [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
  if (removed > 0) {
    log::Warning("plugin endpoint name %q: control characters removed", name);
  }
  return name;
}

}  // namespace

std::string PluginURL(std::string_view text) {
  if (text.empty()) {
    return {};
  }
  // Control characters and blanks make the text no URL.
  for (unsigned char c : text) {
    // The bound 0x21 rejects the space as well as the control characters.
    if (c < 0x21 || c == 0x7f) {
      return {};
    }
  }
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) {
    return {};
  }
  std::string scheme = ToLowerASCII(text.substr(0, colon));
  if (scheme != "http" && scheme != "https") {
    return {};
  }
  std::string_view rest = text.substr(colon + 1);
  if (rest.substr(0, 2) != "//") {
    return {};
  }
  rest.remove_prefix(2);
  // With none of "/?#" present, find_first_of gives npos and substr takes the whole rest.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  if (authority.empty()) {
    return {};
  }
  return std::string(text);
}

PluginRequest BuildPluginRequest(const GRPC::CallView& view, const EndpointList& candidates,
                                 std::string_view client_ip, std::string_view req_type,
                                 const Rule& rule, const HTTPRequestView* req, bool reject) {
  flatbuffers::grpc::MessageBuilder fbb;
  std::vector<flatbuffers::Offset<::router::Endpoint>> endpoints;
  endpoints.reserve(candidates.size());
  std::vector<flatbuffers::Offset<::router::Tag>> tags;
  for (const auto& ep : candidates) {
    double mbps = ep->GetUtilization();
    double limit = ep->GetUtilizationLimit();
    double score = ep->GetUtilizationScore();
    auto st = ep->State();
    tags.clear();
    for (const auto& t : st->Tags) {
      if (rule.Tags.count(t.ID) != 0) {
        tags.push_back(::router::CreateTag(fbb, t.ID, fbb.CreateString(t.Name)));
      }
    }
    // Prepended items: the vector lists them in the reverse of the snapshot's tag order.
    std::reverse(tags.begin(), tags.end());
    auto tags_vec = fbb.CreateVector(tags);
    endpoints.push_back(::router::CreateEndpoint(
        fbb, ep->ID, fbb.CreateString(st->Name), mbps, limit, fbb.CreateString(st->Config.IPv4),
        fbb.CreateString(st->Config.IPv6), tags_vec, fbb.CreateString(st->Config.CNAME), score,
        st->Config.Latitude, st->Config.Longitude));
  }
  std::reverse(endpoints.begin(), endpoints.end());
  std::vector<flatbuffers::Offset<::router::Header>> headers;
  std::string_view method;
  std::string_view uri;
  if (req != nullptr) {
    // Header names are lowercased before the look-up, so only lowercase entries in the allowed set
    // can ever match.
    const auto& allowed = *view.allowedHeaders;
    for (const auto& [name, value] : req->Headers) {
      if (allowed.count(ToLowerASCII(name)) != 0) {
        headers.push_back(::router::CreateHeader(fbb, fbb.CreateString(name.data(), name.size()),
                                                 fbb.CreateString(value.data(), value.size())));
      }
    }
    std::reverse(headers.begin(), headers.end());
    // A limit of 0 or less uses the default; with a limit of 10 a 25-character URI is cut to its
    // first 10, and a shorter one is kept whole.
    int64_t max_len = view.maxURILength <= 0 ? kDefaultMaxURILength : view.maxURILength;
    uri = req->RequestURI.substr(
        0, static_cast<std::size_t>(std::min<int64_t>(max_len, req->RequestURI.size())));
    // An empty method is sent as GET; without a request, method, URI and headers all stay empty.
    method = req->Method.empty() ? std::string_view("GET") : req->Method;
  }
  // Every string and vector is created before the root table, as a FlatBuffers builder needs
  // children finished before their parent.
  auto headers_vec = fbb.CreateVector(headers);
  auto endpoints_vec = fbb.CreateVector(endpoints);
  fbb.Finish(::router::CreateEndpointRequest(
      fbb, fbb.CreateString(req_type.data(), req_type.size()), fbb.CreateString(rule.FQDN),
      fbb.CreateString(client_ip.data(), client_ip.size()), headers_vec,
      fbb.CreateString(method.data(), method.size()), fbb.CreateString(uri.data(), uri.size()),
      endpoints_vec, reject));
  return fbb.ReleaseMessage<::router::EndpointRequest>();
}

Result<PluginReply> SendToGRPC(GRPC& client, const EndpointList& candidates,
                               std::string_view client_ip, std::string_view req_type,
                               const Rule& rule, const HTTPRequestView* req, bool reject) {
  // An unconfigured view or one without a service fails before any request is built.
  GRPC::CallView view = client.ForCall();
  if (!view.configured || !view.service) {
    return Error("grpc plugin not connected");
  }
  PluginRequest request =
      BuildPluginRequest(view, candidates, client_ip, req_type, rule, req, reject);
  return client.SelectEndpoint(view, request);
}

Result<PluginAnswer> ParseReply(const PluginReply* reply) {
  if (reply == nullptr) {
    return Error("empty plugin response");
  }
  // The client verified the buffer when it took it in; a root it cannot give is malformed.
  const ::router::EndpointResponse* root = reply->GetRoot();
  if (root == nullptr) {
    return Error("malformed plugin response: no EndpointResponse table");
  }
  PluginAnswer a;
  a.EndpointID = root->EndpointId();
  if (const auto* c = root->CustomEndpoint()) {
    a.Custom = true;
    a.Name = CleanName(Str(c->Name()));
    a.URL = PluginURL(Str(c->Url()));
    a.IPv4 = Str(c->Ipv4());
    a.IPv6 = Str(c->Ipv6());
    a.CNAME = Str(c->Cname());
    if (const auto* body = c->Body()) {
      a.Body.assign(reinterpret_cast<const char*>(body->data()), body->size());
    }
    int64_t code = c->StatusCode();
    // A code outside 100..599 becomes 0, which PluginReject treats as keeping the configured code.
    a.StatusCode = code >= 100 && code <= 599 ? code : 0;
    if (const auto* hs = c->Headers()) {
      // At most kMaxReplyHeaders entries are read; an entry without a key is skipped, and a
      // repeated key keeps its last value.
      uint32_t n = std::min<uint32_t>(hs->size(), kMaxReplyHeaders);
      for (uint32_t i = 0; i < n; ++i) {
        const auto* h = hs->Get(i);
        if (h == nullptr || h->Key() == nullptr) {
          continue;
        }
        a.Headers[h->Key()->str()] = Str(h->Value());
      }
    }
  }
  return a;
}

void RuleGRPC(std::string_view client_ip, std::string_view req_type, MetaEndpoint&, Rule& rule,
              RouterIface& r, bool trace, const HTTPRequestView* req, int64_t plugin_id,
              PluginCall* call) {
  auto it = rule.GRPC.find(plugin_id);
  // A missing, null or disconnected plugin only counts a failure: the call gets no request and no
  // finish callback.
  if (it == rule.GRPC.end() || !it->second || !it->second->GetConnected()) {
    CountDomain(r, rule, routerstats::Router_GRPCFail, trace);
    return;
  }
  std::shared_ptr<GRPC> client = it->second;
  GRPC::CallView view = client->ForCall();
  if (!view.configured || !view.service) {
    CountDomain(r, rule, routerstats::Router_GRPCFail, trace);
    return;
  }
  EndpointList candidates;
  // Only endpoints healthy for the rule's FQDN are offered to the plugin.
  for (const auto& e : rule.Endpoints) {
    if (e->Healthy(rule.FQDN)) {
      candidates.push_back(e);
    }
  }
  call->request = BuildPluginRequest(view, candidates, client_ip, req_type, rule, req,
                                     /*reject=*/false);
  call->client = client;
  call->view = std::move(view);
  // The candidates keep their endpoints alive while the lock is released for the call.
  call->finish = [candidates = std::move(candidates), client, &rule, &r, trace,
                  dns = req_type == "DNS"](Result<PluginReply>& reply, MetaEndpoint& ep) {
    if (!reply.ok()) {
      // A cancelled call is not counted as a plugin failure.
      if (reply.error().code() != ErrorCode::kCancelled) {
        CountDomain(r, rule, routerstats::Router_GRPCFail, trace);
      }
      return;
    }
    Result<PluginAnswer> answer = ParseReply(&reply.value());
    if (!answer.ok()) {
      // A reply that cannot be parsed is also recorded on the client as its request error.
      client->SetReqError(answer.error());
      CountDomain(r, rule, routerstats::Router_GRPCFail, trace);
      return;
    }
    const PluginAnswer& a = answer.value();
    // A nonzero ID is taken only when it names an offered candidate that is still in the rule and
    // still healthy when the reply arrives. Otherwise ep keeps what it had, and the count is a
    // miss if that is empty.
    if (a.EndpointID != 0) {
      auto c = std::find_if(candidates.begin(), candidates.end(),
                            [&](const EndpointPtr& e) { return e->ID == a.EndpointID; });
      if (c != candidates.end() && rule.hasEndpoint(c->get()) && (*c)->Healthy(rule.FQDN)) {
        ep.Endpoints = {*c};
      }
    } else if (a.Custom && (dns || !a.URL.empty())) {
      // Without a base URL the endpoint can only answer DNS: a redirect to it would send the
      // client back to the router.
      ep.Endpoints = {MakeShortLivedEndpoint(a.Name, a.URL, a.IPv4, a.IPv6, a.CNAME)};
      // The custom endpoint is marked ephemeral, unlike one chosen from the rule.
      ep.Ephemeral = true;
    }
    CountDomain(r, rule,
                ep.Endpoints.empty() ? routerstats::Router_GRPCMiss : routerstats::Router_GRPCHit,
                trace);
  };
}

std::vector<std::string> splitIPs(std::string_view text, bool ipv4) {
  std::vector<std::string> out;
  if (text.empty()) {
    return out;
  }
  constexpr int kMaxPieces = 33;  // the last one holds the rest of the text
  constexpr std::size_t kMaxAddresses = 32;
  std::vector<std::string_view> pieces;
  while (static_cast<int>(pieces.size()) < kMaxPieces - 1) {
    auto comma = text.find(',');
    if (comma == std::string_view::npos) {
      break;
    }
    pieces.push_back(text.substr(0, comma));
    text.remove_prefix(comma + 1);
  }
  pieces.push_back(text);
  for (std::string_view piece : pieces) {
    if (out.size() >= kMaxAddresses) {
      break;
    }
    piece = TrimSpace(piece);
    boost::system::error_code ec;
    auto addr = boost::asio::ip::make_address(std::string(piece), ec);
    if (ec) {
      continue;
    }
    // An IPv4-mapped IPv6 address counts as IPv4, so it goes to the IPv4 list and never to the
    // IPv6 one.
    bool mapped = addr.is_v6() && addr.to_v6().is_v4_mapped();
    if ((addr.is_v4() || mapped) != ipv4) {
      continue;
    }
    // A records take dotted quads, also for an IPv4-mapped text.
    out.push_back(
        mapped
            ? boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6()).to_string()
            : std::string(piece));
  }
  return out;
}

std::shared_ptr<const RejectEntry> PluginReject(const RejectEntry& configured,
                                                const PluginAnswer& a) {
  // The configured entry is copied and left untouched. The plugin's URL and code override it only
  // when set, while body, headers and both DNS address lists are always replaced, so an empty
  // reply field clears them.
  auto r = std::make_shared<RejectEntry>(configured);
  if (!a.URL.empty()) {
    r->Route.HTTPRespURL = a.URL;
  }
  if (a.StatusCode != 0) {
    r->Route.HTTPRespCode = a.StatusCode;
  }
  r->Route.HTTPRespBody = a.Body;
  r->Route.HTTPRespHeaders.clear();
  for (const auto& [k, v] : a.Headers) {
    r->Route.HTTPRespHeaders[k] = v;
  }
  r->Route.DNSRespIPv4s = splitIPs(a.IPv4, true);
  r->Route.DNSRespIPv6s = splitIPs(a.IPv6, false);
  // Preparation runs again after every route field has been set from the reply.
  r->Prepared = RejectEntry::Prepare(r->Route, "plugin reply");
  return r;
}

}  // namespace helmix::reqrouter
