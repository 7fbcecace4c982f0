// Connection settings of the bus client and the masking of passwords in bus server addresses.
// The router builds its ConnectOptions once at set-up (ClientOpts) and connects with them every
// time; HidePassword is used wherever a server address or a bus error text is logged.
#pragma once

#include <nats/nats.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/helpers/result.h"

namespace helmix::cnats {

// Masks the password of every "user:password@" in a comma-separated list of server addresses
// (or in any text that may carry one): "nats://u:p@h:4222" becomes "nats://u:[hidden]@h:4222".
// Trailing commas are removed.
std::string HidePassword(std::string_view text);

// Frees a client configuration.
struct NatsOptionsDeleter {
  void operator()(natsOptions* opts) const { natsOptions_Destroy(opts); }
};
using NatsOptionsPtr = std::unique_ptr<natsOptions, NatsOptionsDeleter>;

// The ordered connection settings of the client. Each setting is applied to a fresh client
// configuration for every connect, so certificate files are read again each time.
class ConnectOptions {
 public:
  // Applies one setting; returns the client's status.
  using Step = std::function<natsStatus(natsOptions*)>;

  // The connection's name as the server shows it.
  const std::string& Name() const { return name_; }
  // A fresh client configuration with every setting applied in order (files are read here).
  Result<NatsOptionsPtr> Build() const;

  // Appends a setting (used by ClientOpts; tests add their own).
  void Add(Step step) { steps_.push_back(std::move(step)); }
  void SetName(std::string name) { name_ = std::move(name); }

 private:
  std::string name_;
  std::vector<Step> steps_;
};

// The connection options of a component. A zero or negative reconnect wait, ping interval or
// connect time-out is refused. One of a client certificate and key alone is ignored. The
// connection is named "<name_prefix>-<host>-<pid>".
Result<ConnectOptions> ClientOpts(std::chrono::nanoseconds connect_timeout,
                                  std::chrono::nanoseconds reconnect_wait,
                                  std::chrono::nanoseconds ping_interval,
                                  const std::string& ca_file, const std::string& cert_file,
                                  const std::string& key_file, const std::string& token,
                                  const std::string& name_prefix, bool insecure_tls,
                                  int max_pings_out);

// The client counts time in milliseconds: rounded up, so that a positive duration never becomes
// 0 (which would switch pings off, or not wait at all); zero or less gives 0.
int64_t ClientMillis(std::chrono::nanoseconds d);

// The connection name: the prefix, "-", the host name and "-" (nothing when the host name
// cannot be read), then the process ID.
std::string ConnectionName(std::string_view name_prefix);

// The text of a client status: the library's detailed last error when it belongs to that
// status, else the status text.
std::string StatusText(natsStatus s);

}  // namespace helmix::cnats
