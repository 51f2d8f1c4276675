// The bridge client as the control cycle builds it: requests sent by the
// platform HTTP client.
//
// `NewClient` gives the client of one local command identity: the origin
// (the pairing's server), the identity's source and installation
// identifiers and the bytes of its secret as they stand, a response limit
// of 327680 bytes, the system clock, and a transport over an HTTP client
// with a 5-second overall limit. That HTTP client trusts the system's roots
// and, when SITE_COLLECTOR_EXTRA_ROOTS names a PEM file, those roots too
// (as the central client does); it follows no redirect, so a 3xx answer is
// the final one, and it reads at most one byte past the response limit.
//
// A failure while the answer's body is read (the connection breaks, the
// limit passes) is "command bridge receipt incomplete"; a failure before
// any answer is "command bridge receipt unavailable" (see `Client::post`).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/uuid.h"
#include "bridge/client.h"
#include "platform/http_client.h"

namespace sc::bridge {

// The options of the bridge's HTTP client: a 5-second overall limit and
// the extra roots named by SITE_COLLECTOR_EXTRA_ROOTS (none when unset).
HTTPClientOptions HTTPOptions();

// A transport sending through `http`, which it keeps alive.
Transport HTTPTransport(std::shared_ptr<HTTPClient> http);

// The client of one command identity. Without `http`, a new HTTP client
// with `HTTPOptions()`; one client per identity keeps its connections to
// itself.
Client NewClient(std::string origin, const UUID& sourceID, const UUID& installationID, std::string secret,
                 std::shared_ptr<HTTPClient> http = nullptr);

}  // namespace sc::bridge
