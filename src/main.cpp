#include <csignal>

#include "app/lib.h"

int main() {
    // A reader that went away must give the writer an error, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    app::run();
    return 0;
}
