/*
 * Makes one D-Bus method call on a fresh private connection and returns the reply's first argument
 * if it is a string. The connection is opened, registered by a hand-made Hello, then used for the
 * real call, since a bus daemon expects Hello first. Both round trips share one deadline, so time
 * spent on Hello is taken from the call. Failures come back as text naming the step, and the
 * owning pointers release connection and messages on return.
 */
#include "harness/bus.h"

#include <algorithm>
#include <memory>

#include <dbus/dbus.h>

namespace e2e {

namespace {

// A private connection must be closed before its last reference is dropped.
struct ConnectionClose {
    void operator()(DBusConnection* c) const {
        dbus_connection_close(c);
        dbus_connection_unref(c);
    }
};
struct MessageUnref {
    void operator()(DBusMessage* m) const { dbus_message_unref(m); }
};
using Connection = std::unique_ptr<DBusConnection, ConnectionClose>;
using Message = std::unique_ptr<DBusMessage, MessageUnref>;

class Error {
public:
    Error() { dbus_error_init(&error_); }
    ~Error() { dbus_error_free(&error_); }
    Error(const Error&) = delete;
    Error& operator=(const Error&) = delete;
    DBusError* get() { return &error_; }
    std::string text(const std::string& what) const {
        return what + ": " + (dbus_error_is_set(&error_) ? std::string(error_.message) : "no reply");
    }

private:
    DBusError error_;
};

// A deadline already passed gives 1, not a negative number, as libdbus reads -1 as its default
// timeout: 250 ms overdue is -250, clamped to 1.
int milliseconds_until(std::chrono::steady_clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<long long>(left.count(), 1, 24 * 3600 * 1000));
}

// Sends `message` and waits for its reply until `until`.
std::expected<Message, std::string> send(DBusConnection* connection, DBusMessage* message,
                                         std::chrono::steady_clock::time_point until, const std::string& what) {
    Error error;
    Message reply(dbus_connection_send_with_reply_and_block(connection, message, milliseconds_until(until), error.get()));
    // An error reply also lands here: libdbus turns it into a null result with the error set.
    if (!reply)
        return std::unexpected(error.text(what));
    return reply;
}

} // namespace

std::expected<std::string, std::string> call_bus_method(const std::string& address, const BusMethod& method,
                                                        std::chrono::steady_clock::time_point until,
                                                        bool start_service) {
    Error error;
    Connection connection(dbus_connection_open_private(address.c_str(), error.get()));
    if (!connection)
        return std::unexpected(error.text("cannot connect to " + address));
    // The bus's Hello by hand, bounded like the call (dbus_bus_register waits its own 25 s).
    Message hello(dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "Hello"));
    auto welcome = send(connection.get(), hello.get(), until, "Hello on " + address);
    if (!welcome)
        return std::unexpected(welcome.error());
    // Will point into the Hello reply, so `welcome` must outlive its use.
    const char* unique_name = nullptr;
    if (!dbus_message_get_args(welcome->get(), error.get(), DBUS_TYPE_STRING, &unique_name, DBUS_TYPE_INVALID))
        return std::unexpected(error.text("Hello on " + address));
    dbus_bus_set_unique_name(connection.get(), unique_name);

    Message call(dbus_message_new_method_call(method.destination.c_str(), method.path.c_str(),
                                              method.interface.c_str(), method.member.c_str()));
    // When false, a name without an owner yields an error instead of launching its service.
    dbus_message_set_auto_start(call.get(), start_service);
    auto reply = send(connection.get(), call.get(), until, method.destination + " " + method.member);
    if (!reply)
        return std::unexpected(reply.error());
    DBusMessageIter items;
    // A reply with no arguments, or another type first, still counts as success and gives an empty
    // string.
    if (dbus_message_iter_init(reply->get(), &items) && dbus_message_iter_get_arg_type(&items) == DBUS_TYPE_STRING) {
        const char* text = nullptr;
        dbus_message_iter_get_basic(&items, &text);
        return std::string(text);
    }
    return std::string();
}

} // namespace e2e
