/*
 * Carries commands from a page to native code and answers them. A posted message enters at
 * on_message, which parses it, checks the window's token and builds a CommandCall; dispatch then
 * asks the authority, and passes plugin keys to answer_builtin and other keys to the application's
 * handler. Answers leave through the sink built for that message, which sends on the main thread
 * whichever thread the reply came from. In the other direction, event_script wraps an event as a
 * script for the page, and PageListeners records which events the document has asked for.
 */
#include "shell/command_bridge.h"

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>
#include <sys/random.h>
#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include "platform/digest.h"
#include "platform/json_reader.h"
#include "shell/app_core.h"
#include "shell/asset_protocol.h"
#include "shell/window_impl.h"

namespace shell {

namespace {

// A command name and its arguments; the launcher's commands take a URL at most.
constexpr std::size_t page_message_max_bytes = 1024 * 1024;

// Invalid UTF-8 in a string becomes an escaped replacement character, since the strict mode of
// dump would throw in the middle of a reply.
std::string to_json_text(const nlohmann::json& value) {
    // ASCII-only output: valid JSON and a valid script literal whatever the payload holds.
    return value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

// The WebKit reply and the script context it belongs to; both are released on the main thread.
struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    std::thread::id main_thread;
    // Takes its own reference on both objects, because a command may be answered long after the
    // message signal has returned.
    PendingReply(WebKitScriptMessageReply* r, JSCContext* c, std::thread::id main)
        : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))), main_thread(main) {}
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
    ~PendingReply() {
        // Off the main thread (the loop is gone) the objects are left alone rather than touched.
        if (std::this_thread::get_id() != main_thread)
            return;
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    }
    // The text is JSON on both paths: the page's invoke runs JSON.parse on a returned value and
    // also tries it on an error message. JSON escapes control characters, so a zero byte in the
    // payload cannot cut the text short at c_str().
    void send(bool ok, const std::string& text) {
        if (ok) {
            JSCValue* value = jsc_value_new_string(context, text.c_str());
            webkit_script_message_reply_return_value(reply, value);
            g_object_unref(value);
        } else {
            webkit_script_message_reply_return_error_message(reply, text.c_str());
        }
    }
};

// Builds the function a CommandCall answers through. The pending reply sits behind a shared
// pointer so that copies of the sink share one reply and do not each hold their own.
CommandCall::ReplySink make_sink(std::weak_ptr<detail::AppCore> weak_core, std::unique_ptr<PendingReply> pending) {
    auto shared = std::make_shared<std::unique_ptr<PendingReply>>(std::move(pending));
    return [weak_core, shared](bool ok, nlohmann::json value) {
        // Moving the reply out makes the sink one-shot: a second call finds an empty holder and
        // returns without sending.
        auto holder = std::move(*shared);
        if (!holder)
            return;
        auto send = [holder = std::shared_ptr<PendingReply>(std::move(holder)), ok,
                     text = to_json_text(value)] { holder->send(ok, text); };
        // Once the core is gone there is no loop to post to, so the answer is dropped and the
        // page's promise gets nothing from here.
        auto core = weak_core.lock();
        if (!core)
            return;
        if (core->on_main_thread()) {
            send();
            return;
        }
        (void)detail::post_to_main(*core, std::move(send));
    };
}

// Runs the plugin commands the shell implements itself. The permission check has already happened
// in dispatch, so a new branch here needs no check of its own but does need a grant in the
// authority. Each branch must resolve or reject the call.
void answer_builtin(detail::AppCore& core, WindowImpl& window, CommandCall call) {
    const std::string& key = call.command();
    if (key == "plugin:window|close") {
        call.resolve(nullptr);
        // After the reply, and outside the message handler: the run-event callback may block.
        std::weak_ptr<Window> weak = window.shared_from_this();
        (void)detail::post_to_main(core, [weak, c = core.shared_from_this()] {
            if (auto w = std::static_pointer_cast<WindowImpl>(weak.lock()); w && !w->is_destroyed())
                c->request_close(w);
        });
    } else if (key == "plugin:window|minimize") {
        auto gtk = window.gtk_window();
        if (!gtk)
            return call.reject(gtk.error());
        gtk_window_iconify(*gtk);
        call.resolve(nullptr);
    } else if (key == "plugin:window|start_dragging") {
        if (auto r = window.begin_move_drag(); !r)
            return call.reject(r.error());
        call.resolve(nullptr);
    } else if (key == "plugin:event|listen") {
        const auto& args = call.args();
        if (!args.contains("event") || !args["event"].is_string() || !args.contains("handler") ||
            !args["handler"].is_number_integer())
            return call.reject("invalid arguments: expected {event: string, handler: integer}");
        // The page picks this number, and it comes back as the event id: listening with handler 7
        // resolves to 7, and 7 is what unlisten must later send as eventId.
        auto id = args["handler"];
        if (auto added = window.listeners().add(args["event"].get<std::string>(), id.get<std::int64_t>()); !added)
            return call.reject(added.error());
        call.resolve(id);
    } else if (key == "plugin:event|unlisten") {
        const auto& args = call.args();
        if (!args.contains("event") || !args["event"].is_string())
            return call.reject("invalid arguments: expected {event: string, eventId: integer}");
        // An id that was never registered is ignored by remove, so unlistening twice still
        // resolves.
        if (args.contains("eventId") && args["eventId"].is_number_integer())
            window.listeners().remove(args["event"].get<std::string>(), args["eventId"].get<std::int64_t>());
        call.resolve(nullptr);
    } else {
        call.reject(fmt::format("Command {} not implemented", key));
    }
}

// The permission check comes before any routing, so neither the built-in commands nor the
// application's handler sees a call that was refused. A key starting with "plugin:" never reaches
// the application's handler.
void dispatch(detail::AppCore& core, WindowImpl& window, CommandCall call) {
    // Judged by the committed document, not by an address a navigation has only asked for.
    const std::string& url = window.committed_url();
    if (auto allowed = core.authority.check(call.command(), window.label(), url, is_app_url(url)); !allowed)
        return call.reject(allowed.error());
    if (call.command().starts_with("plugin:"))
        return answer_builtin(core, window, std::move(call));
    // Copied, not referenced, because the call is moved into the handler below while the rejection
    // text still needs the name.
    const std::string key = call.command();
    App app = core.handle();
    bool handled = core.invoke_handler && core.invoke_handler(app, std::move(call));
    if (!handled && !call.replied())
        call.reject(fmt::format("Command {} not found", key));
}

// Signal handler for one posted message. TRUE tells WebKit that the message was taken and that the
// reply may follow later; FALSE, when the core is gone, leaves it unhandled.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto* window = static_cast<WindowImpl*>(data);
    auto core = window->core();
    if (!core)
        return FALSE;
    // Built before the message is inspected, so that each malformed or refused message below can
    // still be answered through a short-lived CommandCall.
    auto sink = make_sink(core, std::make_unique<PendingReply>(reply, jsc_value_get_context(value), core->main_thread));
    std::string label = window->label();
    std::string url = window->current_url();
    if (!jsc_value_is_string(value)) {
        CommandCall bad("", nlohmann::json::object(), label, url, std::move(sink));
        bad.reject("invalid command message");
        return TRUE;
    }
    char* text = jsc_value_to_string(value);
    // The size limit is passed to the reader, so an oversized message comes back as a read error
    // and is rejected like malformed JSON.
    auto read = platform::read_json(text ? std::string_view(text) : std::string_view(), page_message_max_bytes);
    g_free(text);
    if (!read) {
        CommandCall bad("", nlohmann::json::object(), label, url, std::move(sink));
        bad.reject(fmt::format("invalid command message: {}", read.error()));
        return TRUE;
    }
    nlohmann::json message = std::move(*read);
    if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
        CommandCall bad("", nlohmann::json::object(), label, url, std::move(sink));
        bad.reject("invalid command message");
        return TRUE;
    }
    // Only the page API of the top frame knows the token; anything else speaks for a frame the
    // grants were not made for.
    if (!message.contains("token") || !message["token"].is_string() ||
        message["token"].get<std::string>() != window->bridge_token()) {
        CommandCall refused(message["cmd"].get<std::string>(), nlohmann::json::object(), label, url, std::move(sink));
        refused.reject(fmt::format("Command {} not allowed by ACL", refused.command()));
        return TRUE;
    }
    // Missing and null arguments both become an empty object, while something like [1] or "x" is
    // rejected below. Command code may therefore rely on args being an object.
    nlohmann::json args = message.contains("args") ? message["args"] : nlohmann::json::object();
    if (args.is_null())
        args = nlohmann::json::object();
    CommandCall call(message["cmd"].get<std::string>(), std::move(args), label, url, std::move(sink));
    if (!call.args().is_object()) {
        call.reject("invalid arguments: expected an object");
        return TRUE;
    }
    dispatch(*core, *window, std::move(call));
    return TRUE;
}

} // namespace

// Fills the buffer in a loop, because getrandom may deliver fewer bytes than asked for or be
// interrupted by a signal.
std::string new_bridge_token() {
    std::uint8_t bytes[16];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0)
            got += static_cast<std::size_t>(n);
        else if (errno != EINTR)
            std::abort(); // no randomness: nothing safe to hand the pages
    }
    return platform::to_hex(bytes);
}

// The limit counts pairs of event and handler over all events: handler 7 on two events counts as
// 2, and adding it again to either leaves the count at 2. The limit is tested first, so a full
// table refuses even a repeat.
std::expected<void, std::string> PageListeners::add(std::string event, std::int64_t handler) {
    if (event.size() > max_event_name)
        return std::unexpected(fmt::format("An event name may hold at most {} bytes", max_event_name));
    if (count_ >= max_listeners)
        return std::unexpected(fmt::format("A page may hold at most {} event listeners", max_listeners));
    if (events_[std::move(event)].insert(handler).second)
        ++count_;
    return {};
}

void PageListeners::remove(std::string_view event, std::int64_t handler) {
    auto it = events_.find(event);
    if (it == events_.end() || it->second.erase(handler) == 0)
        return;
    --count_;
    // An event with no handlers left must lose its map entry, since listens_to looks only for the
    // key.
    if (it->second.empty())
        events_.erase(it);
}

// Yields a script that does nothing in a page without the API object. Name and payload are
// inserted as JSON, so quotes or line breaks in them cannot end the literal early.
std::string event_script(std::string_view event, const nlohmann::json& payload) {
    return fmt::format("window.__VELMORINTH__ && window.__VELMORINTH__.__dispatch({}, {});",
                       to_json_text(std::string(event)), to_json_text(payload));
}

void connect_command_bridge(WebKitUserContentManager* manager, WindowImpl* window) {
    std::string name(message_handler_name);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, name.c_str(), nullptr);
    // The detail after "::" limits the signal to messages posted to this handler name, so it must
    // match the name registered above.
    std::string signal = "script-message-with-reply-received::" + name;
    // The window is passed as a bare pointer and the connection does not keep it alive, so
    // disconnect_command_bridge has to run before the window is destroyed.
    g_signal_connect(manager, signal.c_str(), G_CALLBACK(on_message), window);
}

// Finds handlers by their data pointer, so any other handler connected to this manager with the
// same window goes too.
void disconnect_command_bridge(WebKitUserContentManager* manager, WindowImpl* window) {
    g_signal_handlers_disconnect_by_data(manager, window);
}

} // namespace shell
