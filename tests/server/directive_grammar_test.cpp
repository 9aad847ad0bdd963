// The line grammar: comments, continuation lines, name and argument, the
// AllowOverride gate, unknown directives, sections and the error traces.
#include "server_test_support.h"

using test_support::server_fixture;

namespace {

// Each test feeds lines into a fresh config_info; the traces name /t/.htaccess when no file is
// given.
class grammar : public server_fixture {
  protected:
    config_info c;
};

// The backslash joins the next line onto this one, and the blank before it stays, so "text/plain"
// and ".txt" remain two words; nothing is left pending once the joined line has been read.
TEST_F(grammar, continuation_keeps_the_blank_before_the_backslash) {
    lines(c, {L"AddType text/plain \\", L".txt"});
    ASSERT_EQ(c.added_types.count(L"txt"), 1u);
    EXPECT_EQ(c.added_types[L"txt"], "text/plain");
    EXPECT_TRUE(c.continuation.empty());
}

TEST_F(grammar, comments_and_names_with_hash) {
    lines(c, {L"  # comment", L"x#y z", L"", L"   "});
    EXPECT_EQ(c.other_directives.size(), 1u);
    EXPECT_EQ(c.other_directives[L"x#y"], L"z");
    EXPECT_EQ(sink_.take(), "Unknown directive x#y in file /t/.htaccess, line 2\n");
    EXPECT_TRUE(c.fault.empty());
}

// This system keeps an unknown directive for the scripts to read; it never
// fails the request because of it.
TEST_F(grammar, unknown_directive_is_kept_and_replaced_by_a_later_line) {
    // Names compare without case, so the second line replaces the value stored under the first
    // line's spelling "Php_Value", and the map keeps a single entry.
    lines(c, {L"Php_Value  a  b ", L"php_value c"});
    ASSERT_EQ(c.other_directives.size(), 1u);
    EXPECT_EQ(c.other_directives.begin()->first, L"Php_Value");
    EXPECT_EQ(c.other_directives.begin()->second, L"c");
}

TEST_F(grammar, line_without_white_space_traces_error_with_file_and_line) {
    lines(c, {L"# one", L"Lonely"}, L"/srv/pub/.htaccess");
    EXPECT_EQ(sink_.take(), "Error in file /srv/pub/.htaccess, line 2\n");
}

TEST_F(grammar, lone_closer_outside_a_section_is_an_error_line) {
    lines(c, {L"</Files>"});
    EXPECT_EQ(sink_.take(), "Error in file /t/.htaccess, line 1\n");
}

// Once an argument follows the closer, the trace names the pair of section kinds the closer
// belongs to, instead of giving a plain error.
TEST_F(grammar, closer_with_white_space_outside_a_section_traces_unmatched) {
    lines(c, {L"</Files> x", L"</FilesMatch> x", L"</Location> x", L"</LocationMatch> y",
              L"</Limit> z"});
    EXPECT_EQ(sink_.take(),
              "Unmatched </Files> or </FilesMatch> in file /t/.htaccess, line 1\n"
              "Unmatched </Files> or </FilesMatch> in file /t/.htaccess, line 2\n"
              "Unmatched </Location> or </LocationMatch> in file /t/.htaccess, line 3\n"
              "Unmatched </Location> or </LocationMatch> in file /t/.htaccess, line 4\n"
              "Unmatched </Limit> in file /t/.htaccess, line 5\n");
}

TEST_F(grammar, directive_names_ignore_case) {
    lines(c, {L"allowoverride none"});
    EXPECT_EQ(c.allow_override, 0u);
    config_info d;
    lines(d, {L"ALLOWOVERRIDE None"});
    EXPECT_EQ(d.allow_override, 0u);
}

// In this system AllowOverride may stand in any directive file, the access
// files included; each line only narrows what later lines and files may set.
TEST_F(grammar, allow_override_gates_later_lines_and_only_narrows) {
    // The first line keeps FileInfo and Indexes, so AuthName is dropped. The later "AllowOverride
    // All" leaves the mask at 3, and AccessFilename applies regardless.
    lines(c, {L"AllowOverride FileInfo Indexes", L"AuthName realm", L"DefaultType text/x",
              L"AllowOverride All", L"AuthName again", L"AccessFilename .acc"});
    EXPECT_EQ(c.auth_name, "");            // AuthConfig was removed
    EXPECT_EQ(c.default_type, "text/x");   // FileInfo still allowed
    EXPECT_EQ(c.allow_override, 3u);       // "All" cannot widen it again
    EXPECT_EQ(c.access_filename, L".acc"); // class 0: always permitted
}

TEST_F(grammar, limit_gated_by_allow_override_then_its_closer_is_an_error) {
    lines(c, {L"AllowOverride FileInfo", L"<Limit GET>", L"DefaultType a/b", L"</Limit>"});
    EXPECT_TRUE(c.section_stack.empty());
    EXPECT_EQ(c.default_type, "a/b");
    EXPECT_EQ(sink_.take(), "Error in file /t/.htaccess, line 4\n");
}

// applies says whether the DefaultType inside the section should take effect; gives_up says
// whether a "cannot be matched against" trace is expected.
struct section_case {
    const wchar_t* opener;
    const wchar_t* closer;
    const wchar_t* file;
    bool applies;
    bool gives_up = false;
};

// Lets gtest name each parameter in its output by its opener and file.
void PrintTo(const section_case& p, std::ostream* os) {
    *os << cl::utf16_to_utf8(p.opener) << " / " << cl::utf16_to_utf8(p.file);
}

class sections : public grammar, public ::testing::WithParamInterface<section_case> {};

TEST_P(sections, apply_only_to_matching_targets) {
    const auto& p = GetParam();
    // With the folder under pub, the Location patterns see the target as /sub/ followed by the
    // file name, e.g. /sub/f.html.
    c.directory = pub() + L"sub/";
    c.file_name = p.file;
    // The line after the closer shows that reading goes on outside the section whether or not it
    // applied.
    lines(c, {p.opener, L"DefaultType x/in", p.closer, L"SSIStartTag after"});
    EXPECT_EQ(c.default_type, p.applies ? "x/in" : "") << cl::utf16_to_utf8(p.opener);
    // Matched or not, a section that looks at names marks the configuration
    // as one that can differ between the names of a folder.
    EXPECT_EQ(c.name_sections, !std::wstring_view(p.opener).starts_with(L"<Limit"));
    EXPECT_EQ(c.ssi_start_tag, "after");
    EXPECT_TRUE(c.section_stack.empty());
    // An expression that cannot be tried is said, once, with its place; it
    // refuses nothing while its section holds no rule of access.
    const std::string said = sink_.take();
    EXPECT_EQ(said.find("cannot be matched against") != std::string::npos, p.gives_up) << said;
    if (p.gives_up) {
        EXPECT_NE(said.find("/t/.htaccess, line 1"), std::string::npos) << said;
    }
    EXPECT_TRUE(c.fault.empty());
}

// Rows pair an opener with a target file. The closer's spelling varies in case, and quoted words
// may hold blanks. "~" marks a regular expression, either as its own word or at the start of a
// quoted word.
INSTANTIATE_TEST_SUITE_P(
    table, sections,
    ::testing::Values(
        section_case{L"<Files *.php>", L"</Files>", L"a.php", true},
        section_case{L"<Files *.php>", L"</Files>", L"a.php5", false},
        section_case{L"<Files a?c.txt>", L"</files>", L"abc.txt", true},
        // Wildcards are case-sensitive: *.HTML is not a.html.
        section_case{L"<Files *.HTML>", L"</Files>", L"a.html", false},
        section_case{L"<Files x.txt \"my file.txt\">", L"</Files>", L"my file.txt", true},
        section_case{L"<Files ~ \"\\.php$\">", L"</Files>", L"a.php", true},
        section_case{L"<Files \"~\\.php$\">", L"</Files>", L"a.php", true},
        section_case{L"<Files \"~\\.php$\">", L"</Files>", L"a.phps", false},
        section_case{L"<FilesMatch \"\\.(gif|png)\" >", L"</FilesMatch>", L"a.png.bak", true},
        section_case{L"<FilesMatch ^a>", L"</FILESMATCH>", L"ba", false},
        section_case{L"<Location /sub/*>", L"</Location>", L"f.html", true},
        section_case{L"<Location /other/*>", L"</Location>", L"f.html", false},
        section_case{L"<LocationMatch ^/sub/f>", L"</LocationMatch>", L"f.html", true},
        section_case{L"<LocationMatch ^/f>", L"</LocationMatch>", L"f.html", false},
        // Method words are upper-cased before they are compared.
        section_case{L"<Limit POST get>", L"</Limit>", L"x", true},
        section_case{L"<Limit POST PUT>", L"</Limit>", L"x", false},
        // An expression the library rejects, or one that blows up while
        // matching, matches nothing and never stops the reading.
        section_case{L"<FilesMatch (unclosed>", L"</FilesMatch>", L"(unclosed", false, true},
        section_case{L"<Files ~ [z-a]>", L"</Files>", L"a", false, true},
        section_case{L"<FilesMatch \"(a*)*(b*)*(c*)*(d*)*(e*)*(f*)*(g*)*(h*)*(i*)*(j*)*(k*)*$\">",
                     L"</FilesMatch>",
                     L"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaz", false, true},
        section_case{L"<LocationMatch (a+)+b>", L"</LocationMatch>",
                     L"aaaaaaaaaaaaaaaaaaaac_ab.txt", false, true},
        // One word that matches decides, whatever another could not.
        section_case{L"<Files ~[z-a] *.txt>", L"</Files>", L"a.txt", true}));

// A section whose expression gave up on the target may or may not have
// applied to it: a rule of access in it refuses the target.
TEST_F(grammar, an_access_rule_in_a_section_that_gave_up_refuses) {
    // Each row puts one line both in a nested Files section that never matches and directly in the
    // outer section. refuses says whether the outer section's failure to match must refuse the
    // request.
    const struct {
        const wchar_t* opener;
        const wchar_t* inside;
        bool refuses;
    } rows[] = {
        {L"<FilesMatch \"(a+)+b\">", L"Require all denied", true},
        {L"<Files ~ \"(a+)+b\">", L"AuthType Basic", true},
        {L"<LocationMatch \"(a+)+b\">", L"require valid-user", true},
        {L"<FilesMatch \"(a+)+b\">", L"<Limit GET>", true},
        {L"<FilesMatch \"(a+)+b\">", L"<LimitExcept GET>", true},
        {L"<FilesMatch \"(a+)+b\">", L"<Files x>", false},
        {L"<FilesMatch \"(a+)+b\">", L"Deny from all", true},
        {L"<FilesMatch \"(a+)+b\">", L"User alice", true},
        {L"<FilesMatch \"(a+)+b\">", L"DefaultType text/x", false},
        {L"<FilesMatch \"(a+)+b\">", L"# Require all denied", false},
        // Expressions that do their work refuse nothing by themselves.
        {L"<FilesMatch \"^zz\">", L"Require all denied", false},
    };
    // "Require all granted" comes first, so any refusal can only come from the fault the section
    // left. The closers of every kind follow so whichever opener was used ends up closed; the
    // surplus closers only produce error traces, which take() discards.
    for (const auto& row : rows) {
        SCOPED_TRACE(cl::utf16_to_utf8(row.opener) + " " + cl::utf16_to_utf8(row.inside));
        config_info d;
        d.directory = pub() + L"sub/";
        d.file_name = L"aaaaaaaaaaaaaaaaaaaac_ab.txt";
        lines(d, {L"Require all granted", row.opener, L"<Files nested>", row.inside, L"</Files>",
                  row.inside, L"</FilesMatch>", L"</Files>", L"</LocationMatch>"});
        EXPECT_EQ(!d.fault.empty(), row.refuses);
        // check_require must refuse exactly when a fault was recorded.
        EXPECT_EQ(check_require("GET", d, nullptr), !row.refuses);
        sink_.take();
    }
}

// The skipped outer section counts its nested Files opener, so the inner closer does not end the
// skip; only the last DefaultType, outside both sections, applies.
TEST_F(grammar, skipped_section_skips_nested_sections_of_the_same_kind) {
    c.file_name = L"a.txt";
    lines(c, {L"<Files *.php>", L"<Files x>", L"DefaultType in/nested", L"</Files>",
              L"DefaultType in/outer", L"</Files>", L"DefaultType out/side"});
    EXPECT_TRUE(c.section_stack.empty());
    EXPECT_EQ(c.default_type, "out/side");
}

TEST_F(grammar, nested_limit_in_skipped_limit_does_not_close_it_early) {
    // With POST, the outer Limit GET is skipped; the inner one is counted, so only the second
    // closer ends the skip and the line between them stays unapplied.
    c.method = L"POST";
    lines(c, {L"<Limit GET>", L"<Limit GET>", L"</Limit>", L"DefaultType skipped/yes", L"</Limit>",
              L"SSIEndTag done"});
    EXPECT_EQ(c.default_type, "");
    EXPECT_EQ(c.ssi_end_tag, "done");
    EXPECT_TRUE(c.section_stack.empty());
}

TEST_F(grammar, active_section_reads_its_lines_and_inner_sections) {
    // Both the file name and the method match, so the line inside both sections applies.
    c.file_name = L"a.php";
    c.method = L"GET";
    lines(c,
          {L"<Files *.php>", L"<Limit GET>", L"DefaultType both/match", L"</Limit>", L"</Files>"});
    EXPECT_EQ(c.default_type, "both/match");
    EXPECT_TRUE(c.section_stack.empty());
}

// Nothing a file leaves open reaches the next file: neither a section nor a
// continued line.
TEST_F(grammar, what_a_file_leaves_open_ends_with_it) {
    // Each parent file leaves either open sections or a continued line at its end. The trace
    // reports this at the file's last line, 2. The child file is then read cleanly: the dropped
    // SSIEndTag is neither applied nor joined to the child's first line.
    const struct {
        const char* parent;
        const char* trace;
    } rows[] = {
        {"<Files *.php>\nDefaultType a/a\n", "1 section(s) still open at the end of file"},
        {"<Files *.php>\n<Limit GET>\n", "2 section(s) still open at the end of file"},
        {"DefaultType a/a\nSSIEndTag e \\\n", "has no next line: dropped"},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.parent);
        // Each row gets its own folder so the parent files of earlier rows are not read again.
        const auto dir = pub_path() / ("p" + std::to_string(n++));
        write_file(dir / ".htaccess", row.parent);
        write_file(dir / "sub" / ".htaccess", "DefaultType b/b\nSSIStartTag s\n");
        config_info d;
        d.file_name = L"x.txt";
        parse_config_file(d, w(dir));
        EXPECT_TRUE(d.section_stack.empty());
        EXPECT_TRUE(d.continuation.empty());
        const std::string said = sink_.take();
        EXPECT_NE(said.find(row.trace), std::string::npos) << said;
        EXPECT_NE(said.find((dir / ".htaccess").string() + ", line 2"), std::string::npos) << said;
        parse_config_file(d, w(dir / "sub"));
        EXPECT_EQ(d.default_type, "b/b");
        EXPECT_EQ(d.ssi_start_tag, "s");
        EXPECT_EQ(d.ssi_end_tag, "");
        EXPECT_EQ(sink_.take(), "");
    }
}

TEST_F(grammar, parse_file_records_times_missing_files_and_line_numbers) {
    // A byte-order mark, CR LF and lone CR line ends.
    write_file(pub_path() / ".htaccess", "\xEF\xBB\xBF# first\r\nAuthName r\xC3\xA9\r\rBad\n");
    parse_config_file(c, pub());
    std::wstring path = pub() + L".htaccess";
    EXPECT_EQ(c.file_times.count(path), 1u);
    EXPECT_EQ(c.file_being_read, path);
    EXPECT_EQ(c.auth_name, "r\xC3\xA9");
    EXPECT_EQ(sink_.take(), "Error in file " + cl::utf16_to_utf8(path) + ", line 4\n");
    EXPECT_EQ(c.directory_being_read, pub());

    // An absent file is recorded under its full path, and the name of the file last read stays as
    // it was.
    parse_config_file(c, pub() + L"none");
    EXPECT_EQ(c.missing_files.count(pub() + L"none/.htaccess"), 1u);
    EXPECT_EQ(c.file_being_read, path); // a missing file changes nothing else
}

// Little-endian UTF-16 follows the FF FE mark, each ASCII character followed by a zero byte.
TEST_F(grammar, utf16_files_are_read_by_their_mark) {
    std::string le = "\xFF\xFE";
    for (char ch : std::string("SSIStartTag <!--\r\n")) {
        le.push_back(ch);
        le.push_back('\0');
    }
    write_file(pub_path() / ".htaccess", le);
    parse_config_file(c, pub());
    EXPECT_EQ(c.ssi_start_tag, "<!--");
}

// Reading pub also reads the data folder's file first, and its AccessFilename changes which name
// is looked for in pub, so .acc is read and .htaccess is not. The constructor upper-cases the
// method.
TEST_F(grammar, access_filename_takes_effect_for_later_files) {
    write_file(data_path() / ".htaccess", "AccessFilename .acc\n");
    write_file(pub_path() / ".acc", "AuthName from-acc\n");
    write_file(pub_path() / ".htaccess", "AuthName from-htaccess\n");
    config_info d(L"get");
    EXPECT_EQ(d.method, L"GET");
    parse_config_file(d, pub());
    EXPECT_EQ(d.auth_name, "from-acc");
}

// A name containing ':' is refused before any lookup, so neither a time nor a missing file is
// recorded.
TEST_F(grammar, rejected_file_name_is_not_read_nor_recorded) {
    config_info d;
    d.access_filename = L"bad:name";
    parse_config_file(d, pub());
    EXPECT_TRUE(d.missing_files.empty());
    EXPECT_TRUE(d.file_times.empty());
}

// The list begins with AllowOverride and holds one more newline than the table has rows;
// find_directive ignores case and gives null for an unknown name.
TEST_F(grammar, names_text_lists_every_row_once) {
    std::wstring t = directive_names_text();
    EXPECT_EQ(t.rfind(L"AllowOverride\n", 0), 0u);
    EXPECT_NE(t.find(L"\nqvel_redirect_host\n"), std::wstring::npos);
    std::size_t lines_n = std::count(t.begin(), t.end(), L'\n');
    EXPECT_EQ(lines_n, directive_table().size() + 1);
    ASSERT_NE(find_directive(L"requIRE"), nullptr);
    EXPECT_EQ(find_directive(L"nope"), nullptr);
}

// A directive of an override class is applied when AllowOverride names its
// class, and not when it names every other one; one of none is applied
// even after "AllowOverride None".
struct permit_case {
    // name is used for find_directive, and applied is the text get() returns once the line has
    // taken effect.
    const wchar_t* line;
    const wchar_t* name;
    const wchar_t* admitted_by; // null: always permitted
    const wchar_t* applied;
};

// For each directive, first check that a default config_info does not already hold the applied
// value, so the test can tell whether the line took effect. The words of every other class are
// then allowed; for DefaultType that is "AllowOverride None Indexes AuthConfig UserInfo". Under
// those, the line must apply only if it has no class. Finally, allowing only the directive's own
// class must let it apply. ExpiresActive and FileETag show that a stored value can differ in case
// from what was written.
TEST_F(grammar, each_directive_is_admitted_by_its_override_class_alone) {
    const wchar_t* const class_words[] = {L"Indexes", L"FileInfo", L"AuthConfig", L"UserInfo"};
    const permit_case cases[] = {
        {L"SSIStartTag <%", L"SSIStartTag", nullptr, L"<%"},
        {L"DeflateMemLevel 3", L"DeflateMemLevel", nullptr, L"3"},
        {L"SetOutputFilter deflate", L"SetOutputFilter", nullptr, L"deflate"},
        {L"qvel_logging disable", L"qvel_logging", nullptr, L"disable"},
        {L"DirectoryIndex i.htm", L"DirectoryIndex", L"Indexes", L"i.htm"},
        {L"ExpiresActive on", L"ExpiresActive", L"Indexes", L"On"},
        {L"DefaultType a/b", L"DefaultType", L"FileInfo", L"a/b"},
        {L"FileETag all", L"FileETag", L"FileInfo", L"All"},
        {L"ForceType c/d", L"ForceType", L"FileInfo", L"c/d"},
        {L"AuthName realm", L"AuthName", L"AuthConfig", L"realm"},
        {L"AuthType Digest", L"AuthType", L"AuthConfig", L"Digest"},
        {L"User www", L"User", L"UserInfo", L"www"},
    };
    for (const permit_case& k : cases) {
        SCOPED_TRACE(cl::utf16_to_utf8(k.line));
        const directive_entry* entry = find_directive(k.name);
        ASSERT_NE(entry, nullptr);
        ASSERT_NE(entry->get(config_info()), k.applied);
        std::wstring others = L"AllowOverride None";
        for (const wchar_t* w : class_words)
            if (k.admitted_by && std::wstring_view(w) != k.admitted_by)
                others += L" " + std::wstring(w);
        config_info without;
        lines(without, {others.c_str(), k.line});
        EXPECT_EQ(entry->get(without) == k.applied, k.admitted_by == nullptr);
        if (!k.admitted_by) continue;
        config_info with;
        const std::wstring only = L"AllowOverride " + std::wstring(k.admitted_by);
        lines(with, {only.c_str(), k.line});
        EXPECT_EQ(entry->get(with), k.applied);
    }
}

} // namespace
