// The client address behind trusted proxies: the first line of the input is the trusted prefix
// list as configured, the second the peer, every further line one X-Forwarded-For header. The
// answer is the peer or an entry of a header, viewed where it was received, and it is the peer
// whenever the peer is not trusted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "fuzz/discard_log.h"
#include "pkg/helpers/clientip.h"

namespace {

bool Within(std::string_view part, std::string_view whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

std::string_view NextLine(std::string_view& in) {
  std::size_t nl = in.find('\n');
  std::string_view line = in.substr(0, nl);
  in.remove_prefix(nl == std::string_view::npos ? in.size() : nl + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace helmix;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view cidrs = NextLine(in);
  std::string_view peer = NextLine(in);
  std::vector<std::string_view> xff;
  while (!in.empty()) {
    xff.push_back(NextLine(in));
  }
  Result<TrustedProxies> trusted = ParseTrustedProxyCIDRs(cidrs);
  if (!trusted.ok()) {
    return 0;
  }
  for (const IPPrefix& p : trusted->Prefixes()) {
    // A prefix prints in a form that parses back to itself.
    Result<TrustedProxies> again = ParseTrustedProxyCIDRs(p.String());
    if (!again.ok() || again->Prefixes().size() != 1 ||
        again->Prefixes()[0].String() != p.String()) {
      std::abort();
    }
  }
  std::string_view got = ResolveClientIP(peer, xff, *trusted);
  std::string_view host, port;
  if (!SplitHostPort(peer, &host, &port)) {
    host = peer;
  }
  IPAddr peer_addr;
  bool via_proxy = IPAddr::Parse(host, &peer_addr) && trusted->Contains(peer_addr);
  if (!via_proxy && (got.data() != peer.data() || got.size() != peer.size())) {
    std::abort();
  }
  bool from_header = false;
  for (std::string_view line : xff) {
    from_header = from_header || (Within(got, line) && !got.empty());
  }
  if (!Within(got, peer) && !from_header) {
    std::abort();
  }
  if (!xff.empty()) {
    // Several lines count as one joined with ",": the same entry is chosen (by its text).
    std::string joined;
    for (std::size_t i = 0; i < xff.size(); ++i) {
      joined.append(i == 0 ? "" : ",").append(xff[i]);
    }
    if (ResolveClientIP(peer, std::string_view(joined), *trusted) != got) {
      std::abort();
    }
  }
  return 0;
}
