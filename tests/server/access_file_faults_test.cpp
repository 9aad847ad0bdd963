// Access files that cannot be read or understood: each refuses every target
// beneath its folder and is told once in the trace, naming the file.
#include "server/directives/directive_util.h"
#include "server_test_support.h"

#include <sys/stat.h>

using test_support::server_fixture;

namespace {

namespace fs = std::filesystem;

void write_text(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

class access_file_faults : public server_fixture {
  protected:
    static std::size_t count(const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (std::size_t at = text.find(what); at != std::string::npos;
             at = text.find(what, at + 1))
            ++n;
        return n;
    }
};

// What stands where the access file should be: how it is made, and whether
// the folder is then refused.
struct file_row {
    const char* what;
    void (*make)(const fs::path& file);
    bool refused;
    const char* said;
};

const file_row file_rows[] = {
    {"a readable file", [](const fs::path& f) { write_text(f, "Require all denied\n"); }, false,
     nullptr},
    {"nothing", [](const fs::path&) {}, false, nullptr},
    {"a folder", [](const fs::path& f) { fs::create_directories(f); }, true, "is not a plain file"},
    {"a pipe", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0644), 0); }, true,
     "is not a plain file"},
    {"a link to itself", [](const fs::path& f) { fs::create_symlink(f.filename(), f); }, true,
     "cannot be checked"},
    {"a file over 1 MiB",
     [](const fs::path& f) {
         write_text(f, "Require all granted\n");
         fs::resize_file(f, 1024 * 1024 + 1);
     },
     true, "is larger than 1048576 bytes"},
};

TEST_F(access_file_faults, what_cannot_be_read_refuses_beneath_and_is_said_once) {
    int n = 0;
    for (const file_row& row : file_rows) {
        SCOPED_TRACE(row.what);
        const fs::path dir = pub_path() / ("f" + std::to_string(n++));
        fs::create_directories(dir);
        const fs::path file = dir / ".htaccess";
        row.make(file);
        const auto load = [&] {
            config_info c(L"GET");
            lines(c, {L"Require all granted"});
            parse_config_file(c, w(dir));
            return c;
        };
        const config_info c = load();
        const std::string said = sink_.take();
        EXPECT_EQ(!c.fault.empty(), row.refused);
        EXPECT_EQ(count(said, file.string()), row.refused ? 1u : 0u) << said;
        if (row.said) {
            EXPECT_NE(said.find(row.said), std::string::npos) << said;
        }
        // The same file again: refused again, said no more.
        EXPECT_EQ(!load().fault.empty(), row.refused);
        EXPECT_EQ(sink_.take(), "");
    }
}

// The platform has no limit on the length of a path: an access file whose
// path is longer than a target's may be is read like any other.
TEST_F(access_file_faults, a_long_path_is_no_reason_to_pass_the_file_over) {
    fs::path dir = pub_path();
    while (dir.string().size() < 256)
        dir /= "d";
    write_file(dir / ".htaccess", "Require all denied\n");
    config_info c;
    lines(c, {L"Require all granted"});
    parse_config_file(c, w(dir));
    EXPECT_EQ(c.require_kind, require_all_denied);
    EXPECT_TRUE(c.fault.empty());
}

TEST_F(access_file_faults, a_name_no_file_may_have_refuses_beneath) {
    config_info c;
    c.access_filename = L"bad:name";
    parse_config_file(c, pub());
    EXPECT_FALSE(c.fault.empty());
    EXPECT_NE(sink_.take().find("has a name no file may have"), std::string::npos);
}

// A file of many faults says a few of them, then how many more there were;
// once mended and changed, it is read afresh.
TEST_F(access_file_faults, notes_per_file_are_bounded_and_told_again_after_a_change) {
    std::string text;
    for (int i = 0; i < 12; ++i)
        text += "Lonely\n";
    write_file(pub_path() / ".htaccess", text);
    config_info c;
    parse_config_file(c, pub());
    const std::string said = sink_.take();
    EXPECT_EQ(count(said, "Error in file"), std::size_t(directive_detail::notes_per_file));
    EXPECT_NE(
        said.find("7 more notes on file " + (pub_path() / ".htaccess").string() + " left out"),
        std::string::npos)
        << said;
    write_file(pub_path() / ".htaccess", "Lonely\nDefaultType a/b\n");
    config_info d;
    parse_config_file(d, pub());
    EXPECT_EQ(count(sink_.take(), "Error in file"), 1u);
    EXPECT_EQ(d.default_type, "a/b");
}

struct name_row {
    const wchar_t* line;
    bool refused;
};

// Unknown names stay for the scripts and are said with their place; one a
// single edit from a rule of access (or one of those this server does not
// keep) refuses every target beneath.
TEST_F(access_file_faults, a_name_near_an_access_rule_refuses_and_every_unknown_is_said) {
    const name_row rows[] = {
        {L"Requre valid-user", true},    {L"Requier valid-user", true},
        {L"requires valid-user", true},  {L"AuthTyp Basic", true},
        {L"AuthNmae area", true},        {L"AuthUserFiles /users", true},
        {L"AuthGroupFil /groups", true}, {L"Satisfy any", true},
        {L"Order deny,allow", true},     {L"Deny from all", true},
        {L"allow from all", true},       {L"<Filez secret.txt>", true},
        {L"<LimitExcept GET>", true},    {L"<Limitt GET>", true},
        {L"Php_Value a b", false},       {L"Options -Indexes", false},
        {L"Header set X y", false},      {L"RewriteEngine on", false},
        {L"<IfModule mod_x.c>", false},  {L"Rquire valid-user", true},
    };
    for (const name_row& row : rows) {
        SCOPED_TRACE(cl::utf16_to_utf8(row.line));
        config_info c;
        lines(c, {L"Require all granted", L"# one", row.line}, L"/srv/pub/.htaccess");
        EXPECT_EQ(!c.fault.empty(), row.refused);
        EXPECT_EQ(check_require("GET", c, nullptr), !row.refused);
        const std::string said = sink_.take();
        EXPECT_EQ(count(said, "in file /srv/pub/.htaccess, line 3"), 1u) << said;
        EXPECT_EQ(said.find("every target beneath is refused") != std::string::npos, row.refused);
        EXPECT_EQ(c.other_directives.size(), 1u);
    }
}

// What was understood and what was not stay apart: a later file granting
// all does not lift a refusal of a file above it.
TEST_F(access_file_faults, a_later_file_does_not_lift_the_refusal) {
    write_file(pub_path() / ".htaccess", "Requre valid-user\n");
    write_file(pub_path() / "sub" / ".htaccess", "Require all granted\n");
    config_info c;
    parse_config_file(c, pub());
    parse_config_file(c, w(pub_path() / "sub"));
    EXPECT_EQ(c.require_kind, require_all_granted);
    EXPECT_FALSE(check_require("GET", c, nullptr));
}

} // namespace
