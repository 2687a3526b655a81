#pragma once
// The client's record of the subscriptions made on its connection (by the event manager).
#include <nats/nats.h>

#include <mutex>
#include <vector>

#include "messaging/client.h"

namespace messaging {

struct NatsClient::Subscriptions {
  std::mutex mu;
  std::vector<natsSubscription*> list;
};

}  // namespace messaging
