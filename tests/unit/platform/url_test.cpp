#include "platform/url.h"

#include <gtest/gtest.h>

namespace {

TEST(Url, ParsesAbsoluteUrlsAndNormalisesSchemeAndHost) {
    struct Case {
        const char* input;
        const char* serialized;
        const char* scheme;
        const char* host;
    };
    const Case cases[] = {
        {"https://example.com/a", "https://example.com/a", "https", "example.com"},
        {"HTTPS://Updates.Example.COM/Base/File.bin", "https://updates.example.com/Base/File.bin", "https",
         "updates.example.com"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080/", "http", "127.0.0.1"},
        {"https://example.com/a/../b?x=1#f", "https://example.com/b?x=1#f", "https", "example.com"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const auto url = platform::Url::parse(c.input);
        ASSERT_TRUE(url.has_value()) << url.error();
        EXPECT_EQ(url->serialize(), c.serialized);
        EXPECT_EQ(url->scheme(), c.scheme);
        EXPECT_EQ(url->host(), c.host);
    }
    EXPECT_EQ(*platform::Url::parse("HTTPS://EXAMPLE.com/x"), *platform::Url::parse("https://example.com/x"));
    EXPECT_FALSE(*platform::Url::parse("https://example.com/X") == *platform::Url::parse("https://example.com/x"));
}

TEST(Url, RefusesWhatIsNotAnAbsoluteUrl) {
    for (const char* text : {"", "example.com/path", "/relative/path", "https://exa mple.com/", "https://"}) {
        SCOPED_TRACE(text);
        const auto url = platform::Url::parse(text);
        ASSERT_FALSE(url.has_value());
        EXPECT_FALSE(url.error().empty());
    }
}

TEST(Url, CredentialsArePresentOnlyWhenWritten) {
    const auto plain = *platform::Url::parse("https://example.com/");
    const auto user = *platform::Url::parse("https://alice@example.com/");
    const auto both = *platform::Url::parse("https://alice:secret@example.com/");
    EXPECT_FALSE(plain.has_username());
    EXPECT_FALSE(plain.has_password());
    EXPECT_TRUE(user.has_username());
    EXPECT_FALSE(user.has_password());
    EXPECT_TRUE(both.has_username());
    EXPECT_TRUE(both.has_password());

    // An empty user name and an empty password are no credentials, and are not written out.
    for (const char* text : {"https://@example.com/", "https://:@example.com/"}) {
        SCOPED_TRACE(text);
        const auto empty = *platform::Url::parse(text);
        EXPECT_FALSE(empty.has_username());
        EXPECT_FALSE(empty.has_password());
        EXPECT_EQ(empty.serialize(), "https://example.com/");
    }
    const auto password_only = *platform::Url::parse("https://:secret@example.com/");
    EXPECT_TRUE(password_only.has_password());
}

TEST(Url, BuildsAnEndpointFromABaseUrl) {
    struct Case {
        const char* base;
        const char* expected;
    };
    const Case cases[] = {
        {"https://h.example/base/?q=1#frag", "https://h.example/base/v1/updater/stable/linux/x86_64/0.6.2"},
        {"https://h.example/base", "https://h.example/base/v1/updater/stable/linux/x86_64/0.6.2"},
        {"https://h.example", "https://h.example/v1/updater/stable/linux/x86_64/0.6.2"},
        // Only one trailing empty segment goes; the one before it stays.
        {"https://h.example/base//", "https://h.example/base//v1/updater/stable/linux/x86_64/0.6.2"},
        {"https://h.example/", "https://h.example/v1/updater/stable/linux/x86_64/0.6.2"},
        {"https://h.example//", "https://h.example//v1/updater/stable/linux/x86_64/0.6.2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base);
        auto url = *platform::Url::parse(c.base);
        url.clear_query();
        url.clear_fragment();
        url.replace_empty_last_segment({"v1", "updater", "stable", "linux", "x86_64", "0.6.2"});
        EXPECT_EQ(url.serialize(), c.expected);
    }

    // Segments cannot change the URL's structure, and query values are form-encoded (libcurl
    // writes the escapes in lower case).
    auto url = *platform::Url::parse("https://h.example/base");
    url.replace_empty_last_segment({"a/b?c#d %", "1.0.0+build"});
    url.append_query_pair("intent", "switch");
    url.append_query_pair("releaseId", "launcher-v0.6.2:44603157386-1:linux-x86_64 &=");
    EXPECT_EQ(url.serialize(), "https://h.example/base/a%2fb%3fc%23d%20%25/1.0.0+build"
                               "?intent=switch&releaseId=launcher-v0.6.2%3a44603157386-1%3alinux-x86_64+%26%3d");
    EXPECT_EQ(url.path(), "/base/a%2fb%3fc%23d%20%25/1.0.0+build");

    // Dot segments stay segments instead of climbing the path.
    auto dots = *platform::Url::parse("https://h.example/base");
    dots.replace_empty_last_segment({"..", ".", "..."});
    EXPECT_EQ(dots.path(), "/base/%2e%2e/%2e/...");
    EXPECT_EQ(platform::Url::parse(dots.serialize())->path(), dots.path());
}

} // namespace
