/*
 * Builds and writes one request-log line per DNS or HTTP request: forwarded, rejected or failed.
 * RequestLog copies a selection into a LogSelection, FormatRequestLog picks the line form and
 * fills it, and WriteRequestLogLine puts it on standard output. Fields written without %q quoting
 * pass through AppendEscapedControls, so a value cannot end the line early or carry terminal
 * control bytes.
 */
#include "src/router/requestlog.h"

#include <unistd.h>

#include <cerrno>

#include "pkg/helpers/duration.h"
#include "pkg/helpers/textfmt.h"
#include "pkg/helpers/urlquery.h"
#include "src/router/endpoint.h"
#include "src/router/epselector.h"

namespace helmix::reqrouter {

// Only bytes below 0x20 and 0x7f are rewritten; bytes from 0x80 up pass unchanged, so UTF-8 text
// such as a city name stays readable. Example: ESC (0x1b) becomes the four characters \x1b.
void AppendEscapedControls(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7f) {
      out.push_back(ch);
      continue;
    }
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\x";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
  }
}

// Cuts the target at the first '?' or '#' and percent-decodes the rest; if decoding fails the raw
// path is kept, so "/bad%zz%4" stays as it is.
std::string LogPath(std::string_view target) {
  std::string_view path = target.substr(0, target.find_first_of("?#"));
  std::optional<std::string> decoded = PathUnescape(path);
  return decoded ? std::move(*decoded) : std::string(path);
}

namespace {

std::string escaped(std::string_view s) {
  std::string out;
  AppendEscapedControls(out, s);
  return out;
}

// "Location: %s Lat: %f Lon: %f " when a city is known.
std::string locationText(const LogSelection& s) {
  if (s.city.empty()) {
    return {};
  }
  std::string out = "Location: ";
  AppendEscapedControls(out, s.city);
  Appendf(out, " Lat: %f Lon: %f ", s.lat, s.lon);
  return out;
}

// A zero history time adds nothing; otherwise the text joins the lookup type with no space, as in
// "GeoIP(Age: 1m30s)".
std::string ageText(const LogSelection& s) {
  if (s.historyTime.count() == 0) {
    return {};
  }
  return "(Age: " + FormatDuration(s.historyTime.count()) + ")";
}

// The brackets are written even with no trace, giving "[]".
std::string traceText(const LogSelection& s) {
  std::string out = "[";
  if (s.trace != nullptr) {
    for (std::size_t i = 0; i < s.trace->size(); i++) {
      if (i > 0) {
        out.push_back(' ');
      }
      AppendEscapedControls(out, (*s.trace)[i]);
    }
  }
  out.push_back(']');
  return out;
}

std::string joined(const std::vector<std::string_view>& v, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); i++) {
    if (i > 0) {
      out += sep;
    }
    AppendEscapedControls(out, v[i]);
  }
  return out;
}

}  // namespace

std::string FormatRequestLog(const LogSelection* sel, std::string_view failure,
                             std::string_view clientIP, std::string_view qname,
                             const LogHTTP* http) {
  // A selection with endpoints counts as forwarded even if it is also marked rejected; a selection
  // with neither falls through to the failure line.
  bool forwarded = sel != nullptr && !sel->endpointNames.empty();
  bool rejected = sel != nullptr && !forwarded && sel->rejected;
  std::string line;
  line.reserve(256);
  if (http != nullptr) {
    // An empty method is logged as GET.
    std::string_view method = http->method.empty() ? std::string_view("GET") : http->method;
    std::string hostPath = std::string(http->host) + LogPath(http->target);
    // The HTTP form names only the first endpoint; the DNS form below lists all of them.
    if (forwarded) {
      Appendf(line,
              "HTTP request %q %q forwarded to (%s) %q (Client IP: %q, %sUA: %q, Lookup-Type: "
              "%s%s Trace: %s)\n",
              method, hostPath, escaped(sel->endpointNames.front()), http->location, clientIP,
              locationText(*sel), http->userAgent, escaped(sel->routeType), ageText(*sel),
              traceText(*sel));
    } else if (rejected) {
      Appendf(line,
              "HTTP request %q %q REJECTED (Client IP: %q, %sUA: %q, Lookup-Type: %s%s Trace: "
              "%s)\n",
              method, hostPath, clientIP, locationText(*sel), http->userAgent,
              escaped(sel->routeType), ageText(*sel), traceText(*sel));
    } else {
      Appendf(line, "HTTP request %q %q failed: %q (Client IP: %q UA: %q)\n", method, hostPath,
              failure, clientIP, http->userAgent);
    }
    return line;
  }
  // With no HTTP data the line is a DNS line. Because locationText ends in a space and the format
  // adds another, an empty location leaves two spaces before "Lookup-Type".
  if (forwarded) {
    std::vector<std::string_view> ips;
    if (sel->selectedIPs != nullptr) {
      ips.assign(sel->selectedIPs->begin(), sel->selectedIPs->end());
    }
    Appendf(line,
            "DNS request %q forwarded to %s (%s) (Client IP: %q, %s Lookup-Type: %s%s Trace: "
            "%s)\n",
            qname, joined(sel->endpointNames, ", "), joined(ips, ","), clientIP, locationText(*sel),
            escaped(sel->routeType), ageText(*sel), traceText(*sel));
  } else if (rejected) {
    Appendf(line, "DNS request %q REJECTED (Client IP: %q, %s Lookup-Type: %s%s Trace: %s)\n",
            qname, clientIP, locationText(*sel), escaped(sel->routeType), ageText(*sel),
            traceText(*sel));
  } else {
    Appendf(line, "DNS request %q failed: %q (Client IP: %q)\n", qname, failure, clientIP);
  }
  return line;
}

// Loops because write may take only part of the line; EINTR retries, and any other error drops the
// rest of the line.
void WriteRequestLogLine(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Without a selection only the failure line can come out, so nothing is copied.
void RequestLog(const MetaEndpoint* sel, std::string_view failure, std::string_view clientIP,
                std::string_view qname, const LogHTTP* http) {
  if (sel == nullptr) {
    WriteRequestLogLine(FormatRequestLog(nullptr, failure, clientIP, qname, http));
    return;
  }
  LogSelection s;
  s.rejected = sel->Reject != nullptr;
  s.city = sel->Geo.City;
  s.lat = sel->Geo.Lat;
  s.lon = sel->Geo.Lon;
  s.historyTime = sel->HistoryTime;
  s.routeType = sel->RouteType;
  // The trace and IP pointers point into sel, so they are valid only for this call.
  s.trace = &sel->Trace;
  s.selectedIPs = &sel->SelectedIPs;
  // The snapshots stay alive while the names are read.
  std::vector<std::shared_ptr<const EpState>> states;
  states.reserve(sel->Endpoints.size());
  for (const auto& ep : sel->Endpoints) {
    // Holding each state snapshot keeps its Name alive, since endpointNames only views those
    // strings until the line is formatted.
    states.push_back(ep->State());
    s.endpointNames.push_back(states.back()->Name);
  }
  WriteRequestLogLine(FormatRequestLog(&s, failure, clientIP, qname, http));
}

}  // namespace helmix::reqrouter
