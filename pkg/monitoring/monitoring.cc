/*
 * Builds and runs the management HTTP server. getMux puts the health route, the profiling routes
 * when asked, and the caller's endpoints on one multiplexer. Running::Start serves that
 * multiplexer on two loop threads of its own and returns at once. Management::Serve is Start plus
 * a wait for the first fatal error. The health handler runs the checks named in the query and
 * answers their results as JSON, collecting the unknown names into one warning.
 */
#include "pkg/monitoring/monitoring.h"

#include <future>
#include <mutex>
#include <utility>
#include <vector>

#include "pkg/cdebug/pprof.h"
#include "pkg/helpers/textfmt.h"
#include "pkg/helpers/urlquery.h"
#include "pkg/log/log.h"

namespace helmix::monitoring {
namespace {

// Cap on the quoted text of unknown check names in a warning.
constexpr std::size_t kMaxLoggedName = 200;

// Names from a query are quoted and cut before they reach a log line.
std::string LoggedName(std::string_view s) {
  return Quote(s.size() > kMaxLoggedName ? s.substr(0, kMaxLoggedName) : s);
}

}  // namespace

void Management::defaultHandler(httpserver::Exchange& ex) const {
  std::optional<std::string> list = QueryFirst(TargetQuery(ex.Req().Target()), "check");
  std::map<std::string, bool> results;
  bool failed = false;
  // The names not found, joined with ",": one warning per request however many it names.
  std::string unknown;
  std::size_t unknown_count = 0;
  // An absent or empty "check" value runs nothing and answers 200 with "{}".
  if (list && !list->empty()) {
    std::string_view rest = *list;
    for (;;) {
      std::size_t comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      auto it = Checks.find(std::string(item));
      if (it == Checks.end()) {
        // A separator is added for every unknown name after the first, but a name is appended only
        // while the text is within the cap; LoggedName then cuts the whole text to the cap.
        if (unknown_count++ > 0) {
          unknown += ',';
        }
        if (unknown.size() <= kMaxLoggedName) {
          unknown += item;
        }
      } else {
        // A check named twice runs twice; the later result overwrites the earlier one in the map.
        bool ok = it->second(ex.Req());
        results[it->first] = ok;
        failed = failed || !ok;
      }
      if (comma == std::string_view::npos) {
        break;
      }
      rest = rest.substr(comma + 1);
    }
  }
  // The known names come from the map, so they are listed in sorted order, e.g. "always,never".
  if (unknown_count > 0) {
    std::string known;
    for (const auto& [name, c] : Checks) {
      known += known.empty() ? "" : ",";
      known += name;
    }
    log::Warning("requested check not found: %s available: %s", LoggedName(unknown), known);
  }
  std::string body = "{";
  for (const auto& [name, ok] : results) {
    // More than the opening brace means an entry is already written and needs a comma.
    if (body.size() > 1) {
      body += ',';
    }
    AppendJSONString(body, name);
    body += ok ? ":true" : ":false";
  }
  body += '}';
  // Only a check that returned false gives 503; unknown names alone leave 200, e.g. "always,bogus"
  // answers 200.
  ex.Res().SetStatus(failed ? 503 : 200);
  ex.Res().SetHeader("Content-Type", "application/json");
  ex.Res().SetBody(body);
}

// Routes are registered in a fixed order; the first registration that fails ends the build, and
// its error is returned with the partial mux discarded.
Result<std::shared_ptr<httpserver::Mux>> Management::getMux() const {
  auto mux = std::make_shared<httpserver::Mux>();
  // The management record outlives its server (Serve blocks; Running is owned next to it).
  if (Status st =
          mux->Handle("GET /healthy", [this](httpserver::Exchange& ex) { defaultHandler(ex); });
      !st.ok()) {
    return st.error();
  }
  if (Pprof) {
    if (Status st = cdebug::RegisterPprof(*mux); !st.ok()) {
      return st.error();
    }
  }
  for (const auto& [pattern, h] : Endpoints) {
    if (Status st = mux->Handle(pattern, h); !st.ok()) {
      return st.error();
    }
  }
  return mux;
}

Result<std::unique_ptr<Running>> Running::Start(const Management& m, std::string_view address,
                                                std::shared_ptr<boost::asio::ssl::context> tls,
                                                std::function<void(const Error&)> on_fatal) {
  Result<std::shared_ptr<httpserver::Mux>> mux = m.getMux();
  if (!mux.ok()) {
    return mux.error();
  }
  // The constructor is private, so make_unique cannot reach it and plain new is used.
  std::unique_ptr<Running> r(new Running());
  // Management traffic is light: two loop threads of its own, apart from the routing listeners.
  r->loops_ = std::make_unique<httpserver::Loops>(2);
  httpserver::Options o;
  o.address = std::string(address);
  o.server_name = m.ServerName;
  // The handler holds the shared mux, keeping it alive for as long as the server keeps the
  // handler.
  o.handler = [mux = *mux](httpserver::Exchange& ex) { mux->Serve(ex); };
  o.tls = std::move(tls);
  o.on_fatal = std::move(on_fatal);
  Result<std::unique_ptr<httpserver::Server>> srv =
      httpserver::Server::Listen(std::move(o), *r->loops_);
  if (!srv.ok()) {
    return srv.error();
  }
  r->server_ = std::move(*srv);
  // Start returns right after this call, with the server running on the loop threads.
  r->server_->Serve();
  return r;
}

// Stops the server before the loop threads it runs on.
Running::~Running() {
  if (server_) {
    server_->Stop();
  }
  if (loops_) {
    loops_->Stop();
  }
}

Error Management::Serve(std::string_view address, std::shared_ptr<boost::asio::ssl::context> tls) {
  // The promise and the flag are shared with the fatal callback, which may outlive this frame.
  // call_once keeps a second fatal error from setting the promise again, which would throw.
  auto ended = std::make_shared<std::promise<Error>>();
  auto once = std::make_shared<std::once_flag>();
  std::future<Error> done = ended->get_future();
  Result<std::unique_ptr<Running>> r = Running::Start(
      *this, address, std::move(tls),
      [ended, once](const Error& e) { std::call_once(*once, [&] { ended->set_value(e); }); });
  // A failure to start is returned at once, without waiting.
  if (!r.ok()) {
    return r.error();
  }
  // Blocks until the first fatal error. When the function returns, the Running in r is destroyed,
  // stopping the server and its loops.
  return done.get();
}

}  // namespace helmix::monitoring
