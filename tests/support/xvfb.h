#pragma once
// A private X server for tests: Xvfb started with -displayfd (so no display number is guessed or
// raced for), optionally openbox on it as window manager, both stopped when the handle goes.

#include <expected>
#include <string>

#include <sys/types.h>

#include <gtest/gtest.h>

namespace test_support {

struct XvfbOptions {
    int width = 1600;
    int height = 1000;
    bool set_display = false;   // point this process's DISPLAY at the server
    bool window_manager = false; // openbox: minimize and restore only work with one
};

class Xvfb {
public:
    Xvfb() = default;
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;
    ~Xvfb();

    // Starts the server (and the window manager when asked) and waits until it is usable.
    std::expected<void, std::string> start(const XvfbOptions& options = {});
    // Stops the window manager and the server; safe to call more than once.
    void stop();

    const std::string& number() const { return number_; }       // "12"
    const std::string& display_name() const { return name_; }   // ":12"

private:
    pid_t server_ = -1;
    pid_t window_manager_ = -1;
    std::string number_;
    std::string name_;
};

// One private display for the whole test program, unless DISPLAY is already set; it points
// DISPLAY at the server and stops it when the program's tests are over.
class XvfbEnvironment : public ::testing::Environment {
public:
    explicit XvfbEnvironment(XvfbOptions options = {}) : options_(options) { options_.set_display = true; }
    void SetUp() override;
    void TearDown() override { server_.stop(); }

private:
    XvfbOptions options_;
    Xvfb server_;
};

} // namespace test_support
