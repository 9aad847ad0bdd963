// The DAV rows of the method table and their handlers, each request made by
// its row and run on a temporary tree whose configuration comes from a
// source that grants every request.
#include "dav/dav_requests.h"
#include "server/config/config_cache.h"
#include "server/method_table.h"

#include "../server/request_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// What a row says of its method: a method that makes, replaces or removes
// its target keeps no configuration entry, in whatever case it is spelled.
TEST(dav_rows, facts_of_each_method) {
    // Registers the DAV rows so find_method can return them.
    add_dav_methods();
    const struct {
        const char* name;
        bool known, changes_target;
    } cases[] = {
        {"PUT", true, true},        {"MKCOL", true, true},        {"DELETE", true, true},
        {"MOVE", true, true},       {"COPY", true, false},        {"PROPFIND", true, false},
        {"PROPPATCH", true, false}, {"REPORT", true, false},      {"LOCK", true, false},
        {"UNLOCK", true, false},    {"GET", true, false},         {"put", false, true},
        {"Move", false, true},      {"MKCALENDAR", false, false},
    };
    for (const auto& c : cases) {
        const method_row* row = find_method(c.name);
        EXPECT_EQ(row != nullptr, c.known) << c.name;
        // Every DAV row may block and does not read; GET keeps its own settings and is left out of
        // that check.
        if (row && row->name != "GET") {
            EXPECT_TRUE(row->may_block) << c.name;
            EXPECT_FALSE(row->reads) << c.name;
        }
        const std::string n = c.name;
        // The name is widened byte by byte, which is enough for these ASCII names. "put" and
        // "Move" show that find_method matches case exactly, while method_changes_target does not.
        EXPECT_EQ(method_changes_target(std::wstring(n.begin(), n.end())), c.changes_target)
            << c.name;
    }
}

// The fixture is its own configuration source, so every path the handlers look up gets a
// configuration that grants the request without authentication.
class dav_handlers : public request_test::request_fixture, public server_config::config_source {
  protected:
    void SetUp() override {
        request_fixture::SetUp();
        add_dav_methods();
        server_config::set_config_source(this);
    }

    cl::sh_ptr<config_info> granted(std::wstring_view path) {
        std::string rel = cl::utf16_to_utf8(std::wstring(path));
        // Leading slashes are stripped because config_for takes paths relative to the public root.
        while (!rel.empty() && rel.front() == '/')
            rel.erase(0, 1);
        cl::sh_ptr<config_info> c = config_for(rel);
        c->auth_type = auth_none;
        c->require_kind = require_all_granted;
        return c;
    }
    cl::sh_ptr<config_info> for_path(std::wstring_view path, std::wstring_view) override {
        const std::wstring root = pub();
        // Paths under the public root lose that root first, so both absolute and relative paths
        // reach granted as relative paths.
        return granted(path.starts_with(root) ? path.substr(root.size()) : path);
    }
    cl::sh_ptr<config_info> for_url(std::string_view url, std::wstring_view) override {
        return granted(cl::utf8_to_utf16(std::string(url)));
    }

    // The status the client sees: the one the handler sent, or the one it
    // left to be sent.
    int run(const std::string& method, const std::string& rel,
            const std::vector<std::pair<std::string, std::string>>& headers) {
        // A fresh transport keeps headers from an earlier case out of this one's status.
        transport = request_test::recording_transport();
        std::unique_ptr<http_request> r =
            find_method(method)->make(cl::make_sh<response_headers>());
        attach(*r, granted(cl::utf8_to_utf16(rel)), method);
        r->data->path = cl::utf8_to_utf16("/" + rel);
        for (const auto& [name, value] : headers)
            r->data->unknown_headers[name] = value;
        const int status = r->handle().status();
        // A non-zero status was left to be sent; zero means the handler sent its own head, and -1
        // means nothing was sent at all.
        if (status != 0) return status;
        return transport.heads.empty() ? -1 : transport.heads.back().status;
    }
};

TEST_F(dav_handlers, each_row_runs_its_handler) {
    const struct {
        const char* what;
        const char* method;
        const char* target;
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
        // An empty string skips the existence check.
        const char* there;   // a path that must exist after, or ""
        const char* missing; // a path that must not, or ""
    } cases[] = {
        {"MKCOL makes a folder", "MKCOL", "new", {}, 201, "new", ""},
        {"MKCOL of a name there", "MKCOL", "f.txt", {}, 405, "f.txt", ""},
        {"MKCOL below nothing", "MKCOL", "none/new", {}, 409, "", "none"},
        {"DELETE removes a file", "DELETE", "f.txt", {}, 200, "", "f.txt"},
        {"DELETE of nothing", "DELETE", "gone.txt", {}, 404, "", ""},
        {"PUT onto a folder", "PUT", "d", {}, 403, "d", ""},
        {"COPY keeps its source", "COPY", "f.txt", {{"Destination", "/c.txt"}}, 201, "f.txt", ""},
        {"COPY onto a name there",
         "COPY",
         "f.txt",
         {{"Destination", "/d/g.txt"}, {"Overwrite", "F"}},
         412,
         "d/g.txt",
         ""},
        {"MOVE takes its source",
         "MOVE",
         "f.txt",
         {{"Destination", "/m.txt"}},
         201,
         "m.txt",
         "f.txt"},
        {"MOVE without a destination", "MOVE", "f.txt", {}, 400, "f.txt", ""},
        {"PROPFIND of a file", "PROPFIND", "f.txt", {{"Depth", "0"}}, 207, "", ""},
        {"PROPFIND of nothing", "PROPFIND", "gone.txt", {{"Depth", "0"}}, 404, "", ""},
        {"PROPPATCH without a body", "PROPPATCH", "f.txt", {}, 400, "", ""},
        {"REPORT of a plain folder", "REPORT", "d", {}, 400, "", ""},
        {"LOCK of the whole tree", "LOCK", "", {}, 403, "", ""},
        {"UNLOCK without a token", "UNLOCK", "f.txt", {}, 400, "", ""},
    };
    for (const auto& c : cases) {
        // The root itself stays: the server holds it open.
        for (const auto& entry : fs::directory_iterator(pub_path()))
            fs::remove_all(entry.path());
        write_file(pub_path() / "f.txt", "text");
        write_file(pub_path() / "d" / "g.txt", "other");
        EXPECT_EQ(run(c.method, c.target, c.headers), c.status) << c.what;
        // The check runs only when there is a path, which *c.there being non-zero shows.
        EXPECT_TRUE(!*c.there || fs::exists(pub_path() / c.there)) << c.what;
        EXPECT_TRUE(!*c.missing || !fs::exists(pub_path() / c.missing)) << c.what;
    }
}

} // namespace
