// The connection's event handlers: they log the life of a bus connection (disconnects,
// connects, reconnects, closing and asynchronous errors). Installed by ClientOpts; called by
// the client on its own threads, one at a time.
#pragma once

#include <nats/nats.h>

namespace helmix::cnats {

void OnDisconnected(natsConnection* nc, void* closure);
void OnConnected(natsConnection* nc, void* closure);
void OnReconnected(natsConnection* nc, void* closure);
void OnClosed(natsConnection* nc, void* closure);
void OnAsyncError(natsConnection* nc, natsSubscription* sub, natsStatus err, void* closure);

}  // namespace helmix::cnats
