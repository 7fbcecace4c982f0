/*
 * Dispatches each exchange by target path and method. Handle fills routes_ with one handler per
 * method under each path. Match picks the exact path, or else the longest registered prefix ending
 * in "/". Serve runs the handler, falling back from HEAD to GET, and otherwise answers 404 or 405
 * through PlainError.
 */
#include "pkg/httpserver/mux.h"

#include <utility>

#include "pkg/helpers/textfmt.h"
#include "pkg/helpers/urlquery.h"

namespace helmix::httpserver {

Status Mux::Handle(std::string_view pattern, Handler handler) {
  // The split is at the first space, so "GET /live" gives method "GET" and path "/live".
  std::size_t sp = pattern.find(' ');
  if (sp == std::string_view::npos || sp == 0 || sp + 1 >= pattern.size() ||
      pattern[sp + 1] != '/') {
    return Errorf("bad route pattern %q", pattern);
  }
  std::string method(pattern.substr(0, sp));
  std::string path(pattern.substr(sp + 1));
  Route& r = routes_[path];
  r.path = path;
  // A duplicate leaves routes_ as it was, since its route already existed.
  if (!r.methods.emplace(method, std::move(handler)).second) {
    return Errorf("route pattern %q registered twice", pattern);
  }
  patterns_.emplace_back(pattern);
  return OkStatus();
}

const Mux::Route* Mux::Match(std::string_view path) const {
  if (auto it = routes_.find(path); it != routes_.end()) {
    return &it->second;
  }
  // The longest subtree pattern ("/debug/pprof/") that holds the path.
  const Route* best = nullptr;
  // With "/debug/" and "/debug/pprof/" registered, "/debug/pprof/heap" matches both and the longer
  // one wins.
  for (const auto& [p, r] : routes_) {
    if (p.back() == '/' && path.size() > p.size() && path.compare(0, p.size(), p) == 0 &&
        (best == nullptr || p.size() > best->path.size())) {
      best = &r;
    }
  }
  return best;
}

void Mux::Serve(Exchange& ex) const {
  std::string_view path = TargetPath(ex.Req().Target());
  const Route* r = Match(path);
  if (r == nullptr) {
    PlainError(ex.Res(), 404, "404 page not found\n");
    return;
  }
  std::string_view method = ex.Req().Method();
  auto it = r->methods.find(method);
  if (it == r->methods.end() && method == "HEAD") {
    it = r->methods.find(std::string_view("GET"));
  }
  if (it != r->methods.end()) {
    it->second(ex);
    return;
  }
  std::string allow;
  // methods is ordered by name, so GET and POST together give "GET, HEAD, POST".
  for (const auto& [m, h] : r->methods) {
    allow += allow.empty() ? "" : ", ";
    allow += m;
    if (m == "GET" && !r->methods.contains(std::string_view("HEAD"))) {
      allow += ", HEAD";
    }
  }
  ex.Res().SetHeader("Allow", allow);
  PlainError(ex.Res(), 405, "Method Not Allowed\n");
}

void PlainError(Response& w, int status, std::string_view body) {
  w.SetStatus(status);
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.SetBody(body);
}

}  // namespace helmix::httpserver
