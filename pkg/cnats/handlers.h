// The connection's event handlers: they keep the connection state that IsConnected answers
// from and log the life of a bus connection (disconnects, connects, reconnects, closing and
// asynchronous errors). The error handler is installed by ClientOpts, the others by Connect for
// every connection; the client calls them on its own threads, one at a time.
#pragma once

#include <nats/nats.h>

#include <memory>

#include "pkg/cnats/cnats.h"

namespace helmix::cnats {

// The closure of one connection's event handlers: a reference to the connection's state, held
// until the closed event, the last one the client delivers for a connection.
struct EventClosure {
  std::shared_ptr<ConnectionState> state;
};

// Installs the disconnected, reconnected and closed handlers with `closure`; the closed
// handler deletes it.
natsStatus SetEventHandlers(natsOptions* opts, EventClosure* closure);

void OnDisconnected(natsConnection* nc, void* closure);
void OnConnected(natsConnection* nc, void* closure);
void OnReconnected(natsConnection* nc, void* closure);
void OnClosed(natsConnection* nc, void* closure);
void OnAsyncError(natsConnection* nc, natsSubscription* sub, natsStatus err, void* closure);

}  // namespace helmix::cnats
