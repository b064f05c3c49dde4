#pragma once
// The record the three launcher-update commands share. Copies share every part: the pending
// package's lock, the counters and the installation gate.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "desktop/desktop_lifecycle.h"
#include "platform/json_number.h"
#include "platform/runtime.h"
#include "update/package_verification.h"
#include "update/update_channel.h"

namespace update {

// Sequence numbers the launcher service echoes stay within 1 .. 2^53 - 1.
inline constexpr std::uint64_t max_install_sequence = platform::max_safe_integer;

// The prepared package between prepare and install. Waiters for the lock queue in arrival
// order; `package` is read or changed only while the lock is held.
struct PendingSlot {
    platform::FifoMutex mutex;
    std::optional<ValidatedPendingPackage> package;
};

struct UpdateState {
    std::shared_ptr<PendingSlot> pending;
    std::shared_ptr<desktop::LifecycleState> lifecycle;
    GenerationCounter generation;                       // only grows; every cancel increments it
    std::shared_ptr<platform::Semaphore> install_gate;  // one installation job at a time
    std::shared_ptr<std::uint64_t> install_sequence;    // written only while the gate's permit is held
};

UpdateState new_update_state(std::shared_ptr<desktop::LifecycleState> lifecycle);

} // namespace update
