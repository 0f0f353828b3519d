#pragma once
// Registering a listener with an HAProxy load balancer through its Runtime API.

#include <cstdint>
#include <string>

namespace larch {

/// Adds "127.0.0.1:`localPort`" as a server of `backend` (the settings' host name, or
/// "default" when that is empty) on the balancer's Runtime API at `host`:`port` (TCP) and
/// enables it. Blocks until the balancer has answered; throws larch::Exception naming the
/// balancer and its answer when it can't be reached or answers anything but success.
///
/// The server is named "larch-`localPort`". Each command goes on its own connection and waits
/// at most 5 s for the connection and 5 s for the answer: "add server" must answer
/// "New server registered.", "enable server" nothing but an empty line.
///
/// What the balancer (HAProxy 2.6) needs for this:
/// - a Runtime API socket on TCP at level admin, e.g. "stats socket ipv4@127.0.0.1:9999 level admin"
///   (at a lower level every command is answered "Permission denied");
/// - a `backend` (or `listen`) section of that name; a frontend is "No such backend.";
/// - a dynamic load-balancing algorithm in that backend: roundrobin (the default), leastconn,
///   first, random, or a hash with "hash-type consistent"; static-rr and map-based hashes
///   (source, uri, hdr... without consistent hashing) are answered
///   "Backend must use a dynamic load balancing to support dynamic servers.";
/// - nothing from its "default-server" line: dynamic servers don't inherit it, so the server
///   gets no health check, weight 1 and no connection limit.
/// `backend` may hold letters, digits and "-_.:" only, since it goes into a command line.
void registerWithBalancer(const std::string& host, std::uint16_t port, const std::string& backend,
                          std::uint16_t localPort);

}  // namespace larch
