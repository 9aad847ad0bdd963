// The access check, with a stand-in credential scheme: the Authorization
// header carries "user:password" in plain text.
#include "core/tree_root.h"
#include "server/access/access_checker.h"
#include "server/access/access_decision.h"
#include "server_test_support.h"

using test_support::server_fixture;

namespace {

// The user name is the text before the first colon, or the whole header when there is no colon.
// `verify` compares the text after the colon with the stored password.
class plain_scheme : public auth_scheme {
  public:
    std::string user_name(const access_checker& c, int32_t) override {
        auto colon = c.authorization().find(':');
        return colon == std::string::npos ? c.authorization() : c.authorization().substr(0, colon);
    }
    void add_challenge(access_checker& c, int32_t type, const std::string& realm,
                       bool stale) override {
        // The challenge is the type's name and the quoted realm, with " stale" appended when
        // asked. `verify` never reports stale.
        c.challenge_headers().add("WWW-Authenticate", std::string(auth_type_names[type]) +
                                                          " realm=\"" + realm + "\"" +
                                                          (stale ? " stale" : ""));
    }
    bool verify(access_checker& c, int32_t, const std::string&, const std::string& password,
                bool& stale) override {
        ++verifications;
        // Records how many counts the configuration held while a password was being checked; the
        // last test compares this between its two decision paths.
        count_seen = c.config().count();
        auto colon = c.authorization().find(':');
        stale = false;
        bool ok = colon != std::string::npos && c.authorization().substr(colon + 1) == password;
        if (ok) c.success_headers().add("Authentication-Info", "ok");
        return ok;
    }
    int verifications = 0;
    int count_seen = 0; // the configuration's count while a password was checked
};

class access_check : public server_fixture {
  protected:
    // Trace level 2 makes each check log its authorization line. `users.txt` must exist on disk,
    // but the passwords come from `host_.values`, keyed by file path and user name.
    void SetUp() override {
        server_fixture::SetUp();
        set_auth_scheme(&scheme_);
        set_trace_level(2);
        users_ = pub() + L"users.txt";
        write_file(pub_path() / "users.txt", "x");
        host_.values[{cl::utf16_to_utf8(users_), "alice"}] = "secret";
        host_.values[{cl::utf16_to_utf8(users_), "bob"}] = "pw";
    }
    void TearDown() override {
        // Resets the scheme to none so later tests use the default scheme.
        set_auth_scheme(nullptr);
        server_fixture::TearDown();
    }
    cl::sh_ptr<config_info> config(std::initializer_list<const wchar_t*> ls,
                                   const std::wstring& file = L"page.html") {
        // The configuration reads from `pub()` and applies to its "area/" folder. The sink is
        // emptied after parsing, so a test's trace holds only the checker's lines.
        cl::sh_ptr<config_info> c(new config_info);
        c->directory_being_read = pub();
        c->directory = pub() + L"area/";
        c->file_name = file;
        lines(*c, ls);
        sink_.take();
        return c;
    }

    plain_scheme scheme_;
    std::wstring users_;
    auth_info info_;
};

TEST_F(access_check, no_auth_type_means_no_authentication) {
    // With no AuthType, "Require valid-user" is not enforced: the check passes and no user is
    // recorded.
    auto c = config({L"Require valid-user"});
    access_checker a(c, info_, "alice:secret");
    EXPECT_TRUE(a.result());
    EXPECT_FALSE(a.auth_applies());
    EXPECT_EQ(info_.user_name, "");
}

TEST_F(access_check, basic_with_all_granted_is_left_to_check_require) {
    auto c = config({L"AuthType Basic", L"Require all granted"});
    std::string user = "unchanged";
    // "Require all granted" passes without authentication, and the caller's user string is not
    // written.
    access_checker a(c, info_, "alice:wrong", &user);
    EXPECT_TRUE(a.result());
    EXPECT_FALSE(a.auth_applies());
    EXPECT_EQ(user, "unchanged");
}

TEST_F(access_check, valid_user_with_right_and_wrong_password) {
    auto c = config(
        {L"AuthType Basic", L"AuthName Zone", L"AuthUserFile users.txt", L"Require valid-user"});
    std::string user;
    access_checker ok(c, info_, "alice:secret", &user);
    EXPECT_TRUE(ok.result());
    EXPECT_TRUE(ok.auth_applies());
    EXPECT_EQ(user, "alice");
    EXPECT_EQ(info_.auth_type_name, "Basic");
    EXPECT_EQ(info_.realm, "Zone");
    EXPECT_EQ(info_.require_text, "valid-user");
    EXPECT_EQ(info_.user_file, cl::utf16_to_utf8(users_));
    EXPECT_EQ(ok.success_headers().get("Authentication-Info"), "ok");
    EXPECT_EQ(host_.last_field, "alice")
        << "hash-list users are looked up with their name as field";
    EXPECT_EQ(sink_.take(), "authorization: [alice:secret]\n");

    // The same configuration with a wrong password gives 401 and a challenge carrying the realm
    // from AuthName.
    access_checker bad(c, info_, "alice:nope");
    EXPECT_FALSE(bad.result());
    EXPECT_EQ(bad.status_code(), 401u);
    EXPECT_EQ(bad.challenge_headers().get("WWW-Authenticate"), "Basic realm=\"Zone\"");
}

TEST_F(access_check, user_list_not_matched_is_challenged_with_trace) {
    auto c = config({L"AuthType Digest", L"AuthUserFile users.txt", L"Require user a b"});
    access_checker a(c, info_, "alice:secret");
    EXPECT_FALSE(a.result());
    EXPECT_EQ(a.status_code(), 401u);
    // The user list is checked before any password, so `verify` never runs for an unlisted user.
    EXPECT_EQ(scheme_.verifications, 0);
    EXPECT_EQ(sink_.take(), "authorization: [alice:secret]\nRequirement not matched: alice\n");
    auto d = config({L"AuthType Digest", L"AuthUserFile users.txt", L"Require user bob alice"});
    EXPECT_TRUE(access_checker(d, info_, "alice:secret").result());
}

TEST_F(access_check, group_membership) {
    write_file(pub_path() / "groups.txt", "x");
    // Members are separated by whitespace, here two spaces. A prefix such as "caro" is not a
    // member, and an empty group-file path matches nobody.
    host_.values[{cl::utf16_to_utf8(pub()) + "groups.txt", "staff"}] = "carol  alice";
    // Any one of the listed groups is enough: "nobody" does not contain alice, but "staff" does.
    auto c = config({L"AuthType Basic", L"AuthUserFile users.txt", L"AuthGroupFile groups.txt",
                     L"Require group nobody staff"});
    EXPECT_TRUE(access_checker(c, info_, "alice:secret").result());
    EXPECT_FALSE(access_checker(c, info_, "bob:pw").result());
    EXPECT_TRUE(user_in_group(pub() + L"groups.txt", "staff", "carol"));
    EXPECT_FALSE(user_in_group(pub() + L"groups.txt", "staff", "caro"));
    EXPECT_FALSE(user_in_group(L"", "staff", "carol"));
}

TEST_F(access_check, missing_user_and_missing_password_are_challenged) {
    auto c = config({L"AuthType Basic", L"AuthUserFile users.txt", L"Require valid-user"});
    access_checker none(c, info_, "");
    EXPECT_FALSE(none.result());
    EXPECT_EQ(sink_.take(), "authorization: []\nNo user name given for authentication\n");
    // A user without a stored password is refused even with an empty password.
    access_checker nopw(c, info_, "mallory:");
    EXPECT_FALSE(nopw.result());
    EXPECT_EQ(scheme_.verifications, 0);
    EXPECT_EQ(sink_.take(), "authorization: [mallory:]\nno password given for authentication\n");
}

// Each parameter is a user name containing a path separator, a dot name or a control character.
class unsafe_user : public access_check, public ::testing::WithParamInterface<const char*> {};

TEST_P(unsafe_user, is_refused_before_any_file_is_read) {
    auto c = config({L"AuthType Basic", L"AuthUserFile users.txt", L"Require valid-user"});
    int before = host_.lookups;
    access_checker a(c, info_, std::string(GetParam()) + ":pw");
    EXPECT_FALSE(a.result());
    // No lookup count may change, so the name is rejected before any user file is consulted.
    EXPECT_EQ(host_.lookups, before);
    EXPECT_NE(sink_.take().find("invalid user name: "), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(table, unsafe_user,
                         ::testing::Values("a/b", "a\\b", ".", "..", "a\tb", "a\x7f"));

TEST_F(access_check, user_folders_give_profile_password_and_private_directory) {
    std::filesystem::create_directories(pub_path() / "people" / "alice");
    write_file(pub_path() / "people" / "bob", "not a folder");
    host_.values[{cl::utf16_to_utf8(pub()) + "people/alice/profile.txt", "password"}] = "p1";
    // AuthUserFile names a folder, so the password comes from the field "password" in
    // people/<user>/profile.txt, and the user gets a private folder under private/<user>/.
    auto c = config({L"AuthType Basic", L"AuthUserFile people", L"Require valid-user"});
    ASSERT_EQ(c->auth_user_file, pub() + L"people");
    access_checker ok(c, info_, "alice:p1");
    EXPECT_TRUE(ok.result());
    EXPECT_EQ(info_.private_dir, pub() + L"private/alice/");
    EXPECT_EQ(host_.last_field, "password");

    auth_info other;
    // "bob" exists as a file, not a folder, so there is no profile and no private folder.
    access_checker no_folder(c, other, "bob:p1");
    EXPECT_FALSE(no_folder.result());
    EXPECT_EQ(other.private_dir, L"");
    EXPECT_NE(sink_.take().find("invalid user profile name: " + cl::utf16_to_utf8(pub()) +
                                "people/bob/profile.txt\n"),
              std::string::npos);
}

// This system serves its access files, but only to an authenticated user.
TEST_F(access_check, access_file_itself_always_needs_a_valid_user) {
    // The uppercase ".HTACCESS" with no configuration lines still gets the built-in Digest,
    // ".htaccess" realm and valid-user requirement, so the access-file name matches regardless of
    // case.
    auto c = config({}, L".HTACCESS");
    access_checker a(c, info_, "");
    EXPECT_FALSE(a.result());
    EXPECT_TRUE(a.auth_applies());
    EXPECT_EQ(info_.auth_type_name, "Digest");
    EXPECT_EQ(info_.realm, ".htaccess");
    EXPECT_EQ(info_.require_text, "valid-user");
    EXPECT_EQ(a.challenge_headers().get("WWW-Authenticate"), "Digest realm=\".htaccess\"");
}

// Every name the access files had while the configuration was read stays an
// access file's name: none of them goes to a client without a login, nor to
// a road that reads files for another target.
TEST_F(access_check, every_name_an_access_file_had_needs_a_valid_user) {
    const struct {
        const wchar_t* file;
        bool access_file;
    } rows[] = {
        {L".htaccess", true}, {L".acl", true},      {L".CONF", true},
        {L"acl", false},      {L".acl.bak", false}, {L"page.html", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(cl::utf16_to_utf8(row.file));
        // AccessFilename adds ".acl" and ".conf", and ".CONF" matches ".conf" regardless of case,
        // while "acl" and ".acl.bak" match neither. Since the rule grants everyone, only access
        // files refuse an empty authorization.
        auto c = config({L"Require all granted", L"AccessFilename .acl", L"AccessFilename .conf"},
                        row.file);
        access_checker a(c, info_, "");
        EXPECT_EQ(a.result(), !row.access_file);
        EXPECT_EQ(is_access_file(*c, pub() + L"area/" + row.file), row.access_file);
    }
}

TEST_F(access_check, invalid_require_is_challenged) {
    // "Require ip" is not an accepted form, so the check refuses and traces the reason.
    auto c = config({L"AuthType Basic", L"AuthUserFile users.txt", L"Require ip 1.2.3.4"});
    access_checker a(c, info_, "alice:secret");
    EXPECT_FALSE(a.result());
    EXPECT_NE(sink_.take().find("no valid 'Require' specified\n"), std::string::npos);
}

TEST_F(access_check, actual_user_owns_the_folder_below_the_prefix) {
    std::filesystem::create_directories(pub_path() / "home");
    auto c = config({L"AuthType Basic", L"AuthUserFile users.txt", L"Require actual-user home"});
    // The folder below the "home" prefix is "alice", so only alice passes.
    c->directory = pub() + L"home/alice/docs/";
    EXPECT_TRUE(access_checker(c, info_, "alice:secret").result());
    EXPECT_FALSE(access_checker(c, info_, "bob:pw").result());
    // Another spelling is another folder on this file system: neither the
    // prefix nor the user's folder matches in a different case.
    c->directory = pub() + L"home/Alice/";
    EXPECT_FALSE(access_checker(c, info_, "alice:secret").result());
    c->directory = pub() + L"HOME/alice/";
    EXPECT_FALSE(access_checker(c, info_, "alice:secret").result());
}

TEST_F(access_check, default_scheme_is_basic_and_digest) {
    // Without a test scheme the default one applies: the header carries the scheme name and base64
    // credentials.
    set_auth_scheme(nullptr);
    auto c = config(
        {L"AuthType Basic", L"AuthName R", L"AuthUserFile users.txt", L"Require valid-user"});
    EXPECT_TRUE(access_checker(c, info_, "Basic YWxpY2U6c2VjcmV0").result()); // alice:secret
    access_checker a(c, info_, "Basic YWxpY2U6d3Jvbmc=");                     // alice:wrong
    EXPECT_FALSE(a.result());
    EXPECT_EQ(a.status_code(), 401u);
    EXPECT_EQ(a.challenge_headers().get("WWW-Authenticate"), "Basic realm=\"R\"");
}

// A request decides on the configuration it holds for its whole run: that
// decision answers as the one that takes a count of its own, and it takes
// none (a count taken and dropped per request makes the configuration's
// line travel between the cores that serve the same folder).
TEST_F(access_check, a_held_configuration_is_decided_alike_without_a_count) {
    cl::set_document_tree(pub());
    // Its destructor clears the document tree on any exit from the test, so later tests do not
    // inherit `pub()` as the tree.
    struct reset {
        ~reset() { cl::set_document_tree(std::wstring()); }
    } unset;
    const struct {
        const wchar_t* rule;
        const char* file;
        const char* authorization;
        int status;
    } rows[] = {
        {L"Require all granted", "page.html", "", 0},
        {L"Require all denied", "page.html", "", 403},
        {L"Require valid-user", "page.html", "", 401},
        {L"Require valid-user", "page.html", "alice:wrong", 401},
        {L"Require valid-user", "page.html", "alice:secret", 0},
        {L"Require user bob", "page.html", "alice:secret", 401},
        {L"Require all granted", ".htaccess", "", 401}, // its own login, always
    };
    // Status 0 means access is allowed; 401 and 403 are the refusals.
    for (const auto& row : rows) {
        SCOPED_TRACE(cl::utf16_to_utf8(row.rule) + " " + row.file + " " + row.authorization);
        write_file(pub_path() / "area" / row.file, "x");
        auto c = config({L"AuthType Basic", L"AuthUserFile users.txt", row.rule},
                        cl::utf8_to_utf16(row.file));
        // Both decision functions are given the file's full local path, built from the folder and
        // the file name.
        c->local_path = c->directory + c->file_name;
        access_client client;
        client.authorization = row.authorization;
        client.method = "GET";
        // A zero left after the decision means no password was checked, as under "all granted", so
        // the count comparison applies only when `verify` ran.
        scheme_.count_seen = 0;
        // The held decision keeps no configuration in its answer and leaves the count at 1, the
        // fixture's own reference. Any password check saw that same single count.
        const auto held = decide_access_held(client, "GET", c.get(), access_use::request);
        EXPECT_EQ(held->status, row.status);
        EXPECT_FALSE(held->config);
        EXPECT_EQ(c->count(), 1);
        if (scheme_.count_seen != 0) {
            EXPECT_EQ(scheme_.count_seen, 1);
        }
        const int held_seen = scheme_.count_seen;

        // The counted path must answer the same status, user, scope and challenge. It keeps one
        // count in its answer, and when `verify` ran it already saw 2.
        const access_answer counted = decide_access_config(client, "GET", c, access_use::request);
        EXPECT_EQ(counted.status, row.status);
        EXPECT_EQ(counted.auth.user_name, held->auth.user_name);
        EXPECT_EQ(counted.auth_applies, held->auth_applies);
        EXPECT_EQ(counted.challenge->get("WWW-Authenticate"),
                  held->challenge->get("WWW-Authenticate"));
        // The counted answer holds one count, the checker none of its own.
        EXPECT_EQ(counted.config.get(), c.get());
        EXPECT_EQ(c->count(), 2);
        if (held_seen != 0) {
            EXPECT_EQ(scheme_.count_seen, 2);
        }
    }
}

} // namespace
