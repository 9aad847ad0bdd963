/*
 * Tests khttp's path and prefix helpers. canonicalize_path decodes a request path into UTF-8 and
 * wide forms, folds encoded and backslash separators and dot segments, and refuses bad bytes, bad
 * escapes and climbs above the root. is_plain_path and decode_path are checked against it at every
 * offset. URL prefixes, target splitting and the header and verb tables are checked on their own.
 */
#include "platform/khttp/url.h"
#include "platform/khttp/wire.h"

#include <cctype>
#include <gtest/gtest.h>

using namespace khttp;

// Dot segments count after decoding, so "/a/%2e%2E/b" gives "/b", while overlong and surrogate
// sequences become U+FFFD and never act as dots; a ".." that would climb above the root, as in
// "/a/../..", is refused.
TEST(KhttpPath, CanonicalFormsTable) {
    struct {
        const char* raw;
        const wchar_t* expected; // nullptr: refused
    } cases[] = {
        {"/", L"/"},
        {"/a/b/c", L"/a/b/c"},
        {"/a/./b/../c", L"/a/c"},
        {"/a/b/..", L"/a/"},
        {"/a/b/.", L"/a/b/"},
        {"/a/%2e%2E/b", L"/b"},
        {"/a%2fb", L"/a/b"},
        {"/a\\b\\..\\c", L"/a/c"},
        {"/a%5c..%5cc", L"/c"},
        {"/x%20y", L"/x y"},
        {"/%C3%A9", L"/\u00e9"},
        {"/%F0%9F%98%80", L"/\U0001F600"},
        {"/%C0%AE%C0%AE/x", L"/\uFFFD\uFFFD/x"}, // overlong dots are no dots
        {"/%ED%A0%80", L"/\uFFFD"},              // a lone surrogate
        {"/%DF%BF", L"/\u07FF"},
        {"/%E0%9F%BF", L"/\uFFFD"},    // U+07FF in three bytes: overlong
        {"/%F0%8F%BF%BF", L"/\uFFFD"}, // U+FFFF in four bytes: overlong
        {"/a//b", L"/a//b"},
        {"/a.b/c.", L"/a.b/c."},
        {"/a/.well-known/x", L"/a/.well-known/x"},
        {"/caf\xC3\xA9", L"/caf\u00e9"},
        {"/a\x7F", nullptr},
        {"/..", nullptr},
        {"/a/../..", nullptr},
        {"/%2e%2e/x", nullptr},
        {"/a%00b", nullptr},
        {"/a%0", nullptr},
        {"/a%g0", nullptr},
        {"/a\tb", nullptr},
        {"a/b", nullptr},
        {"", nullptr},
    };
    // One pair of outputs for every case, as a connection keeps them.
    std::string utf8;
    // The outputs are reused without clearing, so a row passes only if canonicalize_path replaces
    // them rather than appending to them.
    std::wstring got;
    for (auto& c : cases) {
        const bool ok = canonicalize_path(c.raw, utf8, got);
        if (c.expected == nullptr) {
            EXPECT_FALSE(ok) << c.raw;
        } else {
            ASSERT_TRUE(ok) << c.raw;
            EXPECT_EQ(got, c.expected) << c.raw;
            // Not the decoded bytes where they were no UTF-8.
            EXPECT_EQ(utf8, wide_to_utf8(c.expected)) << c.raw;
        }
    }
}

// The plain-target test and the widening look at sixteen and then eight
// bytes at a time: a byte that matters is found at every offset of a step
// and of the rest, and the shortcut never gives what the full decoding
// would not.
TEST(KhttpPath, EveryByteThatMattersAtEveryOffset) {
    // Every row but "x" and "~" must push a target off the plain shortcut.
    const struct {
        const char* bytes;
        bool plain;
    } rows[] = {
        {"\x01", false}, {"\x1f", false},     {"\x7f", false}, {"\x80", false}, {"%", false},
        {"\\", false},   {"\xC3\xA9", false}, {"x", true},     {"~", true},
    };
    for (std::size_t len = 1; len <= 42; ++len) {
        std::string base = "/";
        // The base is a plain path with a slash every sixth byte, e.g. "/bcdef/h" for len 8.
        for (std::size_t k = 1; k < len; ++k)
            base += k % 6 == 0 ? '/' : static_cast<char>('a' + k % 26);
        for (std::size_t at = 1; at <= len; ++at) {
            for (const auto& r : rows) {
                std::string raw = base;
                // Inside the base the byte at that offset is replaced; at at == len nothing is
                // replaced and the bytes are appended, so "/bc" with at 3 becomes "/bc" followed
                // by the row's bytes.
                raw.replace(std::min(at, raw.size()), at < raw.size() ? 1 : 0, r.bytes);
                // A dot counts only where a segment begins.
                const std::string dotted = base.substr(0, at) + "." + base.substr(at);
                // A dot right after a slash makes the text not plain even when letters follow it,
                // as in "/bcdef/.h" for len 8 and at 7.
                const bool dot_plain = dotted[at - 1] != '/';
                for (const auto& [text, plain] : {std::pair{raw, r.plain}, {dotted, dot_plain}}) {
                    SCOPED_TRACE(testing::PrintToString(text));
                    EXPECT_EQ(is_plain_path(text), plain);
                    std::string fast_utf8, full_utf8;
                    std::wstring fast, full;
                    const bool ok = canonicalize_path(text, fast_utf8, fast);
                    EXPECT_EQ(ok, decode_path(text, full_utf8, full));
                    EXPECT_EQ(fast, full);
                    std::wstring wide;
                    // Only a text holding its row's lone 0x80 may fail to widen, or fail to come
                    // back unchanged from wide_to_utf8.
                    EXPECT_TRUE(utf8_to_wide(text, wide) || text.find('\x80') != text.npos);
                    EXPECT_EQ(wide_to_utf8(wide) == text, text.find('\x80') == text.npos);
                }
            }
        }
    }
}

// A truncated sequence, a byte that cannot start a sequence and a code point above U+10FFFF each
// read as one U+FFFD, and the byte after them, like the "a", is still read.
TEST(KhttpPath, Utf8RoundTripAndInvalidInput) {
    std::wstring w = L"a\u00e9\u4e2d\U0001F600";
    EXPECT_EQ(utf8_to_wide(wide_to_utf8(w)), w);
    EXPECT_EQ(utf8_to_wide("\xE4\xB8"), L"\uFFFD"); // truncated
    EXPECT_EQ(utf8_to_wide("\xFF"
                           "a"),
              L"\uFFFD"
              L"a");
    EXPECT_EQ(utf8_to_wide("\xF4\x90\x80\x80"), L"\uFFFD"); // above U+10FFFF
}

// A prefix needs an http or https scheme in any case, a host, a port that is neither missing nor 0
// nor as large as 70000, and a path ending in a slash with no dot segment; its host is lowercased.
TEST(KhttpPrefix, ParsesAndRefuses) {
    auto p = parse_url_prefix(L"http://+:80/dav/");
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->secure);
    EXPECT_TRUE(p->any_host());
    EXPECT_EQ(p->port, 80);
    EXPECT_EQ(p->path, L"/dav/");
    p = parse_url_prefix(L"HTTPS://Example.COM:8443/");
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->secure);
    EXPECT_EQ(p->host, "example.com");
    p = parse_url_prefix(L"http://[::1]:81/a/");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->host, "[::1]");
    for (const wchar_t* bad : {L"http://+:80/dav", L"ftp://+:80/", L"http://+/", L"http://+:0/",
                               L"http://+:70000/", L"http://:80/", L"http://+:80/../"})
        EXPECT_FALSE(parse_url_prefix(bad)) << bad;
}

// match_rank is -1 when scheme, port, host or path does not match; otherwise a longer path ranks
// above a shorter one and, on one path, "+" ranks above a named host, which ranks above "*". The
// path compare ignores case, and the prefix path without its last slash still matches.
TEST(KhttpPrefix, LongestPrefixAndHostRank) {
    auto root = *parse_url_prefix(L"http://+:80/");
    auto dav = *parse_url_prefix(L"http://+:80/dav/");
    auto named = *parse_url_prefix(L"http://host:80/dav/");
    auto weak = *parse_url_prefix(L"http://*:80/dav/");
    EXPECT_GT(match_rank(dav, false, 80, "x", L"/dav/a"),
              match_rank(root, false, 80, "x", L"/dav/a"));
    EXPECT_EQ(match_rank(dav, false, 80, "x", L"/other"), -1);
    EXPECT_GE(match_rank(dav, false, 80, "x", L"/dav"), 0);
    EXPECT_GE(match_rank(dav, false, 80, "x", L"/DAV/a"), 0);
    EXPECT_EQ(match_rank(dav, true, 80, "x", L"/dav/a"), -1);
    EXPECT_EQ(match_rank(dav, false, 81, "x", L"/dav/a"), -1);
    EXPECT_EQ(match_rank(named, false, 80, "other", L"/dav/a"), -1);
    EXPECT_GT(match_rank(named, false, 80, "host", L"/dav/a"),
              match_rank(weak, false, 80, "host", L"/dav/a"));
    EXPECT_GT(match_rank(dav, false, 80, "host", L"/dav/a"),
              match_rank(named, false, 80, "host", L"/dav/a"));
}

// The query begins at the first "?"; an absolute URL gives its host with its port, and "/" as the
// path when it has none.
TEST(KhttpPrefix, SplitsTargets) {
    std::string host, path, query;
    ASSERT_TRUE(split_target("/a/b?x=1?y", host, path, query));
    EXPECT_EQ(path, "/a/b");
    EXPECT_EQ(query, "x=1?y");
    EXPECT_TRUE(host.empty());
    ASSERT_TRUE(split_target("http://h:8/p?q", host, path, query));
    EXPECT_EQ(host, "h:8");
    EXPECT_EQ(path, "/p");
    EXPECT_EQ(query, "q");
    ASSERT_TRUE(split_target("https://h", host, path, query));
    EXPECT_EQ(path, "/");
    EXPECT_FALSE(split_target("*", host, path, query));
    EXPECT_FALSE(split_target("http:///x", host, path, query));
}

// The indices are checked against fixed numbers, so reordering either header table or the verb
// enumeration fails here.
TEST(KhttpTables, HeaderNamesAndVerbs) {
    EXPECT_EQ(find_request_header("content-type"), 12);
    EXPECT_EQ(find_request_header("Authorization"), 24);
    EXPECT_EQ(find_request_header("User-Agent"), 40);
    EXPECT_EQ(find_request_header("X-Other"), -1);
    EXPECT_EQ(find_response_header("etag"), 22);
    EXPECT_EQ(find_response_header("WWW-Authenticate"), 29);
    EXPECT_EQ(find_response_header("User-Agent"), -1);
    // Every name finds its own slot in any case; a name one letter off finds none.
    for (std::size_t i = 0; i < request_header_count; ++i) {
        std::string name = request_header_name(i), upper = name;
        for (char& c : upper)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(find_request_header(upper), static_cast<int>(i)) << name;
        // The last letter becomes 'x', or 'y' where it already is 'x', giving a name one letter
        // off.
        name.back() = name.back() == 'x' ? 'y' : 'x';
        EXPECT_EQ(find_request_header(name), -1) << name;
    }
    for (std::size_t i = 0; i < response_header_count; ++i)
        EXPECT_EQ(find_response_header(response_header_name(i)), static_cast<int>(i));
    EXPECT_STREQ(response_header_name(header_set_cookie), "Set-Cookie");
    EXPECT_EQ(verb_from_method("PROPFIND"), verb::propfind);
    EXPECT_EQ(verb_from_method("get"), verb::unknown);
    EXPECT_EQ(verb_from_method("MKCALENDAR"), verb::unknown);
    EXPECT_EQ(static_cast<int>(verb::search), 19);
}
