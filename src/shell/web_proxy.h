#pragma once
// The webviews' proxy: loopback addresses are always reached directly, since the main window's
// address carries the desktop token; every other host keeps the user's proxy.

typedef struct _WebKitWebsiteDataManager WebKitWebsiteDataManager;

namespace shell {

// Main thread, before the manager's web context loads anything. When the environment names a
// proxy (http_proxy, https_proxy, either case), the manager uses it with loopback and no_proxy's
// hosts exempt, or no proxy at all when no_proxy names "*"; otherwise the desktop's proxy
// settings stay in force.
void keep_loopback_off_proxies(WebKitWebsiteDataManager* manager);

} // namespace shell
