// The small HTTP(S) client the database loader needs: a GET whose body is read in chunks (so
// a large database never sits in memory whole) and a HEAD for the change check. Blocking:
// each call runs its own io_context on the calling thread under one deadline, so call it from
// a worker thread, never from an io thread. TLS always verifies the peer and its host name.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/helpers/result.h"

namespace helmix::mmdb {

// A URL with a scheme and a host (the test that tells a remote source from a local path).
bool IsRemoteURL(std::string_view source);

// The values of every response header named Last-Modified (any case).
struct ResponseHead {
  int status = 0;
  std::vector<std::string> lastModified;
};

// A GET in progress: the status line and headers are in; Read pulls the body.
class Download {
 public:
  virtual ~Download() = default;
  virtual const ResponseHead& Head() const = 0;
  // Up to `len` body bytes into `buf`; 0 at the end of the body. A body cut short, one larger
  // than the cap or a missed deadline is an error.
  virtual Result<size_t> Read(char* buf, size_t len) = 0;
};

// Starts a GET of `url`: redirects are followed (at most 10), and any final status outside
// 2xx is an error. The whole download, body included, must finish within `timeout` (one
// deadline over every step and read; missing it fails with kDeadlineExceeded); a body larger
// than `max_bytes` fails.
Result<std::unique_ptr<Download>> Get(const std::string& url, std::chrono::nanoseconds timeout,
                                      uint64_t max_bytes);

// A HEAD of `url` (redirects followed); any final status outside 2xx is an error.
Result<ResponseHead> HeadRequest(const std::string& url, std::chrono::nanoseconds timeout);

// The instant of an HTTP date in any of its three forms (IMF-fixdate "Sun, 06 Nov 1994
// 08:49:37 GMT", the obsolete RFC 850 form "Sunday, 06-Nov-94 08:49:37 GMT" and the asctime
// form "Sun Nov  6 08:49:37 1994"), as Unix seconds.
Result<int64_t> ParseHTTPDate(std::string_view text);

}  // namespace helmix::mmdb
