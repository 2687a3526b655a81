#pragma once
// The system's texts for the NATS client library's statuses ("nats: timeout", ...).
#include <nats/nats.h>

#include <string>

#include "utils/error.h"

namespace spk {

// The text of a status; a status without an entry gives the library's own text.
std::string NatsStatusText(natsStatus s);
// The error for a failed status (success for NATS_OK).
utils::Error NatsError(natsStatus s);

}  // namespace spk
