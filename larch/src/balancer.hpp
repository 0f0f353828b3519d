#pragma once
// Registering a listener with an HAProxy load balancer through its Runtime API.

#include <cstdint>
#include <string>

namespace larch {

/// Adds "127.0.0.1:`localPort`" as a server of `backend` (the settings' host name, or
/// "default" when that is empty) on the balancer's Runtime API at `host`:`port` (TCP) and
/// enables it. Blocks until the balancer has answered; throws larch::Exception naming the
/// balancer and its answer when it can't be reached or answers anything but success.
void registerWithBalancer(const std::string& host, std::uint16_t port, const std::string& backend,
                          std::uint16_t localPort);

}  // namespace larch
