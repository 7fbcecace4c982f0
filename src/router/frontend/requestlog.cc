#include "src/router/frontend/requestlog.h"

#include <unistd.h>

#include <boost/asio/post.hpp>

#include "pkg/helpers/duration.h"
#include "pkg/helpers/textfmt.h"
#include "pkg/helpers/urlquery.h"
#include "pkg/httpserver/httpserver.h"
#include "pkg/log/linesink.h"
#include "pkg/log/log.h"
#include "src/router/endpoint/endpoint.h"
#include "src/router/engine/epselector.h"

namespace helmix::reqrouter {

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

namespace {

// Scratch texts of one thread's lines, reused so that a line costs no allocation once they
// have grown to the size of the longest line.
struct Scratch {
  std::string hostPath, name, location, age, trace, route, names, ips;
  std::vector<std::shared_ptr<const EpState>> states;
  LogSelection sel;
};

Scratch& CurrentScratch() {
  thread_local Scratch s;
  return s;
}

std::string_view EscapedInto(std::string& out, std::string_view s) {
  out.clear();
  AppendEscapedControls(out, s);
  return out;
}

// "Location: %s Lat: %f Lon: %f " when a city is known.
std::string_view LocationText(std::string& out, const LogSelection& s) {
  out.clear();
  if (!s.city.empty()) {
    out += "Location: ";
    AppendEscapedControls(out, s.city);
    Appendf(out, " Lat: %f Lon: %f ", s.lat, s.lon);
  }
  return out;
}

std::string_view AgeText(std::string& out, const LogSelection& s) {
  out.clear();
  if (s.historyTime.count() != 0) {
    out += "(Age: ";
    out += FormatDuration(s.historyTime.count());
    out += ')';
  }
  return out;
}

std::string_view TraceText(std::string& out, const LogSelection& s) {
  out.assign(1, '[');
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

template <typename List>
std::string_view Joined(std::string& out, const List& v, std::string_view sep) {
  out.clear();
  for (std::size_t i = 0; i < v.size(); i++) {
    if (i > 0) {
      out += sep;
    }
    AppendEscapedControls(out, v[i]);
  }
  return out;
}

void AppendLogPath(std::string& out, std::string_view target) {
  std::string_view path = target.substr(0, target.find_first_of("?#"));
  if (path.find('%') == std::string_view::npos) {
    out += path;
    return;
  }
  std::optional<std::string> decoded = PathUnescape(path);
  out += decoded ? std::string_view(*decoded) : path;
}

}  // namespace

std::string LogPath(std::string_view target) {
  std::string out;
  AppendLogPath(out, target);
  return out;
}

void AppendRequestLog(std::string& line, const LogSelection* sel, std::string_view failure,
                      std::string_view client_ip, std::string_view qname, const LogHTTP* http) {
  bool forwarded = sel != nullptr && !sel->endpointNames.empty();
  bool rejected = sel != nullptr && !forwarded && sel->rejected;
  Scratch& x = CurrentScratch();
  if (http != nullptr) {
    std::string_view method = http->method.empty() ? std::string_view("GET") : http->method;
    x.hostPath.assign(http->host);
    AppendLogPath(x.hostPath, http->target);
    if (forwarded) {
      Appendf(line,
              "HTTP request %q %q forwarded to (%s) %q (Client IP: %q, %sUA: %q, Lookup-Type: "
              "%s%s Trace: %s)\n",
              method, x.hostPath, EscapedInto(x.name, sel->endpointNames.front()), http->location,
              client_ip, LocationText(x.location, *sel), http->userAgent,
              EscapedInto(x.route, sel->routeType), AgeText(x.age, *sel), TraceText(x.trace, *sel));
    } else if (rejected) {
      Appendf(line,
              "HTTP request %q %q REJECTED (Client IP: %q, %sUA: %q, Lookup-Type: %s%s Trace: "
              "%s)\n",
              method, x.hostPath, client_ip, LocationText(x.location, *sel), http->userAgent,
              EscapedInto(x.route, sel->routeType), AgeText(x.age, *sel), TraceText(x.trace, *sel));
    } else {
      Appendf(line, "HTTP request %q %q failed: %q (Client IP: %q UA: %q)\n", method, x.hostPath,
              failure, client_ip, http->userAgent);
    }
    return;
  }
  if (forwarded) {
    std::string_view ips;
    if (sel->selectedIPs != nullptr) {
      ips = Joined(x.ips, *sel->selectedIPs, ",");
    }
    Appendf(line,
            "DNS request %q forwarded to %s (%s) (Client IP: %q, %s Lookup-Type: %s%s Trace: "
            "%s)\n",
            qname, Joined(x.names, sel->endpointNames, ", "), ips, client_ip,
            LocationText(x.location, *sel), EscapedInto(x.route, sel->routeType),
            AgeText(x.age, *sel), TraceText(x.trace, *sel));
  } else if (rejected) {
    Appendf(line, "DNS request %q REJECTED (Client IP: %q, %s Lookup-Type: %s%s Trace: %s)\n",
            qname, client_ip, LocationText(x.location, *sel), EscapedInto(x.route, sel->routeType),
            AgeText(x.age, *sel), TraceText(x.trace, *sel));
  } else {
    Appendf(line, "DNS request %q failed: %q (Client IP: %q)\n", qname, failure, client_ip);
  }
}

std::string FormatRequestLog(const LogSelection* sel, std::string_view failure,
                             std::string_view client_ip, std::string_view qname,
                             const LogHTTP* http) {
  std::string line;
  AppendRequestLog(line, sel, failure, client_ip, qname, http);
  return line;
}

namespace {

// A loop's buffer is handed to the sink at once beyond this size.
constexpr std::size_t kFlushAt = 16 << 10;
// What the sink holds while standard output does not take lines; further lines are dropped.
constexpr std::size_t kSinkBytes = 4 << 20;

// Standard output behind a bounded buffer and a writer thread of its own, so that no listener
// loop ever waits for it: a stopped reader (a log shipper under back-pressure) costs dropped
// lines, counted and warned about once a second, never a stalled answer.
log::LineSink& Sink() {
  static log::LineSink* sink =  // used until exit, by threads ending late too
      new log::LineSink(STDOUT_FILENO, kSinkBytes, [](uint64_t dropped) {
        log::Warning("request log: %d lines dropped, standard output does not take them", dropped);
      });
  return *sink;
}

// Batches are whole lines, handed over one at a time, so lines of concurrent requests never mix.
void WriteLines(std::string_view data) { Sink().Write(data); }

// The lines of one listener loop since its last hand-over. The loop hands them to the sink once
// the handlers that were ready with the current one have run (a posted flush), or at once beyond
// kFlushAt, so a busy loop takes the sink's lock once for many lines.
struct LoopLines {
  std::string pending;
  bool posted = false;
  ~LoopLines() { Flush(); }  // the loop's thread ends: nothing is lost
  void Flush() {
    WriteLines(pending);
    pending.clear();
    posted = false;
  }
};

LoopLines& CurrentLoopLines() {
  thread_local LoopLines l;
  return l;
}

// The line buffer of a thread that is no listener loop (worker pool): handed over at once.
std::string& ThreadLine() {
  thread_local std::string line;
  line.clear();
  return line;
}

template <typename Fill>
void Emit(Fill fill) {
  boost::asio::io_context* loop = httpserver::CurrentLoop();
  if (loop == nullptr) {
    std::string& line = ThreadLine();
    fill(line);
    WriteLines(line);
    return;
  }
  LoopLines& l = CurrentLoopLines();
  fill(l.pending);
  if (l.pending.size() >= kFlushAt) {
    l.Flush();
  } else if (!l.posted) {
    l.posted = true;
    boost::asio::post(*loop, [] { CurrentLoopLines().Flush(); });
  }
}

}  // namespace

void WriteRequestLogLine(std::string_view line) { WriteLines(line); }

void FlushRequestLog() { Sink().Flush(); }

uint64_t RequestLogDropped() { return Sink().Dropped(); }

void RequestLog(const MetaEndpoint* sel, std::string_view failure, std::string_view client_ip,
                std::string_view qname, const LogHTTP* http) {
  if (sel == nullptr) {
    Emit(
        [&](std::string& out) { AppendRequestLog(out, nullptr, failure, client_ip, qname, http); });
    return;
  }
  Scratch& x = CurrentScratch();
  LogSelection& s = x.sel;
  s.rejected = sel->Reject != nullptr;
  s.city = sel->Geo.City;
  s.lat = sel->Geo.Lat;
  s.lon = sel->Geo.Lon;
  s.historyTime = sel->HistoryTime;
  s.routeType = sel->RouteType;
  s.trace = &sel->Trace;
  s.selectedIPs = &sel->SelectedIPs;
  // The snapshots stay alive while the names are read.
  x.states.clear();
  s.endpointNames.clear();
  for (const auto& ep : sel->Endpoints) {
    x.states.push_back(ep->State());
    s.endpointNames.push_back(x.states.back()->Name);
  }
  Emit([&](std::string& out) { AppendRequestLog(out, &s, failure, client_ip, qname, http); });
  s.endpointNames.clear();
  x.states.clear();
}

}  // namespace helmix::reqrouter
