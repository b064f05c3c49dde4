#include "shell/web_proxy.h"

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <webkit2/webkit2.h>

#include "platform/environment.h"

namespace shell {

namespace {

constexpr const char* loopback_hosts[] = {"localhost", "127.0.0.0/8", "::1"};

std::optional<std::string> first_set(std::initializer_list<const char*> names) {
    for (const char* name : names)
        if (auto value = platform::env_value(name); value && !value->empty()) {
            std::string uri(*value);
            // "host:port" is an HTTP proxy, as the desktop's proxy library reads it.
            if (uri.find("://") == std::string::npos)
                uri.insert(0, "http://");
            return uri;
        }
    return std::nullopt;
}

} // namespace

void keep_loopback_off_proxies(WebKitWebsiteDataManager* manager) {
    // The variables the desktop's proxy library reads for the webviews: the HTTP proxy serves
    // every scheme that has none of its own, https included.
    const auto http = first_set({"http_proxy", "HTTP_PROXY"});
    const auto https = first_set({"https_proxy", "HTTPS_PROXY"});
    if (!http && !https)
        return; // the desktop's settings; their usual exemptions already name loopback
    if (platform::no_proxy_for_any_host()) {
        webkit_website_data_manager_set_network_proxy_settings(manager, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY, nullptr);
        return;
    }
    std::vector<std::string> ignore(std::begin(loopback_hosts), std::end(loopback_hosts));
    for (auto& host : platform::no_proxy_entries())
        ignore.push_back(std::move(host));
    std::vector<const char*> ignore_list;
    for (const auto& host : ignore)
        ignore_list.push_back(host.c_str());
    ignore_list.push_back(nullptr);

    WebKitNetworkProxySettings* settings =
        webkit_network_proxy_settings_new(http ? http->c_str() : nullptr, ignore_list.data());
    if (https)
        webkit_network_proxy_settings_add_proxy_for_scheme(settings, "https", https->c_str());
    webkit_website_data_manager_set_network_proxy_settings(manager, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings);
    webkit_network_proxy_settings_free(settings);
}

} // namespace shell
