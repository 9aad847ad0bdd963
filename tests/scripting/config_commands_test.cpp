// The configuration command interpreter, the maintenance time, the event
// script list and the dynamic-address notice.
#include "core/reg_key.h"
#include "core/uni_file.h"
#include "scripting/config_command_object.h"
#include "scripting/config_command_socket.h"
#include "scripting/config_commands.h"
#include "scripting/daily_maintenance.h"
#include "scripting/dynip_notify.h"
#include "scripting/event_scripts.h"
#include "scripting_test_support.h"
#include "server/access_log.h"
#include "server/directives/directives.h"
#include "server/dynip.h"

#include <algorithm>
#include <filesystem>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using scripting_test::tree_fixture;

// Fixture for the command tests: each test starts from a global.ini holding only an empty [param]
// section, ini() can rewrite that file at any point, and run() sends one command line under a
// caller name, alice unless another is given.
class commands_test : public tree_fixture {
  protected:
    void SetUp() override {
        tree_fixture::SetUp();
        // An empty [param] section means no command_users list and no maintenance_time, so a
        // setting exists only where a test writes one.
        ini("[param]\r\n");
    }
    void ini(const std::string& text) {
        write_file(data_path() / "global.ini", text);
        // ini_ is pointed at the file again after every write so that it reads the new text;
        // maintenance_time depends on this to swap settings inside one loop.
        ini_.set_path(w(data_path() / "global.ini"), false);
    }
    std::wstring run(const std::wstring& line, const std::wstring& caller = L"alice") {
        return scripting::run_server_command(ini_, line, caller);
    }
    // Reads the raw bytes in binary mode, so a before-and-after comparison catches any rewrite,
    // encoding marks included.
    static std::string read(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_F(commands_test, callers_are_checked_by_the_name_they_come_with) {
    // The list has a blank after its comma; "bob" still matches, so names are taken without
    // surrounding blanks.
    ini("[param]\r\ncommand_users= bob, alice\r\n");
    const std::wstring file = w(pub_path() / "a b.txt");
    // Open words answer everyone; changing words only listed callers,
    // compared exactly.
    EXPECT_EQ(run(L"pub_dir", L"mallory"), public_dir());
    // A changing word from an unlisted name, from "Alice" (case differs) or from the empty name is
    // refused, while an open word such as pub_dir answers anyone.
    EXPECT_EQ(run(L"block \"" + file + L"\"", L"mallory"), L"Not allowed");
    EXPECT_EQ(run(L"block \"" + file + L"\"", L"Alice"), L"Not allowed");
    EXPECT_EQ(run(L"block \"" + file + L"\"", L""), L"Not allowed");
    // A refusal must leave nothing behind, not just answer "Not allowed".
    EXPECT_FALSE(is_blocked(file));
    EXPECT_EQ(run(L"block \"" + file + L"\"", L"alice"), L"");
    // file_status is an open word: mallory may read the state that only a listed caller could set.
    EXPECT_EQ(run(L"file_status \"" + file + L"\"", L"mallory"), L"blocked");
    EXPECT_EQ(run(L"current_user", L"mallory"), L"mallory");
    EXPECT_EQ(run(L"unblock \"" + file + L"\"", L"bob"), L"");
    EXPECT_EQ(run(L"file_status \"" + file + L"\""), L"");
    // An empty command_users value switches the check off. A bare name is then taken below the
    // public directory, so x.txt becomes public_dir() + "x.txt".
    ini("[param]\r\ncommand_users=\r\n");
    EXPECT_EQ(run(L"block x.txt", L"anyone"), L"");
    EXPECT_TRUE(is_blocked(public_dir() + L"x.txt"));
}

// "block" and "unblock" take a path as the server maps it, or answer that
// it names nothing: never a success that blocks nothing.
TEST_F(commands_test, block_paths_are_taken_as_requests_map_them) {
    // The blocklist is shared by the whole process, so it is cleared both before and after this
    // test.
    clear_blocklist();
    const std::wstring pub = public_dir();
    // Each row holds a command, its answer, and the path below the root that must be blocked
    // afterwards. For example, "d/e/" loses its trailing slash, "d/../a.txt" collapses to a.txt,
    // and the quoted "./d//f g.txt" keeps its blank but loses the dot and the doubled slash. "/.."
    // climbs above the root and is refused.
    const struct {
        const wchar_t* line;
        const wchar_t* answer;
        const wchar_t* blocked; // below the document root; null: nothing
    } rows[] = {
        {L"block d/e/", L"", L"d/e"},
        {L"block d/../a.txt", L"", L"a.txt"},
        {L"block \"./d//f g.txt\"", L"", L"d/f g.txt"},
        {L"block /..", L"Invalid path", nullptr},
        {L"unblock /../x", L"Invalid path", nullptr},
    };
    for (const auto& row : rows) {
        const std::string label = cl::utf16_to_utf8(row.line);
        EXPECT_EQ(run(row.line), row.answer) << label;
        if (!row.blocked) continue;
        const std::wstring target = pub + row.blocked;
        EXPECT_TRUE(is_blocked(target)) << label;
        // Asking about pub + "x/../a.txt" checks that status lookups normalise paths the same way
        // that block does.
        EXPECT_EQ(run(L"file_status \"" + pub + L"x/../" + row.blocked + L"\""), L"blocked")
            << label;
    }
    std::vector<std::wstring> a, b;
    blocklist_list(a, b);
    // Three rows succeed and the two refused rows add nothing, so exactly three entries remain.
    EXPECT_EQ(a.size(), 3u);
    // Kept in the file as they match, so they hold after a restart too.
    clear_blocklist();
    // Clearing the list and loading it again from its file shows the entries were written in their
    // normalised form.
    load_blocklist();
    EXPECT_TRUE(is_blocked(pub + L"a.txt"));
    // "d/./e" normalises to d/e, which is the stored entry, so unblock finds it.
    EXPECT_EQ(run(L"unblock d/./e"), L"");
    EXPECT_FALSE(is_blocked(pub + L"d/e"));
    clear_blocklist();
}

TEST_F(commands_test, words_and_trace) {
    // Command words match with case: "Block" is unknown, although "block" exists.
    EXPECT_EQ(run(L"Block x"), L"unknown command");
    EXPECT_EQ(run(L"frobnicate"), L"unknown command");
    // A blank line, and a lone "@" with no word after it, both answer empty rather than "unknown
    // command".
    EXPECT_EQ(run(L"   "), L"");
    EXPECT_EQ(run(L"@"), L"");
    EXPECT_EQ(run(L"private_dir"), private_dir());
    // The names come one per line, so searching with a newline on each side matches the whole name
    // AddHandler and not just a prefix of a longer one.
    EXPECT_NE(run(L"get_directives").find(L"\nAddHandler\n"), std::wstring::npos);
    sink_.text();
    const std::size_t before = sink_.text().size();
    // A leading "@" runs the command without writing a trace line, so the sink's size stays the
    // same. The same command without "@" is traced as "cmd: pub_dir".
    EXPECT_EQ(run(L"@pub_dir"), public_dir());
    EXPECT_EQ(sink_.text().size(), before);
    EXPECT_EQ(run(L"pub_dir"), public_dir());
    EXPECT_NE(sink_.text().find("cmd: pub_dir\n"), std::string::npos);
}

TEST_F(commands_test, settings_are_lines_the_reader_takes_back) {
    const auto dir = pub_path() / "multi";
    std::filesystem::create_directories(dir);
    // Both AddHandler and AddType list two extensions on one line; get_settings must give one line
    // for each extension.
    write_file(dir / ".htaccess", "Require all granted\r\n"
                                  "AddHandler java-script .jss .js\r\n"
                                  "AddType text/x-one .one .uno\r\n"
                                  "Redirect /a http://example.org/a\r\n"
                                  "Redirect /b http://example.org/b\r\n");
    const std::wstring text = run(L"get_settings " + w(dir));
    std::vector<std::wstring> lines;
    // Splits on '\n' and skips empty pieces, so a leading or doubled newline adds no line.
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find(L'\n', at);
        if (end == std::wstring::npos) end = text.size();
        if (end > at) lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    const auto count = [&](const std::wstring& line) {
        return std::count(lines.begin(), lines.end(), line);
    };
    EXPECT_EQ(count(L"AddHandler java-script .js"), 1) << cl::utf16_to_utf8(text);
    EXPECT_EQ(count(L"AddHandler java-script .jss"), 1);
    EXPECT_EQ(count(L"AddType text/x-one .one"), 1);
    EXPECT_EQ(count(L"AddType text/x-one .uno"), 1);
    // Every line begins with a directive's name, and read back the lines
    // give the same settings.
    config_info again;
    for (const std::wstring& line : lines) {
        // The name is everything before the first blank; a line that starts with a blank gives an
        // empty name, which the next check lets through.
        const std::wstring name = line.substr(0, line.find(L' '));
        EXPECT_TRUE(find_directive(name) || name.empty()) << cl::utf16_to_utf8(line);
        // Feeding each line back to the parser builds `again`, which must then match the
        // directory's own parsed config in handler count, added types and both redirects.
        parse_config_line(again, line);
    }
    cl::sh_ptr<config_info> original;
    ASSERT_TRUE(scripting::get_directory_config(w(dir), original).empty());
    EXPECT_EQ(again.handlers.size(), original->handlers.size());
    EXPECT_EQ(again.added_types, original->added_types);
    EXPECT_EQ(again.redirects.size(), original->redirects.size());
    EXPECT_EQ(again.redirects.size(), 2u);
}

TEST_F(commands_test, quoted_path_arguments) {
    // take_path_argument removes the first word from the view and leaves the rest behind. A quoted
    // word may hold blanks, a backslash escapes a quote or a backslash, an unclosed quote runs to
    // the end, and blanks alone give an empty word and an empty rest.
    struct row {
        std::wstring in, word, rest;
    } rows[] = {
        {L"plain rest", L"plain", L"rest"},
        {L"\"with blank\" rest of it", L"with blank", L"rest of it"},
        {L"\"a \\\"q\\\" \\\\ b\"", L"a \"q\" \\ b", L""},
        {L"\"unclosed", L"unclosed", L""},
        {L"  ", L"", L""},
    };
    for (const row& r : rows) {
        std::wstring_view text = r.in;
        EXPECT_EQ(scripting::take_path_argument(text), r.word) << cl::utf16_to_utf8(r.in);
        EXPECT_EQ(std::wstring(text), r.rest);
    }
}

TEST_F(commands_test, access_file_edits) {
    const auto dir = pub_path() / "sub";
    std::filesystem::create_directories(dir);
    // UTF-16 LE with its mark: the rewrite keeps the encoding.
    std::string utf16 = "\xFF\xFE";
    // Each ASCII byte gets a zero byte after it, which is its UTF-16 LE form, following the FF FE
    // mark.
    for (const char c : std::string("DefaultType x\r\nRequire all granted\r\n")) {
        utf16 += c;
        utf16 += '\0';
    }
    write_file(dir / ".htaccess", utf16);
    const std::wstring d = w(dir);
    // The directory may be quoted. The new line goes to the end of the file, after the existing
    // lines.
    EXPECT_EQ(run(L"insert_setting \"" + d + L"\" ExpiresActive On"), L"OK");
    // The setting name matches without regard to case: "defaulttype" removes the "DefaultType x"
    // line. A name that matches no line answers "OK FALSE" rather than an error.
    EXPECT_EQ(run(L"delete_setting " + d + L" defaulttype"), L"OK");
    EXPECT_EQ(run(L"delete_setting " + d + L" NoSuchSetting"), L"OK FALSE");
    // An empty setting begins every line: refused, nothing changed.
    const std::string kept = read(dir / ".htaccess");
    EXPECT_EQ(run(L"delete_setting " + d), L"No setting given");
    EXPECT_EQ(read(dir / ".htaccess"), kept);
    cl::uni_file f;
    ASSERT_TRUE(f.open(w(dir / ".htaccess"), cl::o_rdonly | cl::o_binary));
    // Reading the file back through uni_file shows the rewrite kept UTF-16 LE.
    EXPECT_EQ(f.encoding(), cl::enc_utf16le);
    std::vector<std::wstring> lines;
    for (std::wstring line; f.read_line_w(line);)
        lines.push_back(line);
    EXPECT_EQ(lines, (std::vector<std::wstring>{L"Require all granted", L"ExpiresActive On"}));
    f.close();
    EXPECT_NE(run(L"get_settings " + d).find(L"\nRequire all granted"), std::wstring::npos);
    // No stray temporary files are left beside it.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir))
        ++entries;
    EXPECT_EQ(entries, 1u);

    // A directory that does not exist is answered as no sub-directory. An existing directory
    // without .htaccess is answered as unreadable, so insert_setting does not create the file.
    EXPECT_EQ(run(L"insert_setting " + w(pub_path() / "missing") + L" A b"),
              L"No public sub-directory");
    std::filesystem::create_directories(pub_path() / "empty");
    EXPECT_EQ(run(L"insert_setting " + w(pub_path() / "empty") + L" A b"),
              L"Unable to read .htaccess file");
}

TEST_F(commands_test, paths_outside_the_tree_are_refused) {
    const auto outside = dir_ / "outside";
    std::filesystem::create_directories(outside);
    write_file(outside / ".htaccess", "Require all granted\r\n");
    // The link sits inside the public tree but points outside it. All four forms are refused with
    // the same answer: the link, a ".." climb, the absolute outside path and a relative one.
    std::filesystem::create_directory_symlink(outside, pub_path() / "link");
    for (const std::wstring& p : {w(pub_path() / "link"), w(pub_path() / ".." / ".." / "outside"),
                                  w(outside), std::wstring(L"../../outside")})
        EXPECT_EQ(run(L"insert_setting " + p + L" Deny x"), L"No Tesk qvel directory")
            << cl::utf16_to_utf8(p);
    // The data directory's private folder is outside the public tree, so it counts as no public
    // sub-directory.
    EXPECT_EQ(run(L"get_settings " + w(data_path() / "private")), L"No public sub-directory");
    // None of the refused edits reached the outside file.
    EXPECT_EQ(read(outside / ".htaccess"), "Require all granted\r\n");
}

TEST_F(commands_test, dynamic_names_and_their_expiry) {
    // The arguments are name, address, port and two more numbers. A name with nothing after it
    // answers "Invalid arguments".
    EXPECT_EQ(run(L"add_dynip_redirect box 10.0.0.9 8081 1 0"), L"OK");
    EXPECT_EQ(run(L"add_dynip_redirect broken"), L"Invalid arguments");
    ASSERT_TRUE(has_dynamic_entry("box"));
    set_dynip_prefix("/dyn/");
    std::string location, address;
    int status = 0;
    uint8_t flag = 0;
    ASSERT_TRUE(lookup_dynamic_redirect("/dyn/box/x?y", location, status, address, flag));
    EXPECT_EQ(location, "http://10.0.0.9:8081/x?y");
    EXPECT_EQ(flag, 1);
    // The prefix and the entries are global, so they are reset or removed before the test ends.
    set_dynip_prefix("");
    run(L"add_dynip_redirect old 10.0.0.8 80");
    const int64_t now = 2000000000;
    // The boundary: an entry exactly 600000 before now is kept, and one a single unit older is
    // removed. The return value counts the entries removed.
    ASSERT_TRUE(set_dynamic_entry_time("box", now - 600000));
    ASSERT_TRUE(set_dynamic_entry_time("old", now - 600001));
    EXPECT_EQ(expire_dynamic_entries(now), 1u);
    EXPECT_TRUE(has_dynamic_entry("box"));
    EXPECT_FALSE(has_dynamic_entry("old"));
    remove_dynamic_entry("box");
}

TEST_F(commands_test, maintenance_time) {
    // now is given in seconds after midnight, and the result is a signed difference that is never
    // wrapped to the next day. 03:30:00 at 03:00 gives 1800; at 04:00 it gives -1800. "03:30"
    // without seconds, and no setting at all, both count as 00:00:00, hence -now.
    struct row {
        const char* setting;
        int32_t now, expected;
    } rows[] = {
        {"03:30:00", 3 * 3600, 1800},
        {"03:30:00", 4 * 3600, -1800},
        {"03:30", 3 * 3600, -3 * 3600},
        {nullptr, 3600, -3600},
    };
    for (const row& r : rows) {
        ini(r.setting ? std::string("[param]\r\nmaintenance_time=") + r.setting + "\r\n"
                      : std::string("[param]\r\n"));
        EXPECT_EQ(scripting::seconds_until_maintenance(ini_, r.now), r.expected);
    }
    // Less than five minutes before the time: the first run is tomorrow's.
    ini("[param]\r\nmaintenance_time=03:30:00\r\n");
    access_log log;
    scripting::daily_maintenance m(ini_, log, nullptr);
    // At 03:29 the time is 60 s away, under five minutes, so the delay is 60 + 86400 s in
    // milliseconds. At 03:20 it is 600 s away and used as is.
    EXPECT_EQ(m.first_delay_ms(3 * 3600 + 29 * 60), (60 + 86400) * 1000LL);
    EXPECT_EQ(m.first_delay_ms(3 * 3600 + 20 * 60), 600 * 1000LL);
}

TEST_F(commands_test, event_scripts_in_file_order) {
    // Only on_start and on_start_2 run; the case-changed On_start does not. The first word of a
    // value is the URL, and the rest is trimmed with its inner blanks squeezed, so "  x   y "
    // becomes "x y". on_startup has an empty value.
    ini("[scripts]\r\non_start=/a.cgi\r\nOn_start=/wrong.cgi\r\non_start_2=/b.cgi  x   y \r\n"
        "on_startup=\r\non_stop=/c.cgi a b\r\n");
    std::vector<std::string> seen;
    // This lambda hides the fixture's run(); it only records each URL and its parameters.
    auto run = [&](const std::string& url, const std::wstring& p) {
        seen.push_back(url + "|" + cl::utf16_to_utf8(p));
    };
    // The return value counts the scripts handed to the callback, in file order.
    EXPECT_EQ(scripting::run_event_scripts(ini_, L"on_start", run), 2u);
    EXPECT_EQ(seen, (std::vector<std::string>{"/a.cgi|", "/b.cgi|x y"}));
    seen.clear();
    scripting::run_event_scripts(ini_, L"on_stop", run);
    EXPECT_EQ(seen, (std::vector<std::string>{"/c.cgi|a b"}));
    // A URL that maps to nothing runs nothing and says so.
    EXPECT_FALSE(scripting::run_script_url_discard_output("/nothing-here.cgi", L""));
    EXPECT_NE(sink_.text().find("run script: invalid or unallowed path"), std::string::npos);
}

TEST(dynip_notify, datagram_reaches_the_target_of_its_family) {
    // Binding to loopback with port 0 lets the system choose a free port, which getsockname reads
    // back. The target text takes the "address port" form.
    const int rx = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(rx, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(rx, reinterpret_cast<sockaddr*>(&a), &len);
    const std::string target = "127.0.0.1 " + std::to_string(ntohs(a.sin_port));

    scripting::datagram_socket v6(AF_INET6), v4(AF_INET);
    // The payload is "call", then the address text, then the number.
    const std::string payload = scripting::dynip_payload("10.1.2.3 4567", 2);
    EXPECT_EQ(payload, "call 10.1.2.3 4567 2");
    // Without a blank there is no port, so nothing is sent.
    EXPECT_FALSE(v4.send_datagram("127.0.0.1", payload)); // no blank: nothing sent
    EXPECT_FALSE(v6.send_datagram(target, payload));      // no address of that family
    ASSERT_TRUE(v4.send_datagram(target, payload));
    char buf[256];
    // A 10 s receive timeout makes a lost datagram fail the test instead of hanging it.
    timeval tv{10, 0};
    ::setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const ssize_t n = ::recv(rx, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), payload);
    ::close(rx);
}

} // namespace

namespace {

TEST_F(commands_test, command_object_lives_while_registered) {
    // Registration writes below the test's data directory instead of a shared location.
    registry::set_data_directory(data_path().string());
    scripting::config_command_options o;
    o.ini = &ini_;
    o.data_dir = w(data_path()) + L"/";
    o.module_path = L"/opt/tq/teskqvel";
    // Registering with true makes the prog id resolvable and, as the socket calls below show,
    // starts the command socket under data_dir; registering with false removes both.
    scripting::register_config_command_object(true, o);
    automation::guid clsid;
    ASSERT_EQ(automation::clsid_from_prog_id(L"teskqvel.config", &clsid), automation::s_ok);
    automation::com_ptr<automation::iunknown_i> unknown;
    ASSERT_EQ(automation::co_create_instance(clsid, nullptr, automation::clsctx_local_server,
                                             automation::iid_iunknown,
                                             reinterpret_cast<void**>(unknown.put())),
              automation::s_ok);
    automation::com_ptr<automation::idispatch_i> obj;
    ASSERT_EQ(
        unknown->query_interface(automation::iid_idispatch, reinterpret_cast<void**>(obj.put())),
        automation::s_ok);
    // Only obj keeps the instance alive from here on.
    unknown.reset();
    // Looks up the "cmd" member and invokes it as a method with the line as its single string
    // argument, returning the string result.
    auto call = [&](const std::wstring& line) {
        automation::dispid id = 0;
        const std::wstring name = L"cmd";
        EXPECT_EQ(obj->get_ids_of_names(automation::iid_null, &name, 1, 0, &id), automation::s_ok);
        automation::dispparams p =
            automation::dispparams::of({automation::variant::from_bstr(line)});
        automation::variant result;
        EXPECT_EQ(obj->invoke(id, automation::iid_null, 0, automation::dispatch_method, p, &result,
                              nullptr, nullptr),
                  automation::s_ok);
        return result.bstr();
    };
    EXPECT_EQ(call(L""), L"");
    EXPECT_EQ(call(L"pub_dir"), public_dir());
    // The same commands come through the socket, named by the peer.
    std::string result, error;
    // The socket names its caller by the connecting peer's user, so current_user answers with this
    // process's own user name.
    ASSERT_TRUE(scripting::send_config_command(scripting::config_socket_path(o.data_dir),
                                               "current_user", result, error))
        << error;
    EXPECT_EQ(cl::utf8_to_utf16(result), scripting::current_user_name());
    // With the last reference released and the class unregistered, the socket no longer answers,
    // creation fails as not registered, and the registry key is gone.
    obj.reset();
    scripting::register_config_command_object(false, o);
    EXPECT_FALSE(scripting::send_config_command(scripting::config_socket_path(o.data_dir),
                                                "pub_dir", result, error));
    void* none = nullptr;
    EXPECT_EQ(automation::co_create_instance(clsid, nullptr, automation::clsctx_local_server,
                                             automation::iid_iunknown, &none),
              automation::regdb_e_classnotreg);
    cl::reg_key k;
    EXPECT_FALSE(k.open(registry::hkey_classes_root, L"teskqvel.config", registry::key_read));
}

} // namespace

namespace {

TEST_F(commands_test, socket_in_a_directory_with_a_long_path) {
    // Longer than a socket address holds: reached through the directory.
    const auto deep = data_path() / std::string(60, 'd') / std::string(60, 'e');
    std::filesystem::create_directories(deep);
    const std::string path = scripting::config_socket_path(w(deep) + L"/");
    // 108 bytes is the size of sun_path on Linux, so a direct bind to this path could not work.
    ASSERT_GT(path.size(), 108u);
    scripting::config_command_listener listener;
    ASSERT_TRUE(listener.start(path, [](const std::wstring& line, const std::wstring& caller) {
        return line + L" from " + caller;
    }));
    std::string result, error;
    // The trailing newline is dropped before the handler runs: the answer is "ping from …", not
    // "ping\n from …".
    ASSERT_TRUE(scripting::send_config_command(path, "ping\n", result, error)) << error;
    EXPECT_EQ(result, "ping from " + cl::utf16_to_utf8(scripting::current_user_name()));
    // The socket file is readable and writable by its owner only.
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    listener.stop();
    // stop() removes the socket file.
    EXPECT_FALSE(std::filesystem::exists(path));
}

} // namespace
