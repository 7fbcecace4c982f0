// The JSON calls PowerDNS's remote backend posts to the DNS backend: decode the call as the
// handler does, then run the pieces of the answer that take the call's texts as they came
// (the scope mask of real-remote, the SOA answer and the record list for the query name).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/discard_log.h"
#include "src/router/frontend/dnsrouter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace helmix;
  using namespace helmix::reqrouter;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  DNSReq req;
  if (!FromJSON(in, req).ok()) {
    return 0;
  }
  const DNSParams& p = req.Parameters;
  for (int64_t v4 : {0, 24, 32}) {
    int m = ScopeMask(p.RealRemote, v4, 56);
    if (m < 0 || m > 128) {
      std::abort();
    }
  }
  int64_t s = WireSeconds(std::chrono::nanoseconds(p.ZoneID));
  if (s < 0 || s > INT32_MAX) {
    std::abort();
  }
  static const DNSOptions kOptions = DNSOptions::FromArgs();
  (void)SOAAnswer(p.Qname, p.ZoneID, kOptions);
  std::vector<DNSRecord> records;
  records.push_back({"A", p.Qname, p.Remote, 20, 0});
  records.push_back({"CNAME", p.Qname, p.Local, 0, ScopeMask(p.RealRemote, 24, 56)});
  std::string out;
  AppendDNSRecords(out, records);
  return 0;
}
