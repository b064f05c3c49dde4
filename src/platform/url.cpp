/*
 * Wraps a libcurl URL handle in a value type that parses, normalises, reads and edits an absolute
 * URL. Parsing fills a fresh handle and puts it into canonical form; after that every getter asks
 * libcurl for one part, and every edit writes one part back. Bad input text comes back as an error
 * from parsing, while a failure on an already parsed URL ends the process. The two encoders at the
 * end prepare text for the path and query edits, which hand libcurl finished, already escaped
 * strings.
 */
#include "platform/url.h"

#include <cstdio>
#include <cstdlib>

#include <curl/curl.h>
#include <fmt/format.h>

#include "platform/ascii.h"

namespace platform {
namespace {

[[noreturn]] void fatal(const char* what) {
    std::fprintf(stderr, "url: %s\n", what);
    std::abort();
}

// Copies the part out because libcurl allocates the returned string and expects it back through
// curl_free. A part the URL lacks is an error code in libcurl, so absence and failure both become
// nullopt.
std::optional<std::string> get_part(CURLU* handle, CURLUPart part, unsigned int flags = 0) {
    char* value = nullptr;
    if (curl_url_get(handle, part, &value, flags) != CURLUE_OK || value == nullptr) {
        return std::nullopt;
    }
    std::string text(value);
    curl_free(value);
    return text;
}

// A null value removes the part. No encoding flag is passed, so escapes already in the value are
// kept and "%20" does not turn into "%2520".
void set_part(CURLU* handle, CURLUPart part, const char* value) {
    // Our own updates of a parsed URL only fail when memory runs out.
    if (const CURLUcode rc = curl_url_set(handle, part, value, CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK) {
        std::fprintf(stderr, "url: %s\n", curl_url_strerror(rc));
        std::abort();
    }
}

bool is_unreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// The byte must arrive unsigned: 0xC3 gives "%C3", where a negative char would print a minus sign.
// The width of two keeps the leading zero, as in "%0A".
void append_escaped(std::string& out, unsigned char c) { out += fmt::format("%{:02X}", c); }

} // namespace

struct Url::Handle {
    CURLU* url = nullptr;
    ~Handle() { curl_url_cleanup(url); }
};

Url::Url(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}

// The handle is duplicated, so edits to one copy do not show in the other. The source must not be
// moved-from, since its handle pointer would be null.
Url::Url(const Url& other) : handle_(std::make_unique<Handle>()) {
    handle_->url = curl_url_dup(other.handle_->url);
    if (handle_->url == nullptr) {
        fatal("out of memory");
    }
}

Url& Url::operator=(const Url& other) {
    if (this != &other) {
        // Copying before touching handle_ leaves this object as it was if the allocation throws.
        // It also lets a moved-from Url be assigned to again.
        Url copy(other);
        handle_ = std::move(copy.handle_);
    }
    return *this;
}

// Defaulted here and not in the header because unique_ptr can only delete Handle where its
// definition is known.
Url::Url(Url&&) noexcept = default;
Url& Url::operator=(Url&&) noexcept = default;
Url::~Url() = default;

std::expected<Url, std::string> Url::parse(std::string_view text) {
    auto handle = std::make_unique<Handle>();
    handle->url = curl_url();
    if (handle->url == nullptr) {
        fatal("out of memory");
    }
    const std::string owned(text); // libcurl wants a terminated string
    if (owned.find('\0') != std::string::npos) {
        return std::unexpected(std::string(curl_url_strerror(CURLUE_MALFORMED_INPUT)));
    }
    // The flag admits schemes that libcurl cannot transfer. No default or guessed scheme is asked
    // for, so "example.com/x" is an error.
    if (const CURLUcode rc = curl_url_set(handle->url, CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME);
        rc != CURLUE_OK) {
        return std::unexpected(std::string(curl_url_strerror(rc)));
    }
    Url url(std::move(handle));
    if (auto scheme = get_part(url.handle_->url, CURLUPART_SCHEME)) {
        set_part(url.handle_->url, CURLUPART_SCHEME, ascii_lower(*scheme).c_str());
    }
    if (auto host = get_part(url.handle_->url, CURLUPART_HOST)) {
        set_part(url.handle_->url, CURLUPART_HOST, ascii_lower(*host).c_str());
    }
    // "https://@host" and "https://:@host" carry no credentials at all: an empty user name
    // and an empty password are the same as none.
    const auto user = get_part(url.handle_->url, CURLUPART_USER);
    const auto password = get_part(url.handle_->url, CURLUPART_PASSWORD);
    if (user && user->empty() && (!password || password->empty())) {
        set_part(url.handle_->url, CURLUPART_USER, nullptr);
        set_part(url.handle_->url, CURLUPART_PASSWORD, nullptr);
    }
    return url;
}

std::string Url::serialize() const { return get_part(handle_->url, CURLUPART_URL).value_or(std::string()); }
std::string Url::scheme() const { return get_part(handle_->url, CURLUPART_SCHEME).value_or(std::string()); }
std::string Url::host() const { return get_part(handle_->url, CURLUPART_HOST).value_or(std::string()); }
// Gives a port only when the URL holds one; the scheme's default is not filled in, as that would
// need a libcurl flag.
std::optional<std::string> Url::port() const { return get_part(handle_->url, CURLUPART_PORT); }
std::string Url::path() const { return get_part(handle_->url, CURLUPART_PATH).value_or(std::string("/")); }
std::optional<std::string> Url::query() const { return get_part(handle_->url, CURLUPART_QUERY); }
std::optional<std::string> Url::fragment() const { return get_part(handle_->url, CURLUPART_FRAGMENT); }
bool Url::has_username() const { return get_part(handle_->url, CURLUPART_USER).has_value(); }
bool Url::has_password() const { return get_part(handle_->url, CURLUPART_PASSWORD).has_value(); }

void Url::replace_empty_last_segment(std::initializer_list<std::string_view> segments) {
    // Worked on the path text: once the empty segment is gone, a lone "/" left by "//" is a
    // segment of its own and must not be taken over as the root is.
    std::string path = this->path();
    if (!path.empty() && path.back() == '/') {
        path.pop_back();
    }
    for (const std::string_view segment : segments) {
        path += '/';
        path += percent_encode_path_segment(segment);
    }
    // The path is empty here only when it was "/" and no segments were given, and then the root is
    // put back.
    set_part(handle_->url, CURLUPART_PATH, path.empty() ? "/" : path.c_str());
}

void Url::clear_query() { set_part(handle_->url, CURLUPART_QUERY, nullptr); }
void Url::clear_fragment() { set_part(handle_->url, CURLUPART_FRAGMENT, nullptr); }

void Url::append_query_pair(std::string_view name, std::string_view value) {
    std::string query = this->query().value_or(std::string());
    // The separator goes in only after existing text: "a=1" plus the pair "b c", "x&y" gives
    // "a=1&b+c=x%26y", and an empty query gives "b+c=x%26y".
    if (!query.empty()) {
        query += '&';
    }
    query += form_urlencode(name);
    query += '=';
    query += form_urlencode(value);
    set_part(handle_->url, CURLUPART_QUERY, query.c_str());
}

std::string percent_encode_path_segment(std::string_view segment) {
    // "." and ".." would be taken as dot segments and climb the path.
    if (segment == "." || segment == "..") {
        return segment.size() == 1 ? "%2E" : "%2E%2E";
    }
    std::string out;
    for (const char ch : segment) {
        const auto c = static_cast<unsigned char>(ch);
        // Keep what a path segment may hold literally; "/", "\", "%", "?" and "#" would change
        // the URL's structure.
        const bool literal = is_unreserved(c) || c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' ||
                             c == ')' || c == '*' || c == '+' || c == ',' || c == ';' || c == '=' || c == ':' ||
                             c == '@';
        // Works byte by byte, so a character outside ASCII becomes one escape for each of its
        // UTF-8 bytes: U+00E9 gives "%C3%A9".
        if (literal) {
            out += ch;
        } else {
            append_escaped(out, c);
        }
    }
    return out;
}

// Differs from the path encoding: a space becomes "+", so a real "+" must be escaped as "%2B", and
// "~" is escaped too. Use it for query names and values only, because in a path "+" stands for
// itself.
std::string form_urlencode(std::string_view text) {
    std::string out;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
            c == '.' || c == '_') {
            out += ch;
        } else if (c == ' ') {
            out += '+';
        } else {
            append_escaped(out, c);
        }
    }
    return out;
}

} // namespace platform
