// The request log: one line per DNS query or HTTP request on standard output, written outside
// the logger (no level word, no timestamp, whatever the log level), when the option request-log
// is on. A listener loop collects its lines and hands them together to a bounded buffer once the
// handlers that were ready with the request have run; a writer thread of its own drains the
// buffer to standard output, so no listener ever waits for the output: when it does not take
// lines, new ones are dropped and counted, and a warning a second says how many. Batches are
// written whole, so concurrent lines never mix, even on a pipe. Quoted fields are written with
// escapes; the unquoted ones (configuration and database texts: endpoint names, city, route type,
// trace entries, selected addresses) have their control characters escaped, so a line can never be
// split or forged.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace helmix::reqrouter {

// What a line says of a selection.
struct LogSelection {
  bool rejected = false;
  std::string_view city;
  double lat = 0;
  double lon = 0;
  std::chrono::nanoseconds historyTime{0};
  std::string_view routeType;
  const std::vector<std::string>* trace = nullptr;
  std::vector<std::string_view> endpointNames;            // snapshot names, selection order
  const std::vector<std::string>* selectedIPs = nullptr;  // DNS lines
};

// The request fields of an HTTP line.
struct LogHTTP {
  std::string_view method;  // empty reads as "GET"
  std::string_view host;    // the request host
  std::string_view target;  // the request target as received ("/a%20b?q=1")
  std::string_view userAgent;
  std::string_view location;  // the response's Location value
};

// The line, newline included. `http` given: an HTTP line; else a DNS line for `qname`.
// `sel` null or without endpoints and not rejected: the failed line with `failure`.
void AppendRequestLog(std::string& out, const LogSelection* sel, std::string_view failure,
                      std::string_view client_ip, std::string_view qname, const LogHTTP* http);
std::string FormatRequestLog(const LogSelection* sel, std::string_view failure,
                             std::string_view client_ip, std::string_view qname,
                             const LogHTTP* http);

// Queues whole lines for standard output at once (dropped and counted when the buffer is full).
void WriteRequestLogLine(std::string_view line);
// Waits until the lines queued so far have been written to standard output.
void FlushRequestLog();
// Lines dropped because standard output did not take them.
uint64_t RequestLogDropped();

// The path of a request target as the log shows it: without query string and fragment,
// percent escapes decoded (a malformed escape stays as written).
std::string LogPath(std::string_view target);

// Control characters (0x00-0x1f, 0x7f) as \n, \r, \t or \xHH; everything else unchanged.
void AppendEscapedControls(std::string& out, std::string_view s);

struct MetaEndpoint;

// Formats the line of a selection result (or none) and queues it: on a listener loop with the
// loop's other lines, elsewhere at once.
void RequestLog(const MetaEndpoint* sel, std::string_view failure, std::string_view client_ip,
                std::string_view qname, const LogHTTP* http);

}  // namespace helmix::reqrouter
