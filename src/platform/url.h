#pragma once

#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// An absolute URL over libcurl's URL API. Scheme and host are kept in lower case so that two
// URLs that differ only in their letter case serialize alike.
class Url {
public:
    // Parses an absolute URL; the error is libcurl's text for the failure.
    static std::expected<Url, std::string> parse(std::string_view text);

    Url(const Url& other);
    Url& operator=(const Url& other);
    Url(Url&&) noexcept;
    Url& operator=(Url&&) noexcept;
    ~Url();

    std::string serialize() const;
    std::string scheme() const;
    std::string host() const;
    std::optional<std::string> port() const;
    std::string path() const; // percent-encoded, as it is serialized
    std::optional<std::string> query() const;
    std::optional<std::string> fragment() const;
    bool has_username() const;
    bool has_password() const;

    // Drops the last path segment when it is empty, then appends `segments`, each
    // percent-encoded (a "/" inside becomes "%2F"): "/base/" and "/base" give "/base/a", "/" gives
    // "/a", and "//" gives "//a" (of its two empty segments only the last goes).
    void replace_empty_last_segment(std::initializer_list<std::string_view> segments);
    void clear_query();
    void clear_fragment();
    // Appends name=value to the query, both form-encoded.
    void append_query_pair(std::string_view name, std::string_view value);

    bool operator==(const Url& other) const { return serialize() == other.serialize(); }

private:
    struct Handle;
    explicit Url(std::unique_ptr<Handle> handle);
    std::unique_ptr<Handle> handle_;
};

// Percent-encoding for one path segment and for form-encoded query values.
std::string percent_encode_path_segment(std::string_view segment);
std::string form_urlencode(std::string_view text);

} // namespace platform
