/*
 * Tests the scripting helpers: building an interpreter command from a "#!" line or a configured
 * interpreter line, the environment block, and the CGI path variables over a run of requests on
 * one thread. It also covers CGI status headers, SSI attribute lookup, URL decoding and include
 * targets, running a child under another account behind a password check, and spawn failures.
 * `public_dir` and the CGI server values are process-wide, so the path-variable test saves them,
 * changes them row by row and restores them.
 */
#include "core/text.h"
#include "scripting/cgi_command.h"
#include "scripting/cgi_file.h"
#include "scripting/run_as.h"
#include "scripting/ssi_file.h"
#include "server/config_info.h"
#include "server/req_info.h"
#include "server/server_dirs.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <string>
#include <vector>

using namespace scripting;

namespace {

// `interpreter` marks `line` as a configured interpreter line without "#!"; `argv` is the expected
// split of `text`.
struct command_case {
    const wchar_t* line;
    const wchar_t* script;
    bool interpreter;
    const wchar_t* text; // empty: no command
    std::vector<std::wstring> argv;
};

// The program is always quoted in `text`, while the script is quoted only when it holds a blank
// ("/p/a b.cgi"); an empty "#!", a line without "#!" and a blank interpreter line all fail to
// build.
const command_case command_cases[] = {
    {L"#!/bin/sh", L"/p/a.cgi", false, L"\"/bin/sh\" /p/a.cgi", {L"/bin/sh", L"/p/a.cgi"}},
    {L"#! /bin/sh -e -x",
     L"/p/a.cgi",
     false,
     L"\"/bin/sh\" -e -x /p/a.cgi",
     {L"/bin/sh", L"-e", L"-x", L"/p/a.cgi"}},
    // A program path with a blank and no such file: program and argument.
    {L"#!/usr/bin/env python3",
     L"/p/a.py",
     false,
     L"\"/usr/bin/env\" python3 /p/a.py",
     {L"/usr/bin/env", L"python3", L"/p/a.py"}},
    // Quoted: used as it stands.
    {L"#!\"/opt/my tools/run\" -q",
     L"/p/a b.cgi",
     false,
     L"\"/opt/my tools/run\" -q \"/p/a b.cgi\"",
     {L"/opt/my tools/run", L"-q", L"/p/a b.cgi"}},
    {L"#!", L"/p/a.cgi", false, L"", {}},
    {L"no bang here", L"/p/a.cgi", false, L"", {}},
    {L"/usr/bin/php-cgi -c /etc/php.ini",
     L"/p/x.php",
     true,
     L"\"/usr/bin/php-cgi\" -c /etc/php.ini /p/x.php",
     {L"/usr/bin/php-cgi", L"-c", L"/etc/php.ini", L"/p/x.php"}},
    {L"   ", L"/p/x.php", true, L"", {}},
};

TEST(cgi_command, interpreter_commands) {
    for (const command_case& c : command_cases) {
        interpreter_command cmd;
        const bool built = build_interpreter_command(c.line, c.script, c.interpreter, cmd);
        // Building must succeed exactly for rows whose expected text is non-empty.
        EXPECT_EQ(built, c.text[0] != 0) << c.line;
        if (!built) continue;
        EXPECT_EQ(cmd.text, c.text) << c.line;
        EXPECT_EQ(cmd.argv, c.argv) << c.line;
    }
}

// Names match case-insensitively: "path" replaces "PATH" in its first slot and takes the new
// spelling. "=" is dropped from the name and NUL from the value ("A=B" becomes "AB", "x\0y"
// becomes "xy"), and an empty name is ignored, which leaves two entries.
TEST(cgi_command, environment_block_replaces_in_place) {
    environment_block b;
    b.set("PATH", "/bin");
    b.set("A=B", std::string("x\0y", 3));
    b.set("path", "/usr/bin");
    b.set("", "ignored");
    ASSERT_EQ(b.entries().size(), 2u);
    EXPECT_EQ(b.entries()[0], "path=/usr/bin");
    EXPECT_EQ(b.entries()[1], "AB=xy");
}

TEST(cgi_command, path_variables_follow_each_page_and_root) {
    // One thread answers page after page: each row's variables are its own,
    // whatever the rows before it asked for.
    const struct {
        const wchar_t* root;
        const wchar_t* script;
        const char* asked; // _TSKQVL_PATH; empty: not set
        const char* query;
        const char* script_name;
        const char* request_uri;
        // Null leaves the request without a configuration.
        const wchar_t* configured = nullptr; // the path the request's configuration names
        // DOCUMENT_ROOT set on the request before (null: the server-wide
        // "/srv/docs" stands) and as the page reads it.
        const char* root_set = nullptr;
        // Rows without `root_set` read the server-wide value set below.
        const char* root_read = "/srv/docs";
    } cases[] = {
        {L"/srv/a/", L"/srv/a/x/page.jss", "", "", "/x/page.jss", "/x/page.jss"},
        {L"/srv/a/", L"/srv/a/y z.jss", "", "", "/y z.jss", "/y%20z.jss"},
        {L"/srv/a/", L"/srv/a/y z.jss", "", "k=1", "/y z.jss", "/y%20z.jss?k=1"},
        // The same page under another document root.
        {L"/srv/", L"/srv/a/y z.jss", "", "", "/a/y z.jss", "/a/y%20z.jss"},
        {L"/srv/", L"/srv/a/y z.jss", "/b c/p.jss", "", "/a/y z.jss", "/b%20c/p.jss"},
        {L"/srv/a/", L"/srv/a/x/page.jss", "", "q", "/x/page.jss", "/x/page.jss?q"},
        {L"/srv/a/", L"/srv/a/x/page.jss2", "", "", "/x/page.jss2", "/x/page.jss2"},
        // The page its configuration names, and one it does not (a folder's
        // default document).
        {L"/srv/a/", L"/srv/a/x/\u00e9.jss", "", "", "/x/\xc3\xa9.jss", "/x/%C3%A9.jss",
         L"/srv/a/x/\u00e9.jss"},
        {L"/srv/a/", L"/srv/a/x/index.jss", "", "", "/x/index.jss", "/x/index.jss", L"/srv/a/x/"},
        // Addresses asked for one after the other on the same thread.
        {L"/srv/a/", L"/srv/a/x/page.jss", "/b c/p.jss", "", "/x/page.jss", "/b%20c/p.jss"},
        {L"/srv/a/", L"/srv/a/x/page.jss", "/b c/q.jss", "k", "/x/page.jss", "/b%20c/q.jss?k"},
        {L"/srv/a/", L"/srv/a/x/page.jss", "/b c/p.jss", "", "/x/page.jss", "/b%20c/p.jss"},
        {L"/srv/a/", L"/srv/a/x/page.jss", "/b c/p.jss#", "", "/x/page.jss", "/b%20c/p.jss%23"},
        {L"/srv/a/", L"/srv/a/x/page.jss", "", "", "/x/page.jss", "/x/page.jss"},
        // The document root is written with "/" only.
        {L"/srv/a/", L"/srv/a/x/page.jss", "", "", "/x/page.jss", "/x/page.jss", nullptr,
         "C:\\docs\\a", "C:/docs/a"},
        {L"/srv/a/", L"/srv/a/x/page.jss", "", "", "/x/page.jss", "/x/page.jss", nullptr, "/d/a",
         "/d/a"},
        {L"/srv/a/", L"/srv/a/x/page.jss", "", "", "/x/page.jss", "/x/page.jss", nullptr, "", ""},
    };
    // Both values are saved before the loop and restored after it, so other tests see the process
    // state unchanged.
    const std::wstring saved_root = public_dir();
    const cgi_server_values saved_values = cgi_values();
    cgi_server_values values = saved_values;
    // Gives rows that set no DOCUMENT_ROOT on the request a known value to read back.
    values.document_root = "/srv/docs";
    set_cgi_values(values);
    for (const auto& c : cases) {
        // Set only when it changes: setting it again tells readers it did.
        if (public_dir() != c.root) set_public_dir(c.root);
        auto info = cl::make_sh<req_info>();
        // The configuration carries its path in both UTF-16 and UTF-8 forms.
        if (c.configured) {
            auto cfg = cl::make_sh<config_info>();
            cfg->local_path = c.configured;
            cfg->local_path_utf8 = cl::utf16_to_utf8(c.configured);
            info->config = cfg;
        }
        // When the address is asked for, REQUEST_URI comes from it percent-encoded (blank as %20,
        // "#" as %23) plus "?query". SCRIPT_NAME still follows the script's place under the root:
        // root "/srv/" and script "/srv/a/y z.jss" give "/a/y z.jss".
        if (*c.asked) info->set("_TSKQVL_PATH", c.asked);
        info->set(req_info::slot::query_string, c.query);
        // Backslashes in the request's root read back as "/": "C:\docs\a" becomes "C:/docs/a". An
        // empty root stays empty yet is still present.
        if (c.root_set) info->set(req_info::slot::document_root, c.root_set);
        complete_cgi_variables(*info, c.script);
        const std::string script = cl::utf16_to_utf8(c.script);
        EXPECT_EQ(info->get("SCRIPT_NAME"), c.script_name) << script;
        EXPECT_EQ(info->get("REQUEST_URI"), c.request_uri) << script;
        // Both file variables carry the script's full UTF-8 path whatever the root or asked
        // address.
        EXPECT_EQ(info->get("PATH_TRANSLATED"), script) << script;
        EXPECT_EQ(info->get("SCRIPT_FILENAME"), script) << script;
        EXPECT_EQ(info->get("DOCUMENT_ROOT"), c.root_read) << script;
        EXPECT_TRUE(info->has("DOCUMENT_ROOT")) << script;
    }
    set_cgi_values(saved_values);
    set_public_dir(saved_root);
}

// An "HTTP/1.1 404 ..." line yields its code and reason as Status, while a bare "HTTP/1.1" yields
// none. A Location without a Status gives "302 Found", and Content-Length and Transfer-Encoding
// are never passed on.
TEST(cgi_file, status_lines_and_headers) {
    struct status_case {
        std::vector<cl::rfc822_header> lines;
        const char* status;
        const char* location;
    };
    const status_case cases[] = {
        {{{"HTTP/1.1 404 Not Found", ""}, {"Content-Type", "text/plain"}}, "404 Not Found", ""},
        {{{"HTTP/1.1", ""}}, "", ""},
        {{{"Status", "201 Created"}, {"Location", "/x"}}, "201 Created", "/x"},
        {{{"Location", "http://h/x"}}, "302 Found", "http://h/x"},
        {{{"Content-Length", "5"}, {"Transfer-Encoding", "chunked"}}, "", ""},
    };
    for (const status_case& c : cases) {
        response_headers h;
        cgi_file::parse_cgi_status(c.lines, h);
        EXPECT_EQ(h.get("Status"), c.status);
        EXPECT_EQ(h.get("Location"), c.location);
        EXPECT_EQ(h.get("Content-Length"), "");
        EXPECT_EQ(h.get("Transfer-Encoding"), "");
    }
}

TEST(ssi, attributes_and_decoding) {
    // An attribute name is a whole word: it starts the text or follows
    // white space, and "=" follows it.
    const struct {
        const char* attributes;
        const char* value;
    } attribute_rows[] = {
        {" var=\"QUERY_STRING\" ", "QUERY_STRING"},
        {" var = plain next", "plain"},
        {" file=\"var=x\" var=y", "y"},
        {" var", ""},
        {" other=1", ""},
        {"var=first", "first"},
        {" myvar=x", ""},
        {" myvar=x var=y", "y"},
        {" my_var=\"x\"\tvar=\"y\"", "y"},
        {" varx=1 var=2", "2"},
        {" var_x=1", ""},
    };
    // A value may be quoted, or bare up to white space, and may have blanks around "="; a name
    // that is only part of a word ("myvar", "varx", "var_x") does not match.
    for (const auto& row : attribute_rows)
        EXPECT_EQ(ssi_get_attribute(row.attributes, "var"), row.value) << row.attributes;

    // "+" turns into a blank only when the second argument is true; otherwise it, an incomplete
    // escape, a raw blank or ":" makes the whole result empty.
    EXPECT_EQ(ssi_url_decode("/a%20b.txt", false), "/a b.txt");
    EXPECT_EQ(ssi_url_decode("/a+b", true), "/a b");
    EXPECT_EQ(ssi_url_decode("/a+b", false), "");
    EXPECT_EQ(ssi_url_decode("/a%2", false), "");
    EXPECT_EQ(ssi_url_decode("/a b", false), "");
    EXPECT_EQ(ssi_url_decode("/a:b", false), "");

    std::wstring file;
    std::string query;
    // The target splits at "?": the file part becomes wide text, and the query is decoded with "+"
    // as a blank and "%21" as "!".
    ssi_split_include_target("/cgi/q.cgi?x=1&y=a+b%21", file, query);
    EXPECT_EQ(file, L"/cgi/q.cgi");
    EXPECT_EQ(query, "x=1&y=a b!");
    // A ":" reached by decoding is refused as a literal one is, leaving the file empty.
    ssi_split_include_target("/a%3Ab.txt", file, query);
    EXPECT_EQ(file, L"");
}

// Accepts exactly one password for every user.
struct fixed_password final : cl::password_check {
    // Any user passes with "right"; every other password returns 1326.
    uint32_t check(const std::string&, const std::string& password, uint32_t) override {
        return password == "right" ? 0u : 1326u;
    }
};

// A child that writes its user id into the pipe.
spawn_spec id_child(int in, int out) {
    // The child gets only a PATH in its environment and uses the given descriptors as stdin and
    // stdout.
    spawn_spec spec;
    spec.program = "/bin/sh";
    spec.argv = {"/bin/sh", "-c", "id -u"};
    spec.env = {"PATH=/usr/bin:/bin"};
    spec.stdin_fd = in;
    spec.stdout_fd = out;
    return spec;
}

// The parent closes its copies of the child's pipe ends before reading, so the read loop ends once
// no child holds the write end. When `run` fails, no child ever holds it, and the text comes back
// empty at once.
std::string run_and_read(run_as_user& runner, const wchar_t* password, bool& ok) {
    int in[2], out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    in[0] = move_above_standard(in[0]);
    out[1] = move_above_standard(out[1]);
    spawn_spec spec = id_child(in[0], out[1]);
    std::shared_ptr<child_process> child;
    ok = runner.run(L"nobody", password, spec, child);
    close(in[0]);
    close(in[1]);
    close(out[1]);
    std::string text;
    char buf[256];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0)
        text.append(buf, static_cast<std::size_t>(n));
    close(out[0]);
    if (child) {
        // Waits with a limit of 10000 for the child to end, then expects exit code 0.
        EXPECT_TRUE(child->wait_exit(10000));
        EXPECT_EQ(child->exit_code(), 0);
    }
    return text;
}

TEST(run_as, account_with_its_password) {
    fixed_password check;
    run_as_user runner(&check);
    bool ok = false;
    // A wrong password must refuse the run before anything is spawned.
    const std::string wrong = run_and_read(runner, L"wrong", ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(wrong, "");
    const std::string right = run_and_read(runner, L"right", ok);
    // Without root the right password still fails, with last error 1314 and no output.
    if (geteuid() != 0) {
        // Without root no id can change: a clean refusal, nothing runs.
        EXPECT_FALSE(ok);
        EXPECT_EQ(runner.last_error(), 1314u);
        EXPECT_EQ(right, "");
        return;
    }
    ASSERT_TRUE(ok);
    // As root the child's output is the uid of "nobody" followed by a newline.
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    EXPECT_EQ(right, std::to_string(nobody->pw_uid) + "\n");
}

TEST(spawn, missing_program_and_folder) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    const int in = move_above_standard(p[0]);
    const int out = move_above_standard(p[1]);
    spawn_spec spec = id_child(in, out);
    spec.program = "/no/such/program";
    std::shared_ptr<child_process> child;
    // A missing program and a missing working folder both return 2 and leave no child.
    EXPECT_EQ(spawn_process(spec, child), 2u);
    EXPECT_EQ(child, nullptr);
    spec = id_child(in, out);
    spec.cwd = "/no/such/folder";
    EXPECT_EQ(spawn_process(spec, child), 2u);
    EXPECT_EQ(child, nullptr);
    // The test owns both pipe ends, since no child was created to take them.
    close(in);
    close(out);
}

} // namespace
