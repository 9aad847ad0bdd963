/*
 * Tests the reading and conditional side of GET handling: how a Range header becomes a list of
 * byte ranges, and how entity tags, dates and the WebDAV If header decide between a full answer,
 * 304 and 412. It also checks what the static-file and error-page handlers send. Requests come
 * from request_fixture's get_request with a configuration for a path below the public root, and
 * handle writes through a recording transport whose heads and body the tests read back. handle
 * returns 0 once it has answered, or an error status such as 404 or 412. Two tests install
 * process-wide hooks, a configuration source and a lock-token table, and reset each to null before
 * they end.
 */
#include "core/format.h"
#include "request_test_support.h"
#include "server/config/config_cache.h"
#include "server/http_response.h"
#include "server/method_table.h"
#include "server/response_files.h"
#include "server/server_services.h"

#include <gtest/gtest.h>

using namespace request_test;

namespace {

class Ranges : public request_fixture {
  protected:
    // Builds a request for the root with only the Range header set, parses it against a file of
    // size bytes (100 by default), and returns the list. An empty list means the whole file is to
    // be sent.
    byte_range_list parse(const std::string& header, int64_t size = 100) {
        auto r = get_request("");
        r->data->known_headers[http_header_range] = header;
        r->parse_range_header(size);
        return r->ranges;
    }
};

TEST_F(Ranges, Table) {
    // one is true when exactly one range must come out, with first and last both inclusive.
    // Otherwise the list must be empty.
    struct row {
        const char* header;
        int64_t size;
        bool one;
        int64_t first, last;
    };
    // Overlapping or touching ranges merge in either order (0-49 and 50-99 give 0-99). A suffix
    // "-n" takes the last n bytes, clipped to the file: -10 of 100 gives 90-99, and -500 gives
    // 0-99. Two separate ranges, an end past the file, or a start after its end leave the list
    // empty.
    const row rows[] = {
        {"bytes=0-", 100, true, 0, 99},
        {"bytes=-10", 100, true, 90, 99},
        {"bytes=-500", 100, true, 0, 99},
        {"bytes=0-49,50-99", 100, true, 0, 99},
        {"bytes=50-99,0-49", 100, true, 0, 99},
        {"bytes=0-9,20-29", 100, false, 0, 0},
        {"bytes=0-200", 100, false, 0, 0},
        {"bytes=5-4", 100, false, 0, 0},
        {"bytes=0-0", 1, false, 0, 0}, // a file below 2 bytes is never split
        {"items=0-9", 100, false, 0, 0},
        {"bytes=10-20, 0-99", 100, true, 0, 99},
        {"bytes= 3 - 7 ", 100, true, 3, 7},
        {"bytes=0-9,200-300", 100, true, 0, 9}, // parsing stops at the bad token
        // Positions that are no numbers leave the whole file to be sent.
        {"bytes=a-9", 100, false, 0, 0},
        {"bytes=0-x", 100, false, 0, 0},
        {"bytes=--5", 100, false, 0, 0},
        {"bytes=+1-5", 100, false, 0, 0},
        {"bytes=0-9,zz", 100, false, 0, 0},
        {"bytes=99999999999999999999-", 100, false, 0, 0},
        {"bytes=-", 100, false, 0, 0},
    };
    for (const row& r : rows) {
        const byte_range_list got = parse(r.header, r.size);
        if (r.one) {
            ASSERT_EQ(got.size(), 1u) << r.header;
            EXPECT_EQ(got[0].first, r.first) << r.header;
            EXPECT_EQ(got[0].second, r.last) << r.header;
        } else {
            EXPECT_TRUE(got.empty()) << r.header;
        }
    }
}

// Positions are plain decimal digits that fit in int64_t: 2^63-1 is read and one more fails. A
// sign, an exponent or empty text are refused.
TEST(RangePositions, Numbers) {
    int64_t v = -1;
    EXPECT_TRUE(parse_range_position("0", v));
    EXPECT_EQ(v, 0);
    EXPECT_TRUE(parse_range_position("9223372036854775807", v));
    EXPECT_FALSE(parse_range_position("9223372036854775808", v));
    EXPECT_FALSE(parse_range_position("", v));
    EXPECT_FALSE(parse_range_position("1e3", v));
    EXPECT_FALSE(parse_range_position("-1", v));
}

// Tags match whole: "a" does not match "ab", and a strong tag does not match the weak form of the
// same tag.
TEST(EntityTags, ListContains) {
    EXPECT_TRUE(etag_list_contains("\"a\"", "\"b\", \"a\""));
    EXPECT_TRUE(etag_list_contains("W/\"a\"", "W/\"a\""));
    EXPECT_FALSE(etag_list_contains("\"a\"", "W/\"a\""));
    EXPECT_FALSE(etag_list_contains("\"a\"", "\"ab\""));
}

class Conditions : public request_fixture {
  protected:
    // Every test here works on f.txt, which holds 100 bytes of 'a' and is written before each
    // test.
    void SetUp() override {
        request_fixture::SetUp();
        write_file(pub_path() / "f.txt", std::string(100, 'a'));
    }
    // A GET request on f.txt with its response file open.
    std::unique_ptr<http_get_request> on_file(const std::string& method = "GET") {
        // HEAD uses the head mode, and every other method the GET mode. The method text is set
        // separately so that PUT can be judged on a GET-mode request. The lookup must return 0, or
        // file() has nothing to give.
        auto r = get_request("f.txt", method == "HEAD" ? mode_head : mode_get);
        r->info->set("REQUEST_METHOD", method);
        EXPECT_EQ(r->lookup_request_file(), 0);
        return r;
    }
};

TEST_F(Conditions, EntityTagsAndDates) {
    auto probe = on_file();
    // The file's own tag and date are read from a probe request, so the rows can send back exactly
    // what the server would.
    const std::string etag = probe->file().etag();
    const std::string date = probe->file().modified_time_text();
    ASSERT_FALSE(etag.empty());
    win32::filetime ft = 0;
    ASSERT_TRUE(parse_http_date(date, ft));
    win32::systemtime st{};
    // earlier is an HTTP date before the file's modification time, so If-Modified-Since with it
    // finds the file modified and If-Unmodified-Since finds it changed.
    win32::filetime_to_systemtime(ft - 10000000, st);
    const std::string earlier = format_http_date(st);

    struct row {
        const char* method;
        http_header_id header;
        std::string value;
        int expected;
    };
    // A matching If-None-Match gives 304 to GET but 412 to PUT. A failed If-Match or
    // If-Unmodified-Since gives 412. An If-Modified-Since equal to the file's date gives 304, and
    // a date that cannot be parsed is ignored.
    const std::vector<row> rows = {
        {"GET", http_header_if_none_match, "*", 304},
        {"PUT", http_header_if_none_match, "*", 412},
        {"GET", http_header_if_none_match, etag, 304},
        {"GET", http_header_if_none_match, "\"other\"", 200},
        {"GET", http_header_if_match, "\"other\"", 412},
        {"GET", http_header_if_match, "*", 200},
        {"GET", http_header_if_match, "\"x\", " + etag, 200},
        {"GET", http_header_if_modified_since, date, 304},
        {"GET", http_header_if_modified_since, earlier, 200},
        {"GET", http_header_if_modified_since, "not a date", 200},
        {"GET", http_header_if_unmodified_since, earlier, 412},
        {"GET", http_header_if_unmodified_since, date, 200},
    };
    for (const row& r : rows) {
        auto req = on_file(r.method);
        req->data->known_headers[r.header] = r.value;
        EXPECT_EQ(req->check_preconditions(200, L"", false), r.expected)
            << r.method << " " << request_header_name(r.header) << ": " << r.value;
    }
    // A stale tag with an unchanged date: the tags decide, the full answer goes out.
    auto stale = on_file();
    stale->data->known_headers[http_header_if_none_match] = "\"stale\"";
    stale->data->known_headers[http_header_if_modified_since] = date;
    EXPECT_EQ(stale->check_preconditions(200, L"", false), 200);
    // If-Match on a target without an entity tag.
    auto none = on_file();
    // string_file carries no entity tag, so even If-Match "*" fails.
    none->set_file(std::make_unique<string_file>("x"));
    none->data->known_headers[http_header_if_match] = "*";
    EXPECT_EQ(none->check_preconditions(200, L"", false), 412);
    // A named path supplies the tag instead of the response file.
    auto by_path = get_request("");
    by_path->data->known_headers[http_header_if_none_match] = etag;
    // With a path and true, the tag is taken from that path (here f.txt), although the request
    // itself names the root.
    EXPECT_EQ(by_path->check_preconditions(200, pub() + L"f.txt", true), 304);
}

TEST_F(Conditions, IfHeader) {
    // Resource tags are looked up through this source: first one that knows
    // no resource, then one that knows f.txt and g.txt.
    struct tag_source : server_config::config_source {
        request_fixture* fixture = nullptr; // null: no tag names a resource
        cl::sh_ptr<config_info> for_path(std::wstring_view, std::wstring_view) override {
            return nullptr;
        }
        // Only /f.txt and /g.txt are known, with the encoded /f%2Etxt treated as /f.txt. The
        // answer is the fixture's configuration for the name without its leading slash, and
        // for_path never finds anything.
        cl::sh_ptr<config_info> for_url(std::string_view path, std::wstring_view) override {
            if (!fixture) return nullptr;
            if (path == "/f%2Etxt") path = "/f.txt";
            if (path != "/f.txt" && path != "/g.txt") return nullptr;
            return fixture->config_for(std::string(path.substr(1)));
        }
    } source;
    // The source is installed process-wide and reset to null at the end of the test.
    server_config::set_config_source(&source);
    auto probe = on_file();
    const std::string etag = probe->file().etag();
    struct row {
        std::string header;
        bool allowed;
    };
    // Lists are alternatives: the header allows the write when any one of them holds, and Not
    // inverts a condition. "()" holds nothing, and unbalanced or trailing text makes the whole
    // header false. With no fixture set, every resource tag fails because nothing resolves it.
    const std::vector<row> rows = {
        {"([" + etag + "])", true},
        {"([\"other\"])", false},
        {"(Not [\"other\"])", true},
        {"([\"other\"]) ([" + etag + "])", true},
        {"(<opaquelocktoken:1>)", false}, // no lock is held
        {"(Not <opaquelocktoken:1>)", true},
        {"()", false},
        {"([" + etag + "]", false},
        {"([" + etag + "]) %", false},
        {"<http://host/f.txt> ([" + etag + "])", false},
        {"(<a:b>) <"
         "/f.txt"
         "> ([" +
             etag + "])",
         false}, // a tag between lists
    };
    for (const row& r : rows) {
        auto req = on_file("PUT");
        req->data->unknown_headers["If"] = r.header;
        EXPECT_EQ(req->if_header_allows_write(), r.allowed) << r.header;
    }
    // A resource tag, a path or an absolute URL as WebDAV clients send it, is
    // looked up like a request path (percent-encoded) and used for the lists
    // after it.
    source.fixture = this;
    // A tag resolving to f.txt uses f.txt's tag, ignoring host, port, query and percent-encoding.
    // g.txt does not carry f.txt's tag, other.txt is unknown, and a resource tag with no list
    // after it allows nothing.
    const std::vector<row> tagged_rows = {
        {"</f.txt> ([" + etag + "])", true},
        {"<http://host/f.txt> ([" + etag + "])", true},
        {"<https://host:8443/f%2Etxt?q> ([" + etag + "])", true},
        {"<http://host/g.txt> ([" + etag + "])", false},
        {"<http://host/other.txt> ([" + etag + "])", false},
        {"<http://host/g.txt> ([\"x\"]) <http://host/f.txt> ([" + etag + "])", true},
        {"<http://host/f.txt>", false},
    };
    for (const row& r : tagged_rows) {
        auto req = on_file("PUT");
        req->data->unknown_headers["If"] = r.header;
        EXPECT_EQ(req->if_header_allows_write(), r.allowed) << r.header;
    }
    server_config::set_config_source(nullptr);

    // Neither token names a held lock, so the write is refused. Both tokens are still recorded, in
    // the order they were sent.
    auto lock = on_file("PUT");
    lock->data->unknown_headers["If"] = "(<opaquelocktoken:1>) (<opaquelocktoken:2>)";
    EXPECT_FALSE(lock->if_header_allows_write());
    EXPECT_EQ(lock->submitted_lock_tokens,
              (std::vector<std::string>{"opaquelocktoken:1", "opaquelocktoken:2"}));
}

// A lock table holding one lock: only the token opaquelocktoken:me is current, and only for path.
struct one_lock : lock_token_table {
    std::wstring path;
    bool is_current_lock_token(const std::wstring& resource, const std::string& token) override {
        return resource == path && token == "opaquelocktoken:me";
    }
};

TEST_F(Conditions, IfHeaderWithTheResourceLock) {
    one_lock locks;
    locks.path = pub() + L"f.txt";
    // The table is installed process-wide for this test and removed at its end.
    set_lock_token_table(&locks);
    auto r = on_file("PUT");
    r->data->unknown_headers["If"] = "(<opaquelocktoken:me>)";
    EXPECT_TRUE(r->if_header_allows_write());
    auto n = on_file("PUT");
    n->data->unknown_headers["If"] = "(Not <opaquelocktoken:me>)";
    EXPECT_FALSE(n->if_header_allows_write());
    auto other = on_file("PUT");
    other->data->unknown_headers["If"] = "(<opaquelocktoken:you>)";
    // An unknown token makes the If header fail inside the precondition check, which gives 412.
    EXPECT_EQ(other->check_preconditions(200, L"", false), 412);
    set_lock_token_table(nullptr);
}

class StaticGet : public Conditions {};

TEST_F(StaticGet, WholeFileAndHead) {
    auto r = on_file();
    r->config()->file_etag = true;
    r = get_request("f.txt");
    r->config()->file_etag = true;
    // The whole 100 bytes go out, with the length, date and tag headers.
    EXPECT_EQ(r->handle(), 0);
    EXPECT_EQ(transport.heads[0].status, 200);
    EXPECT_EQ(transport.header("Content-Length"), "100");
    EXPECT_FALSE(transport.header("Last-Modified").empty());
    EXPECT_FALSE(transport.header("Etag").empty());
    EXPECT_EQ(transport.body(), std::string(100, 'a'));
    // The texts the server makes itself skip the sender's look for control
    // characters; the type, taken from the configuration's table, does not.
    const struct {
        http_header_id id;
        bool checked;
    } slots[] = {{http_header_content_length, true},
                 {http_header_last_modified, true},
                 {http_header_etag, true},
                 {http_header_content_type, false}};
    // checked_slots holds one bit per header id, set when the transport checked that header's
    // value for control characters.
    for (const auto& s : slots)
        EXPECT_EQ((transport.heads[0].checked_slots >> s.id & 1u) != 0, s.checked)
            << response_header_name(s.id);

    // The GET's head is kept before the transport is reset, so that the HEAD response's tag can be
    // compared with it. HEAD must send the same length and tag and no body.
    const auto get_head = transport.heads[0];
    transport = recording_transport();
    auto h = get_request("f.txt", mode_head);
    h->config()->file_etag = true;
    EXPECT_EQ(h->handle(), 0);
    EXPECT_EQ(transport.header("Content-Length"), "100");
    EXPECT_EQ(transport.header("Etag"), get_head.known_headers[http_header_etag]);
    EXPECT_TRUE(transport.body().empty());
}

TEST_F(StaticGet, RangesAndIfRange) {
    auto r = get_request("f.txt");
    r->data->known_headers[http_header_range] = "bytes=10-19";
    EXPECT_EQ(r->handle(), 0);
    EXPECT_EQ(transport.heads[0].status, 206);
    // 10-19 covers ten bytes, both ends inclusive.
    EXPECT_EQ(transport.header("Content-Range"), "bytes 10-19/100");
    EXPECT_EQ(transport.header("Content-Length"), "10");
    EXPECT_EQ(transport.body(), std::string(10, 'a'));

    transport = recording_transport();
    auto bad = get_request("f.txt");
    // An unreadable range is ignored, and the whole file goes out with 200.
    bad->data->known_headers[http_header_range] = "bytes=ten-twenty";
    EXPECT_EQ(bad->handle(), 0);
    EXPECT_EQ(transport.heads[0].status, 200);
    EXPECT_EQ(transport.body().size(), 100u);

    transport = recording_transport();
    auto stale = get_request("f.txt");
    stale->data->known_headers[http_header_range] = "bytes=10-19";
    // If-Range with a tag that is not the file's drops the range, so the full 200 answer is sent.
    stale->data->known_headers[http_header_if_range] = "\"stale\"";
    EXPECT_EQ(stale->handle(), 0);
    EXPECT_EQ(transport.heads[0].status, 200);

    transport = recording_transport();
    auto fresh = get_request("f.txt");
    ASSERT_EQ(fresh->lookup_request_file(), 0);
    const std::string date = fresh->file().modified_time_text();
    // A new request is made after the date is read, so the handled one has not yet looked up its
    // file.
    fresh = get_request("f.txt");
    fresh->data->known_headers[http_header_range] = "bytes=10-19";
    fresh->data->known_headers[http_header_if_range] = date;
    EXPECT_EQ(fresh->handle(), 0);
    EXPECT_EQ(transport.heads[0].status, 206);
    // The 206 for a date-matched If-Range carries no Last-Modified header.
    EXPECT_EQ(transport.header("Last-Modified"), "");
}

TEST_F(StaticGet, NotModifiedAndPreconditionFailed) {
    auto probe = on_file();
    const std::string etag = probe->file().etag();
    const std::string date = probe->file().modified_time_text();
    // A 304 carries the file's date, taken before the file is dropped: read
    // from the file at a configuration's first request, else its snapshot.
    const auto kept = config_for("f.txt");
    // The first pass lets get_request make a fresh configuration, and the next two reuse kept.
    // Every pass must give 304 with the probe's date and no body.
    for (const bool snapshot : {false, true, true}) {
        transport = recording_transport();
        auto r = get_request("f.txt");
        if (snapshot) r->info->config = kept;
        r->data->known_headers[http_header_if_none_match] = etag;
        EXPECT_EQ(r->handle(), 0);
        ASSERT_EQ(transport.heads.size(), 1u);
        EXPECT_EQ(transport.heads[0].status, 304);
        EXPECT_EQ(transport.header("Last-Modified"), date);
        EXPECT_TRUE(transport.body().empty());
    }

    auto p = get_request("f.txt");
    p->data->known_headers[http_header_if_match] = "\"other\"";
    // handle returns 412 for a failing If-Match.
    EXPECT_EQ(p->handle(), 412);
}

// Small files are served from the snapshots their configurations keep:
// each version its own bytes, also with more versions at once than a
// thread keeps counts for, so that two of them meet in one.
TEST_F(StaticGet, SmallFilesFromTheirConfigurationsSnapshots) {
    std::vector<cl::sh_ptr<config_info>> configs;
    // The first pass writes 40 versions of f.txt and keeps a configuration after each write. The
    // second pass serves through those configurations again while the file holds only the last
    // version, so each answer must come from that configuration's own snapshot.
    for (int pass = 0; pass < 2; ++pass) {
        for (std::size_t i = 0; i < 40; ++i) {
            const std::string text = "version " + std::to_string(i);
            if (pass == 0) {
                write_file(pub_path() / "f.txt", text);
                configs.push_back(config_for("f.txt"));
            }
            transport = recording_transport();
            auto r = get_request("f.txt");
            r->info->config = configs[i];
            EXPECT_EQ(r->handle(), 0);
            EXPECT_EQ(transport.body(), text) << "pass " << pass;
        }
    }
}

// A configuration learns its file's handler once: another configuration of
// the same file that gives it a script handler never serves it as a plain
// file, and the first goes on serving it as one.
TEST_F(StaticGet, EachConfigurationKeepsItsOwnHandler) {
    const auto plain = config_for("f.txt");
    // Two configurations of the same file; the second maps the txt extension to the script
    // handler.
    const auto script = config_for("f.txt");
    script->handlers[L"txt"] = handler_record{handler_java_script, {}, L"java-script"};
    const struct {
        const cl::sh_ptr<config_info>& config;
        int status; // no script host stands here: a script is refused
    } rows[] = {{plain, 0}, {script, 501}, {plain, 0}, {script, 501}};
    for (const auto& row : rows) {
        transport = recording_transport();
        auto r = get_request("f.txt");
        r->info->config = row.config;
        EXPECT_EQ(r->handle(), row.status);
        // A refused script sends no body.
        EXPECT_EQ(transport.body(), row.status == 0 ? std::string(100, 'a') : "");
    }
}

TEST_F(StaticGet, MissingFilesOptionsAndDefaultDocuments) {
    auto missing = get_request("nothing.txt");
    EXPECT_EQ(missing->handle(), 404);

    // OPTIONS answers 200 with an empty body even for a missing file.
    auto options = get_request("nothing.txt", mode_options);
    EXPECT_EQ(options->handle(), 0);
    EXPECT_EQ(transport.heads[0].status, 200);
    // The methods of the table (the program adds the DAV ones at start-up).
    EXPECT_EQ(transport.header("Allow"), allow_list());
    EXPECT_EQ(transport.header("DAV"), "1, 2, 3, calendar-access, addressbook");
    EXPECT_EQ(transport.header("MS-Author-Via"), "DAV");
    EXPECT_EQ(transport.header("Content-Length"), "0");
    EXPECT_TRUE(transport.body().empty());

    transport = recording_transport();
    auto dir = get_request("");
    // The index names are tried in order: index.html does not exist, so f.txt is served.
    dir->config()->directory_index = {L"index.html", L"f.txt"};
    EXPECT_EQ(dir->handle(), 0);
    EXPECT_EQ(transport.body(), std::string(100, 'a'));

    auto none = get_request("");
    none->config()->directory_index = {L"index.html"};
    // With no listed index file present, the directory gives 404.
    EXPECT_EQ(none->handle(), 404);
}

TEST_F(StaticGet, TinyFilesAreNeverSplit) {
    write_file(pub_path() / "one.txt", "x");
    auto r = get_request("one.txt");
    // A one-byte file answers a range request with the whole file and 200.
    r->data->known_headers[http_header_range] = "bytes=0-0";
    EXPECT_EQ(r->handle(), 0);
    EXPECT_EQ(transport.heads[0].status, 200);
}

class ErrorPages : public request_fixture {
  protected:
    // Makes an error request for status with fresh response headers, attached to the root's
    // configuration with the given method.
    std::unique_ptr<http_error_request> error(int status, const std::string& method = "GET") {
        auto r = std::make_unique<http_error_request>(cl::make_sh<response_headers>(), status);
        attach(*r, config_for(""), method);
        return r;
    }
};

TEST_F(ErrorPages, BuiltInTexts) {
    // Each built-in page is the status followed by its text (for 404, "404 " and
    // status_text(404)), typed as own_text_type.
    for (int s : {400, 403, 404, 405, 500, 501}) {
        transport = recording_transport();
        auto r = error(s);
        EXPECT_EQ(r->handle(), 0);
        EXPECT_EQ(transport.heads[0].status, s);
        EXPECT_EQ(transport.body(), cl::format_str("%? %?", s, status_text(s)));
        EXPECT_EQ(transport.header("Content-Type"), own_text_type);
    }
    transport = recording_transport();
    // A 304 and an error answer to HEAD send only the head.
    auto nm = error(304);
    nm->handle();
    EXPECT_EQ(transport.heads[0].status, 304);
    EXPECT_TRUE(transport.body().empty());

    transport = recording_transport();
    auto head = error(404, "HEAD");
    head->handle();
    EXPECT_EQ(transport.heads[0].status, 404);
    EXPECT_TRUE(transport.body().empty());
}

TEST_F(ErrorPages, RedirectDocument) {
    auto r = error(404);
    // A document that is a URL, with its scheme in any letter case, turns the error into a 302.
    // The request's query is appended after "?", and the body names the target.
    r->config()->error_documents[404] = L"HTTPS://example.org/missing";
    r->data->query = "a=1";
    r->handle();
    EXPECT_EQ(transport.heads[0].status, 302);
    EXPECT_EQ(transport.header("Location"), "HTTPS://example.org/missing?a=1");
    EXPECT_EQ(transport.body(), "Redirected to HTTPS://example.org/missing?a=1");
}

TEST_F(ErrorPages, LocalDocumentKeepsTheStatusAndIgnoresConditions) {
    // The page goes out only as a GET of it by this client would.
    write_file(data_path() / ".htaccess", "Require all granted\n");
    write_file(pub_path() / "err" / "404.html", "<p>gone</p>");
    auto r = error(404);
    r->config()->error_documents[404] = pub() + L"err/404.html";
    // The Range and If-None-Match headers must be ignored: the whole page goes out with the
    // original 404, and REDIRECT_STATUS carries that status to the page.
    r->data->known_headers[http_header_range] = "bytes=0-3";
    r->data->known_headers[http_header_if_none_match] = "*";
    r->handle();
    EXPECT_EQ(transport.heads[0].status, 404);
    EXPECT_EQ(transport.body(), "<p>gone</p>");
    EXPECT_EQ(r->info->get("REDIRECT_STATUS"), "404");
}

} // namespace
