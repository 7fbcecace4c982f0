#include "pkg/cnats/options.h"

#include <re2/re2.h>
#include <unistd.h>

#include <climits>
#include <exception>

#include "pkg/cnats/handlers.h"
#include "pkg/cnats/subject.h"
#include "pkg/log/log.h"

namespace helmix::cnats {

namespace {

const RE2& PasswordPattern() {
  static const RE2* const re = new RE2("(nats://)?(.*?:)(.*?)(@)");
  return *re;
}

std::string ConnectedURL(natsConnection* nc) {
  char buf[1024] = {0};
  if (natsConnection_GetConnectedUrl(nc, buf, sizeof(buf)) != NATS_OK) {
    return {};
  }
  return buf;
}

std::string LastError(natsConnection* nc) {
  const char* text = nullptr;
  if (natsConnection_GetLastError(nc, &text) == NATS_OK || text == nullptr) {
    return {};
  }
  return text;
}

Status CheckDuration(std::chrono::nanoseconds d, std::string_view what) {
  if (d == std::chrono::nanoseconds::zero()) {
    return Error(std::string(what) + " cannot be 0");
  }
  if (d < std::chrono::nanoseconds::zero()) {
    return Error(std::string(what) + " cannot be negative");
  }
  return OkStatus();
}

}  // namespace

std::string HidePassword(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    std::string part(text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    RE2::GlobalReplace(&part, PasswordPattern(), "\\1\\2[hidden]\\4");
    out += part;
    if (comma == std::string_view::npos) {
      break;
    }
    out += ',';
    start = comma + 1;
  }
  while (!out.empty() && out.back() == ',') {
    out.pop_back();
  }
  return out;
}

std::string StatusText(natsStatus s) {
  natsStatus last = NATS_OK;
  const char* text = nats_GetLastError(&last);
  if (last == s && text != nullptr && *text != '\0') {
    // The library puts its source location first: "(conn.c:733): SSL handshake error: ...".
    std::string_view t(text);
    if (size_t end = t.find("): "); !t.empty() && t.front() == '(' && end != std::string::npos) {
      t.remove_prefix(end + 3);
    }
    return std::string(t);
  }
  return natsStatus_GetText(s);
}

std::string ConnectionName(std::string_view name_prefix) {
  std::string name(name_prefix);
  name += '-';
  char host[HOST_NAME_MAX + 1] = {0};
  if (gethostname(host, sizeof(host) - 1) == 0 && host[0] != '\0') {
    name += host;
    name += '-';
  }
  name += std::to_string(getpid());
  return name;
}

Result<NatsOptionsPtr> ConnectOptions::Build() const {
  natsOptions* raw = nullptr;
  natsStatus s = natsOptions_Create(&raw);
  if (s != NATS_OK) {
    return Error(StatusText(s));
  }
  NatsOptionsPtr opts(raw);
  for (const Step& step : steps_) {
    s = step(opts.get());
    if (s != NATS_OK) {
      return Error(HidePassword(StatusText(s)));
    }
  }
  return opts;
}

int64_t ClientMillis(std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) {
    return 0;
  }
  return std::chrono::ceil<std::chrono::milliseconds>(d).count();
}

Result<ConnectOptions> ClientOpts(std::chrono::nanoseconds connect_timeout,
                                  std::chrono::nanoseconds reconnect_wait,
                                  std::chrono::nanoseconds ping_interval,
                                  const std::string& ca_file, const std::string& cert_file,
                                  const std::string& key_file, const std::string& token,
                                  const std::string& name_prefix, bool insecure_tls,
                                  int max_pings_out) {
  ConnectOptions o;
  o.SetName(ConnectionName(name_prefix));
  o.Add([name = o.Name()](natsOptions* opts) { return natsOptions_SetName(opts, name.c_str()); });
  // TLS: the library requires at least TLS 1.2. Files are read each time the options are built.
  if (!ca_file.empty()) {
    o.Add([ca_file](natsOptions* opts) {
      natsStatus s = natsOptions_SetSecure(opts, true);
      return s != NATS_OK ? s : natsOptions_LoadCATrustedCertificates(opts, ca_file.c_str());
    });
  }
  if (!cert_file.empty() && !key_file.empty()) {
    o.Add([cert_file, key_file](natsOptions* opts) {
      natsStatus s = natsOptions_SetSecure(opts, true);
      return s != NATS_OK
                 ? s
                 : natsOptions_LoadCertificatesChain(opts, cert_file.c_str(), key_file.c_str());
    });
  }
  if (insecure_tls) {
    o.Add([](natsOptions* opts) {
      natsStatus s = natsOptions_SetSecure(opts, true);
      return s != NATS_OK ? s : natsOptions_SkipServerVerification(opts, true);
    });
  }
  if (!token.empty()) {
    o.Add([token](natsOptions* opts) { return natsOptions_SetToken(opts, token.c_str()); });
  }
  for (const auto& [d, what] :
       {std::pair{reconnect_wait, "time between reconnects"},
        std::pair{ping_interval, "ping interval"}, std::pair{connect_timeout, "connect timeout"}}) {
    if (Status st = CheckDuration(d, what); !st.ok()) {
      return st.error();
    }
  }
  o.Add([](natsOptions* opts) { return natsOptions_SetMaxReconnect(opts, -1); });
  o.Add([ms = ClientMillis(reconnect_wait)](natsOptions* opts) {
    return natsOptions_SetReconnectWait(opts, ms);
  });
  o.Add([ms = ClientMillis(connect_timeout)](natsOptions* opts) {
    return natsOptions_SetTimeout(opts, ms);
  });
  o.Add([ms = ClientMillis(ping_interval)](natsOptions* opts) {
    return natsOptions_SetPingInterval(opts, ms);
  });
  o.Add([max_pings_out](natsOptions* opts) {
    return natsOptions_SetMaxPingsOut(opts, max_pings_out);
  });
  // The connection's other handlers carry its state: Connect installs them.
  o.Add(
      [](natsOptions* opts) { return natsOptions_SetErrorHandler(opts, &OnAsyncError, nullptr); });
  o.Add([](natsOptions* opts) {
    return natsOptions_SetCustomInboxPrefix(opts, std::string(kInboxPrefix).c_str());
  });
  return o;
}

// The event handlers run on the client's threads: nothing may escape them. Each sets the
// connection state first: the client's calls below wait on its connection lock, which a
// reconnect attempt may hold for a whole connect time-out.

namespace {

void SetState(void* closure, bool connected) {
  if (closure != nullptr) {
    static_cast<EventClosure*>(closure)->state->Set(connected);
  }
}

}  // namespace

natsStatus SetEventHandlers(natsOptions* opts, EventClosure* closure) {
  natsStatus s = natsOptions_SetDisconnectedCB(opts, &OnDisconnected, closure);
  // The client reports only connects it retried itself; a connect that succeeds in the call is
  // logged by Connect.
  if (s == NATS_OK) {
    s = natsOptions_SetReconnectedCB(opts, &OnReconnected, closure);
  }
  if (s == NATS_OK) {
    s = natsOptions_SetClosedCB(opts, &OnClosed, closure);
  }
  return s;
}

void OnDisconnected(natsConnection* nc, void* closure) {
  SetState(closure, false);
  try {
    // The client passes no error: report its last one, none once the connection is closed.
    std::string err = natsConnection_IsClosed(nc) ? std::string() : LastError(nc);
    log::Warning("Disconnected from NATS: %s", HidePassword(err));
  } catch (...) {
  }
}

void OnConnected(natsConnection* nc, void* /*closure*/) {
  try {
    log::Info("Connected to NATS: %s", HidePassword(ConnectedURL(nc)));
  } catch (...) {
  }
}

void OnReconnected(natsConnection* nc, void* closure) {
  SetState(closure, true);
  try {
    log::Info("Reconnected to NATS: %s", HidePassword(ConnectedURL(nc)));
  } catch (...) {
  }
}

void OnClosed(natsConnection* nc, void* closure) {
  SetState(closure, false);
  try {
    log::Warning("Closed connection to NATS: %s %s", HidePassword(ConnectedURL(nc)),
                 HidePassword(LastError(nc)));
  } catch (...) {
  }
  delete static_cast<EventClosure*>(closure);
}

void OnAsyncError(natsConnection* nc, natsSubscription* sub, natsStatus err, void* /*closure*/) {
  try {
    if (err == NATS_OK) {
      return;
    }
    std::string subject;
    if (sub != nullptr) {
      if (const char* s = natsSubscription_GetSubject(sub); s != nullptr) {
        subject = s;
      }
    }
    const char* text = nullptr;
    std::string msg;
    if (natsConnection_GetLastError(nc, &text) == err && text != nullptr && *text != '\0') {
      msg = text;
    } else {
      msg = natsStatus_GetText(err);
    }
    // Slow-consumer errors come once per message dropped when publishers flood a subject.
    static log::Limited limit;
    limit.Warning("NATS async error on subject %s %v", subject, HidePassword(msg));
  } catch (...) {
  }
}

}  // namespace helmix::cnats
