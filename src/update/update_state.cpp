/*
 * Builds the shared record; each call makes a separate gate and counters, so commands must copy
 * one result.
 */
#include "update/update_state.h"

#include <utility>

namespace update {

UpdateState new_update_state(std::shared_ptr<desktop::LifecycleState> lifecycle) {
    return UpdateState{
        std::make_shared<PendingSlot>(),
        std::move(lifecycle),
        std::make_shared<std::atomic<std::uint64_t>>(0),
        std::make_shared<platform::Semaphore>(1),
        std::make_shared<std::uint64_t>(0),
    };
}

} // namespace update
