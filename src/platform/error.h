#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace platform {

// An error with its text, the system error number behind it (0 when none) and the error it
// wraps. Callers that care about the root (a full disk) walk the chain; display uses `text`.
struct Error {
    std::string text;
    int errno_value = 0;
    std::shared_ptr<const Error> cause;

    // A failed system call: "{what}: {strerror} (os error {n})".
    static Error from_errno(std::string_view what, int err);
    // A new outer error whose cause is this one.
    Error wrap(std::string outer_text) const;

    // True when some link of the chain, this one included, carries `err`.
    bool chain_has_errno(int err) const;

    // Calls f(const Error&) for this error and then each cause, outermost first.
    template <typename F>
    void for_each_in_chain(F&& f) const {
        for (const Error* link = this; link != nullptr; link = link->cause.get()) {
            f(*link);
        }
    }
};

// "{strerror} (os error {n})", the display form of a bare system error.
std::string system_error_text(int err);

} // namespace platform
