#pragma once

#include "backend/nvhttp.h"

// What a failed HTTPS request to a host with a pinned certificate says about
// the pairing. Each may ask the host again; they block. Any thread.
namespace HostRefusals {

// Whether the failure was the pinned host refusing this client's
// certificate: its own 401, or, where the request failed in its handshake or
// lost its connection, a refusal the host repeats to a TLS connection of our
// own. A closed connection alone, a time-out, a server error or a responder
// with another certificate never is.
bool refusesThisClient(const HostRequestException& e, NvHTTP& http);

// After the pinned host refused this client's certificate: whether the host
// says over plain HTTP, at the same address, that it no longer counts this
// client as paired, and then refuses the client's certificate once more. The
// plain request goes without pinning and so without the service token; only
// the pair status of its reply is used. A refusal that does not repeat was
// not about the pairing. False when the host could not be asked.
bool hostForgotClient(NvHTTP& pinned);

// Whether the request met a responder whose certificate is not the pinned
// one. Asks nothing.
bool showsAnotherCertificate(const HostRequestException& e);

}
