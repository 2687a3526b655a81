/*
 * Turns NATS client statuses into the error texts the controller shows, each beginning with "nats:
 * ". A fixed table gives the chosen wording for the listed statuses. Any other status falls back
 * to the client library's own text, and NatsError wraps that text in an error, leaving NATS_OK as
 * success.
 */
#include "spk/nats_status.h"

#include <array>
#include <utility>

namespace spk {

namespace {

// The texts callers and users see; every status the controller can meet has one.
constexpr std::array<std::pair<natsStatus, const char*>, 24> kTexts{{
    {NATS_ERR, "nats: error"},
    {NATS_PROTOCOL_ERROR, "nats: protocol error"},
    {NATS_IO_ERROR, "nats: i/o error"},
    {NATS_LINE_TOO_LONG, "nats: protocol line too long"},
    {NATS_CONNECTION_CLOSED, "nats: connection closed"},
    {NATS_NO_SERVER, "nats: no servers available for connection"},
    {NATS_STALE_CONNECTION, "nats: stale connection"},
    {NATS_SECURE_CONNECTION_WANTED, "nats: secure connection not available"},
    {NATS_SECURE_CONNECTION_REQUIRED, "nats: secure connection required"},
    {NATS_CONNECTION_DISCONNECTED, "nats: connection disconnected"},
    {NATS_CONNECTION_AUTH_FAILED, "nats: authorization violation"},
    {NATS_NOT_PERMITTED, "nats: permissions violation"},
    {NATS_ADDRESS_MISSING, "nats: address missing"},
    {NATS_INVALID_SUBJECT, "nats: invalid subject"},
    {NATS_INVALID_ARG, "nats: invalid connection"},
    {NATS_INVALID_SUBSCRIPTION, "nats: invalid subscription"},
    {NATS_INVALID_TIMEOUT, "nats: invalid timeout"},
    {NATS_SLOW_CONSUMER, "nats: slow consumer, messages dropped"},
    {NATS_MAX_PAYLOAD, "nats: maximum payload exceeded"},
    {NATS_NO_MEMORY, "nats: out of memory"},
    {NATS_TIMEOUT, "nats: timeout"},
    {NATS_SSL_ERROR, "nats: tls error"},
    {NATS_DRAINING, "nats: connection draining"},
    {NATS_NO_RESPONDERS, "nats: no responders available for request"},
}};

}  // namespace

// A linear scan of the 24 entries, where the first match wins. Example: NATS_TIMEOUT gives "nats:
// timeout", while a status missing from the table gives "nats: " followed by the wording of
// natsStatus_GetText.
std::string NatsStatusText(natsStatus s) {
  for (const auto& [status, text] : kTexts) {
    if (status == s) return text;
  }
  return std::string("nats: ") + natsStatus_GetText(s);
}

// NATS_OK is the only status that yields success.
utils::Error NatsError(natsStatus s) {
  if (s == NATS_OK) return {};
  return utils::Error(NatsStatusText(s));
}

}  // namespace spk
