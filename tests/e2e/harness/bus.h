#pragma once
// One D-Bus method call, bounded in time, on a connection of its own: how a session proves that
// the services its programs will need already answer.

#include <chrono>
#include <expected>
#include <string>

namespace e2e {

struct BusMethod {
    std::string destination;
    std::string path;
    std::string interface;
    std::string member;
};

// Calls `method` (no arguments) on the message bus at `address` and returns the reply's first
// argument when it is a string (else an empty text), or the error's text when the call fails or
// `until` passes first. With `start_service` the bus starts the destination's service if needed.
std::expected<std::string, std::string> call_bus_method(const std::string& address, const BusMethod& method,
                                                        std::chrono::steady_clock::time_point until,
                                                        bool start_service = true);

} // namespace e2e
