// The test session itself: what a case may count on before it starts a launcher.

#include <chrono>

#include <gtest/gtest.h>

#include "harness/bus.h"
#include "harness/x_session.h"

namespace {

using namespace std::chrono_literals;

// A launcher's webview asks the accessibility registry once and gives up after 25 s; page_text
// reads the page through the registry. So a session with accessibility has its accessibility bus
// and registry answering already, without this call starting either of them.
TEST(XSession, WithAccessibilityTheRegistryAnswersBeforeAnyProgramStarts) {
    e2e::XSession session({.accessibility = true});
    const auto until = std::chrono::steady_clock::now() + 30s;
    auto a11y_bus = e2e::call_bus_method(session.env().at("DBUS_SESSION_BUS_ADDRESS"),
                                         {"org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress"}, until,
                                         /*start_service=*/false);
    ASSERT_TRUE(a11y_bus) << a11y_bus.error();
    ASSERT_FALSE(a11y_bus->empty());
    auto registry = e2e::call_bus_method(*a11y_bus, e2e::accessibility_registry, until, /*start_service=*/false);
    EXPECT_TRUE(registry) << registry.error();
}

} // namespace
