#pragma once
// Pages talk to native code through one script message handler with reply; native code talks to
// pages by evaluating calls into the page API.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace shell {

class WindowImpl;

inline constexpr std::string_view message_handler_name = "velmorinth";

// The page API, injected into the top frame of every page at document start as
// `window.__VELMORINTH__`. Its messages carry `token`, which frames of other origins cannot read,
// so a call can be told from one sent by an embedded frame.
std::string page_api_script(std::string_view token);

// A fresh random token for one window's page API.
std::string new_bridge_token();

// A script that hands `payload` to the page's listeners of `event`; both travel as JSON text.
std::string event_script(std::string_view event, const nlohmann::json& payload);

// Connects the window's message handler (main thread).
void connect_command_bridge(WebKitUserContentManager* manager, WindowImpl* window);
void disconnect_command_bridge(WebKitUserContentManager* manager, WindowImpl* window);

} // namespace shell
