// A request multiplexer over the server's handlers: routes are "METHOD /path" patterns; a
// pattern whose path ends in "/" also takes every path below it, and the longest matching path
// wins. A GET route answers HEAD too; another method on a known path gets 405 with "Allow",
// and a path that no route knows gets 404. Used by the management and profiling listeners.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/helpers/result.h"
#include "pkg/httpserver/httpserver.h"

namespace helmix::httpserver {

class Mux {
 public:
  // Registers `handler` for `pattern` ("GET /live"). A pattern registered twice, or one
  // without a method and a path starting with "/", is refused.
  Status Handle(std::string_view pattern, Handler handler);
  // Answers one exchange; the handler's own answer, or 404 or 405.
  void Serve(Exchange& ex) const;
  // The registered patterns in registration order.
  const std::vector<std::string>& Patterns() const { return patterns_; }

 private:
  struct Route {
    std::string path;
    std::map<std::string, Handler, std::less<>> methods;
  };
  const Route* Match(std::string_view path) const;

  std::map<std::string, Route, std::less<>> routes_;  // by path
  std::vector<std::string> patterns_;
};

// Plain-text error answers with the headers browsers need to take them as text.
void PlainError(Response& w, int status, std::string_view body);

}  // namespace helmix::httpserver
