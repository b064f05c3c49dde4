#include <csignal>

#include "app/lib.h"
#include "shell/application.h"

int main() {
    // Before anything else, while no other thread or child exists: a termination signal from
    // here on ends the launcher in order. The one thread it starts never reads the environment,
    // which the graphics set-up still changes after it.
    shell::handle_termination_signals();
    // A reader that went away must give the writer an error, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    app::run();
    // Only a failed build returns; a signal that came meanwhile still decides the status.
    return shell::termination_signal_status().value_or(0);
}
