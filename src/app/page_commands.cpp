#include "app/page_commands.h"

#include <array>
#include <exception>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "build_settings.h"
#include "desktop/local_service.h"
#include "platform/runtime.h"
#include "platform/url.h"
#include "platform/url_opener.h"
#include "update/binary_update.h"

namespace app {

namespace {

constexpr std::string_view authorize_path = "/consumers/oauth2/v2.0/authorize";
constexpr std::size_t min_authorize_path_length = 32;

struct CommandName {
    std::string_view name;
    PageCommand command;
};

constexpr std::array<CommandName, 5> command_names{{
    {"prepare_launcher_update", PageCommand::PrepareLauncherUpdate},
    {"cancel_launcher_update", PageCommand::CancelLauncherUpdate},
    {"install_launcher_update", PageCommand::InstallLauncherUpdate},
    {"use_installed_ui", PageCommand::UseInstalledUi},
    {"open_microsoft_login", PageCommand::OpenMicrosoftLogin},
}};

// A reply must survive being written as JSON text; a value that cannot (a string with invalid
// UTF-8) is replaced by the text of that failure.
void reply_with(shell::CommandCall& call, std::expected<nlohmann::json, std::string> result) {
    if (!result) {
        call.reject(std::move(result.error()));
        return;
    }
    try {
        (void)result->dump();
    } catch (const std::exception& e) {
        call.reject(e.what());
        return;
    }
    call.resolve(std::move(*result));
}

update::CommandTask rejected_with(std::string text) { co_return std::unexpected(std::move(text)); }

// The call to the service blocks, so it waits on the blocking pool, not on a worker.
platform::Task<void> use_installed_ui(shell::App app, shell::CommandCall call) {
    auto calling = platform::spawn_blocking(
        [app] { return desktop::call_local_service(app, desktop::use_installed_endpoint, nlohmann::json::object()); });
    auto called = co_await calling;
    reply_with(call, called ? std::move(*called) : std::unexpected(std::move(called.error())));
}

// The three launcher-update commands, on the managed UpdateState.
update::CommandTask update_command(const shell::App& app, PageCommand command, std::string_view name) {
    auto state = update::read_update_state_arg(app, name);
    if (!state) return rejected_with(std::move(state.error()));
    switch (command) {
    case PageCommand::PrepareLauncherUpdate: return update::prepare_launcher_update(app, std::move(*state));
    case PageCommand::CancelLauncherUpdate: return update::cancel_launcher_update(app, std::move(*state));
    case PageCommand::InstallLauncherUpdate: return update::install_launcher_update(app, std::move(*state));
    case PageCommand::UseInstalledUi:
    case PageCommand::OpenMicrosoftLogin: break;
    }
    return rejected_with(fmt::format("Command {} not found", name));
}

// One call, one task: whatever ends the command, the call gets its one reply (a call dropped
// unanswered rejects itself).
platform::Task<void> run_update_command(shell::App app, PageCommand command, shell::CommandCall call) {
    auto answer = co_await update_command(app, command, call.command());
    reply_with(call, std::move(answer));
}

void open_microsoft_login(const shell::App& app, shell::CommandCall& call) {
    (void)app;
    const auto& args = call.args();
    auto found = args.find("url");
    if (found == args.end() || !found->is_string()) {
        call.reject(fmt::format("invalid argument \"url\" of command {}: expected a text", call.command()));
        return;
    }
    const std::string url = found->get<std::string>();
    if (auto checked = check_microsoft_login_url(url); !checked) {
        call.reject(checked.error());
        return;
    }
    // The text as the page sent it; the checks above were made on its parsed form.
    if (auto opened = platform::open_url(url); !opened) {
        call.reject(opened.error());
        return;
    }
    call.resolve(nullptr);
}

} // namespace

std::optional<PageCommand> find_page_command(std::string_view name) {
    for (const auto& entry : command_names)
        if (entry.name == name) return entry.command;
    return std::nullopt;
}

std::expected<void, std::string> check_microsoft_login_url(std::string_view url) {
    auto parsed = platform::Url::parse(url);
    if (!parsed) return std::unexpected(std::string("invalid Microsoft login URL"));
    const std::string untrusted = "untrusted Microsoft login URL";
    // Browsers read "\" as "/" where the parser here takes it for part of the user name, so
    // "https://evil\@host/..." would pass the host test and open another host.
    if (url.find('\\') != std::string_view::npos) return std::unexpected(untrusted);
    if (parsed->scheme() != "https") return std::unexpected(untrusted);
    if (parsed->host() != build_settings::microsoft_login_host) return std::unexpected(untrusted);
    const std::string path = parsed->path();
    if (path.size() < min_authorize_path_length || !path.starts_with(authorize_path))
        return std::unexpected(untrusted);
    return {};
}

bool invoke_handler(shell::App& app, shell::CommandCall&& call) {
    auto command = find_page_command(call.command());
    if (!command) return false;
    switch (*command) {
    case PageCommand::OpenMicrosoftLogin:
        open_microsoft_login(app, call);
        return true;
    case PageCommand::UseInstalledUi:
        platform::spawn(use_installed_ui(app, std::move(call)));
        return true;
    case PageCommand::PrepareLauncherUpdate:
    case PageCommand::CancelLauncherUpdate:
    case PageCommand::InstallLauncherUpdate:
        platform::spawn(run_update_command(app, *command, std::move(call)));
        return true;
    }
    return false;
}

} // namespace app
