#pragma once
// Pages talk to native code through one script message handler with reply; native code talks to
// pages by evaluating calls into the page API.

#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace shell {

class WindowImpl;

inline constexpr std::string_view message_handler_name = "velmorinth";

// A fresh random token for one window's page API (shell/page_scripts.h). Its messages carry it,
// and frames of other origins cannot read it, so a call can be told from one sent by an embedded
// frame.
std::string new_bridge_token();

// The events one document listens to, registered through the granted listen command; events
// reach only a document that listens to them (main thread).
class PageListeners {
public:
    static constexpr std::size_t max_listeners = 1024;
    // Bytes of one event name; the pages' names are about 20.
    static constexpr std::size_t max_event_name = 256;

    std::expected<void, std::string> add(std::string event, std::int64_t handler);
    void remove(std::string_view event, std::int64_t handler);
    bool listens_to(std::string_view event) const { return events_.contains(event); }
    void clear() {
        events_.clear();
        count_ = 0;
    }

private:
    std::map<std::string, std::set<std::int64_t>, std::less<>> events_;
    std::size_t count_ = 0;
};

// A script that hands `payload` to the page's listeners of `event`; both travel as JSON text.
std::string event_script(std::string_view event, const nlohmann::json& payload);

// Connects the window's message handler (main thread).
void connect_command_bridge(WebKitUserContentManager* manager, WindowImpl* window);
void disconnect_command_bridge(WebKitUserContentManager* manager, WindowImpl* window);

} // namespace shell
