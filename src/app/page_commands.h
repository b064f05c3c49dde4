#pragma once
// The command dispatcher: the five commands the pages may call, and the two that live here.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "shell/application.h"

namespace app {

enum class PageCommand {
    PrepareLauncherUpdate,
    CancelLauncherUpdate,
    InstallLauncherUpdate,
    UseInstalledUi,
    OpenMicrosoftLogin,
};

// Exact, case-sensitive, whole-name lookup.
std::optional<PageCommand> find_page_command(std::string_view name);

// Whether a sign-in address may be handed to the browser: https, the Microsoft sign-in host and
// the consumers authorize path, judged on the parsed (normalised) address.
// Errors: "invalid Microsoft login URL", "untrusted Microsoft login URL".
std::expected<void, std::string> check_microsoft_login_url(std::string_view url);

// Answers true for the five commands (the call is then answered here or by a task started here)
// and false for every other name, leaving the call to the shell.
bool invoke_handler(shell::App& app, shell::CommandCall&& call);

} // namespace app
