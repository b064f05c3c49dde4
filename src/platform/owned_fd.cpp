/*
 * Closes the held descriptor on destruction or when move assignment replaces it; a negative value
 * owns nothing.
 */
#include "platform/owned_fd.h"

#include <unistd.h>

namespace platform {

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
    // A self-move would otherwise close the descriptor and keep its stale number.
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = other.release();
    }
    return *this;
}

OwnedFd::~OwnedFd() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

} // namespace platform
