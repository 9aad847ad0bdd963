// The Digest computation against the published MD5 examples, header
// parameter reading, the nonce table (counts, replays, lifetime, bound, purge)
// and whole Digest logins through the access check.
#include "server/access/auth_digest.h"
#include "server_test_support.h"

#include <ctime>

using test_support::server_fixture;

namespace {

// Each example's expected hex is the response digest_response must produce from the nine inputs,
// in the order user, realm, password, method, uri, nonce, nc, cnonce, qop; the loop names the
// realm when a case fails.
TEST(digest_computation, published_md5_examples) {
    struct example {
        digest_input in;
        const char* response;
    };
    const example examples[] = {
        // The qop="auth" example of RFC 2617.
        {{"Mufasa", "testrealm@host.com", "Circle Of Life", "GET", "/dir/index.html",
          "dcd98b7102dd2f0e8b11d0f600bfb0c093", "00000001", "0a4f113b", "auth"},
         "6629fae49393a05397450978507c4ef1"},
        // The MD5 example of RFC 7616.
        {{"Mufasa", "http-auth@example.org", "Circle of Life", "GET", "/dir/index.html",
          "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v", "00000001",
          "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ", "auth"},
         "8ca523f5e9506fed4657c9700eebdbec"},
    };
    for (const example& e : examples)
        EXPECT_EQ(digest_response(e.in), e.response) << e.in.realm;
    // md5_hex yields lower-case hex, and digest_kd(a, b) is defined as md5_hex of a and b joined
    // by a colon, the identity the hand-built expectations below lean on.
    EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(digest_kd("a", "b"), md5_hex("a:b"));
    // Without qop: KD(HA1, nonce ":" HA2); rspauth uses an empty method.
    digest_input old = examples[0].in;
    old.qop.clear();
    const std::string ha1 = md5_hex("Mufasa:testrealm@host.com:Circle Of Life");
    EXPECT_EQ(digest_response(old),
              digest_kd(ha1, old.nonce + ":" + md5_hex("GET:/dir/index.html")));
    // rspauth differs from the response only in HA2, which hashes an empty method, so HA2 here is
    // md5_hex of ":/dir/index.html".
    EXPECT_EQ(digest_rspauth(old), digest_kd(ha1, old.nonce + ":" + md5_hex(":/dir/index.html")));
}

// auth_param must cope with every quirk in this header: an escaped quote inside a value, a comma
// inside a quoted realm, an unquoted nonce followed by a space before its comma, no space after a
// comma, and spaces around an equals sign.
TEST(digest_computation, header_parameters) {
    const std::string h = "Digest username=\"Mu\\\"fasa\", realm=\"a, b\", nonce=abc ,"
                          " cnonce=\"c1\", nc=00000002,qop=auth, uri = \"/x?a=1\"";
    struct row {
        const char* name;
        const char* value;
    };
    // "opaque" is absent and "b" occurs only inside the quoted realm "a, b", so both must come
    // back empty; a match on raw text instead of on parameter names would find "b".
    for (const row& r : {row{"username", "Mu\"fasa"}, row{"realm", "a, b"}, row{"nonce", "abc"},
                         row{"cnonce", "c1"}, row{"nc", "00000002"}, row{"qop", "auth"},
                         row{"uri", "/x?a=1"}, row{"opaque", ""}, row{"b", ""}})
        EXPECT_EQ(auth_param(h, r.name), r.value) << r.name;

    // The flag picks the user part (true) or the password part (false); the scheme matches
    // regardless of case and a doubled space before the credentials is tolerated.
    EXPECT_EQ(basic_part("Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==", true), "Aladdin");
    EXPECT_EQ(basic_part("basic  QWxhZGRpbjpvcGVuIHNlc2FtZQ==", false), "open sesame");
    // Decoded credentials without a colon yield nothing, and so does any scheme other than Basic.
    EXPECT_EQ(basic_part("Basic QWxhZGRpbg==", true), "") << "no colon";
    EXPECT_EQ(basic_part("Digest QWxhZGRpbjpvcGVuIHNlc2FtZQ==", true), "");

    // domain_path gives the directory relative to the root with a leading slash; a directory equal
    // to the root, above it, or outside it all come out as "/".
    EXPECT_EQ(domain_path(L"/srv/pub/a/b/", L"/srv/pub/"), "/a/b/");
    EXPECT_EQ(domain_path(L"/srv/pub/", L"/srv/pub/"), "/");
    EXPECT_EQ(domain_path(L"/srv/", L"/srv/pub/"), "/");
    EXPECT_EQ(domain_path(L"/elsewhere/deep/path/", L"/srv/pub/"), "/");
}

// The nonce table's clock, moved by the tests.
int64_t fake_now = 1700000000;
int64_t fake_clock() {
    return fake_now;
}

class nonce_table_test : public ::testing::Test {
  protected:
    // The table is cleared so nonces left by other tests neither count toward the bound nor
    // collide, and the limit is saved because one test lowers it.
    void SetUp() override {
        clear_digest_nonces();
        limit_ = digest_nonce_limit();
        fake_now = 1700000000;
        set_digest_clock(fake_clock);
    }
    void TearDown() override {
        set_digest_clock(nullptr);
        set_digest_nonce_limit(limit_);
        clear_digest_nonces();
    }
    std::size_t limit_ = 0;
};

struct count_row {
    uint32_t nc;
    nonce_use want;
    const char* why;
};

// Each row uses one count of the nonce, in order.
void use_in_turn(const std::string& nonce, std::initializer_list<count_row> rows) {
    for (const count_row& r : rows)
        EXPECT_EQ(use_digest_nonce(nonce, r.nc), r.want) << r.nc << ": " << r.why;
}

// Counts are remembered in a window below the highest seen: with 1000 highest, 937 (63 below) is
// still accepted once while 936 (64 below) and 1 are refused as replays.
TEST_F(nonce_table_test, each_count_is_taken_once_and_counts_must_grow) {
    const std::string n = new_digest_nonce();
    // A nonce is 32 characters and two fresh ones differ.
    EXPECT_EQ(n.size(), 32u);
    EXPECT_NE(new_digest_nonce(), n);
    use_in_turn(n, {
                       {1, nonce_use::accepted, "first"},
                       {1, nonce_use::replayed, "repeated"},
                       {3, nonce_use::accepted, "a count may skip"},
                       {2, nonce_use::accepted, "late, within the window, never taken"},
                       {2, nonce_use::replayed, "late and repeated"},
                       {3, nonce_use::replayed, "repeated highest"},
                       {1000, nonce_use::accepted, "far ahead"},
                       {936, nonce_use::replayed, "64 below the highest"},
                       {1, nonce_use::replayed, "far below"},
                       {937, nonce_use::accepted, "63 below the highest"},
                       {999, nonce_use::accepted, "just below the highest"},
                       {999, nonce_use::replayed, "repeated below the highest"},
                       {0xFFFFFFFFu, nonce_use::replayed, "the top count is never taken"},
                       {0, nonce_use::replayed, "a used nonce is not fresh"},
                   });
    // No limit on how many requests a nonce serves within its lifetime.
    const std::string many = new_digest_nonce();
    // Five hundred successive counts all pass, so no per-nonce use limit cuts in.
    for (uint32_t nc = 1; nc <= 500; ++nc)
        ASSERT_EQ(use_digest_nonce(many, nc), nonce_use::accepted) << nc;
    // Without a count the nonce must be fresh, and is used up by it.
    use_in_turn(new_digest_nonce(), {
                                        {0, nonce_use::accepted, "fresh"},
                                        {0, nonce_use::replayed, "again"},
                                        {2, nonce_use::replayed, "used up"},
                                    });
    // A well-formed nonce the table never issued is unknown, not replayed or stale.
    EXPECT_EQ(use_digest_nonce("0123456789abcdef0123456789abcdef", 1), nonce_use::unknown);
}

// The lifetime is 300 seconds from issue: at +299 the nonce is accepted, at +300 every use is
// stale, even a first one or one with a lower count.
TEST_F(nonce_table_test, a_nonce_is_stale_once_its_lifetime_is_up) {
    const std::string n = new_digest_nonce();
    const std::string unused = new_digest_nonce();
    fake_now += 299;
    use_in_turn(n, {{1, nonce_use::accepted, "in time"}});
    fake_now += 1;
    use_in_turn(n, {{2, nonce_use::stale, "time is up"}, {1, nonce_use::stale, "stale first"}});
    use_in_turn(unused, {{0, nonce_use::stale, "time is up, never used"}});
    // Known, so still stale, until the purge forgets it.
    purge_digest_nonces(fake_now - 300 + 900);
    use_in_turn(n, {{3, nonce_use::stale, "not yet purged"}});
    purge_digest_nonces(fake_now - 300 + 901);
    use_in_turn(n, {{4, nonce_use::unknown, "purged"}});
}

// Same 900-second boundary without any use: 899 past issue keeps the nonce, 906 drops it and
// leaves the table empty.
TEST_F(nonce_table_test, purge_by_age) {
    const std::string n = new_digest_nonce();
    const int64_t now = fake_now;
    purge_digest_nonces(now + 899);
    EXPECT_TRUE(digest_nonce_known(n));
    purge_digest_nonces(now + 901 + 5);
    EXPECT_FALSE(digest_nonce_known(n));
    EXPECT_EQ(digest_nonce_count(), 0u);
}

// With the bound at 100, issuing 5001 nonces leaves exactly 100; the oldest are evicted first, and
// the newest is still usable.
TEST_F(nonce_table_test, a_flood_of_challenges_stays_within_the_bound) {
    set_digest_nonce_limit(100);
    const std::string first = new_digest_nonce();
    std::string last;
    for (int i = 0; i < 5000; ++i)
        last = new_digest_nonce();
    EXPECT_EQ(digest_nonce_count(), 100u);
    EXPECT_FALSE(digest_nonce_known(first)) << "the oldest makes room";
    EXPECT_TRUE(digest_nonce_known(last));
    EXPECT_EQ(use_digest_nonce(last, 1), nonce_use::accepted);
}

// Whole logins through the access check with the Basic and Digest schemes.
class digest_login : public server_fixture {
  protected:
    // A scheme override is cleared and a fixed secret set so challenges are made the same way in
    // every test; the user file must exist, and the fixture's host_ map answers the password
    // lookup for alice in that file.
    void SetUp() override {
        server_fixture::SetUp();
        set_auth_scheme(nullptr);
        set_digest_secret("s3cret");
        clear_digest_nonces();
        fake_now = 1700000000;
        set_digest_clock(fake_clock);
        write_file(pub_path() / "users.txt", "x");
        host_.values[{cl::utf16_to_utf8(pub() + L"users.txt"), "alice"}] = "secret";
        cfg_ = cl::sh_ptr<config_info>(new config_info);
        cfg_->directory_being_read = pub();
        // The target sits in area/ below the root being read, which is why challenges carry
        // domain="/area/".
        cfg_->directory = pub() + L"area/";
        cfg_->file_name = L"page.html";
        lines(*cfg_, {L"AuthType Digest", L"AuthName R", L"AuthUserFile users.txt",
                      L"Require valid-user"});
        info_.method = "GET";
        info_.uri = "/area/page.html?x=1";
    }
    void TearDown() override {
        set_digest_clock(nullptr);
        clear_digest_nonces();
        server_fixture::TearDown();
    }

    // A fresh challenge's nonce and opaque.
    std::pair<std::string, std::string> challenge() {
        // A request with no Authorization header is refused and its challenge is parsed back for
        // the nonce and opaque that answers must echo.
        auth_info i = info_;
        access_checker a(cfg_, i, "");
        EXPECT_FALSE(a.result());
        const std::string h = a.challenge_headers().get("WWW-Authenticate");
        EXPECT_EQ(h.rfind("Digest realm=\"R\", domain=\"/area/\", nonce=\"", 0), 0u) << h;
        EXPECT_NE(h.find(", stale=false, qop=\"auth\""), std::string::npos) << h;
        return {auth_param(h, "nonce"), auth_param(h, "opaque")};
    }
    // The response is computed from the given password, so a wrong password still yields a
    // well-formed header; an empty qop leaves out qop, nc and cnonce, giving the older form.
    std::string answer(const std::string& nonce, const std::string& opaque, const std::string& uri,
                       const std::string& nc, const std::string& qop = "auth",
                       const std::string& password = "secret") {
        digest_input in{"alice", "R", password, "GET", uri, nonce, nc, "cn", qop};
        std::string h = "Digest username=\"alice\", realm=\"R\", nonce=\"" + nonce + "\", uri=\"" +
                        uri + "\", response=\"" + digest_response(in) + "\", opaque=\"" + opaque +
                        "\"";
        if (!qop.empty()) h += ", qop=" + qop + ", nc=" + nc + ", cnonce=\"cn\"";
        return h;
    }
    // When stale is asked for, it reports whether the refusal's challenge carried stale=true.
    bool login(const std::string& header, bool* stale = nullptr) {
        auth_info i = info_;
        access_checker a(cfg_, i, header);
        if (stale)
            *stale = a.challenge_headers().get("WWW-Authenticate").find("stale=true") !=
                     std::string::npos;
        return a.result();
    }

    cl::sh_ptr<config_info> cfg_;
    auth_info info_;
};

TEST_F(digest_login, answer_accepted_once_per_count) {
    auto [nonce, opaque] = challenge();
    const std::string h = answer(nonce, opaque, info_.uri, "00000001");
    {
        auth_info i = info_;
        access_checker a(cfg_, i, h);
        ASSERT_TRUE(a.result());
        // rspauth is recomputed from the same inputs, and Authentication-Info must echo qop,
        // cnonce and nc alongside it.
        const std::string rspauth = digest_rspauth(
            {"alice", "R", "secret", "GET", info_.uri, nonce, "00000001", "cn", "auth"});
        EXPECT_EQ(a.success_headers().get("Authentication-Info"),
                  "qop=\"auth\", rspauth=\"" + rspauth + "\", cnonce=\"cn\", nc=00000001");
        EXPECT_EQ(i.user_name, "alice");
    }
    // Stale is for a nonce whose time is up, never for a bad count: a
    // replay must not be sent again without a password.
    struct row {
        int64_t later;
        const char* nc;
        bool ok, stale;
    };
    // After count 1 is taken: 1 again is a replay, 2 and 21 pass, 0 fails because the nonce is no
    // longer fresh, a nine-digit count fails, 22 passes at +299 seconds, and only at +300 is the
    // refusal marked stale.
    for (const row& r : {row{0, "00000001", false, false}, row{0, "00000002", true, false},
                         row{0, "00000021", true, false}, row{0, "00000000", false, false},
                         row{0, "100000022", false, false}, row{299, "00000022", true, false},
                         row{300, "00000023", false, true}}) {
        fake_now += r.later;
        // Starting stale at the opposite of the expected value makes sure login actually writes
        // it.
        bool stale = !r.stale;
        EXPECT_EQ(login(answer(nonce, opaque, info_.uri, r.nc), &stale), r.ok) << r.nc;
        EXPECT_EQ(stale, r.stale) << r.nc;
        // The clock is put back after each row so only the row that asks for it is late.
        fake_now -= r.later;
    }
}

// Each answer changes one part, and each uses a new count so a refusal cannot come from a replay
// instead of the part under test.
TEST_F(digest_login, every_part_of_the_answer_counts) {
    auto [nonce, opaque] = challenge();
    bool stale = true;
    EXPECT_FALSE(login(answer(nonce, opaque, info_.uri, "00000001", "auth", "wrong"), &stale));
    EXPECT_FALSE(stale);
    EXPECT_FALSE(login(answer(nonce, "0000", info_.uri, "00000002"))) << "opaque";
    EXPECT_FALSE(login(answer(nonce, opaque, info_.uri, "00000003", "auth-int"))) << "qop";
    EXPECT_FALSE(login(answer(nonce, opaque, "/area/other.html", "00000004"))) << "uri";
    EXPECT_FALSE(
        login(answer("0123456789abcdef0123456789abcdef", opaque, info_.uri, "00000005"), &stale));
    EXPECT_FALSE(stale) << "unknown nonces are not stale";
    // The target without its query is accepted (some clients leave it out).
    EXPECT_TRUE(login(answer(nonce, opaque, "/area/page.html", "00000006")));
    // A caller that did not give the request target admits no Digest login.
    info_.uri.clear();
    // With no request target recorded, even an answer matching the full target is refused.
    EXPECT_FALSE(login(answer(nonce, opaque, "/area/page.html?x=1", "00000007")));
}

// The older form carries no count, so it consumes the fresh nonce: the first use passes, the
// identical header then fails as a replay, not as stale.
TEST_F(digest_login, older_form_without_qop_needs_a_fresh_nonce) {
    auto [nonce, opaque] = challenge();
    const std::string h = answer(nonce, opaque, info_.uri, "", "");
    auth_info i = info_;
    access_checker a(cfg_, i, h);
    ASSERT_TRUE(a.result());
    EXPECT_EQ(a.success_headers().get("Authentication-Info").find("cnonce"), std::string::npos);
    bool stale = true;
    EXPECT_FALSE(login(h, &stale));
    EXPECT_FALSE(stale) << "a replay";
}

// A realm holding a double quote or a backslash goes out escaped: the
// challenge reads back as one realm and the parameters after it, and a Digest
// answer made for that realm logs in.
TEST_F(digest_login, a_realm_with_quotes_reads_back_whole_from_the_challenge) {
    // Realms with quotes, a backslash, a comma and a fake nonce parameter; both schemes must emit
    // the realm so auth_param reads it back whole.
    const char* realms[] = {"\"Our files\"", "say \"hi\", nonce=\"x", "back\\slash\\", "a, b"};
    for (const char* realm : realms) {
        cfg_->auth_name = realm;
        for (const bool basic : {true, false}) {
            cfg_->auth_type = basic ? auth_basic : auth_digest;
            auth_info i = info_;
            access_checker a(cfg_, i, "");
            ASSERT_FALSE(a.result());
            const std::string h = a.challenge_headers().get("WWW-Authenticate");
            EXPECT_EQ(auth_param(h, "realm"), realm) << h;
            if (basic) continue;
            EXPECT_EQ(auth_param(h, "domain"), "/area/") << h;
            EXPECT_EQ(auth_param(h, "qop"), "auth") << h;
            const std::string nonce = auth_param(h, "nonce");
            ASSERT_TRUE(digest_nonce_known(nonce)) << h;
            digest_input in{"alice", realm,      "secret", "GET", info_.uri,
                            nonce,   "00000001", "c\"n",   "auth"};
            // The client side quotes realm and opaque with quote_string, and sends a cnonce
            // holding an escaped quote that must come back unescaped.
            std::string reply = "Digest username=\"alice\", realm=" + quote_string(realm) +
                                ", nonce=\"" + nonce + "\", uri=\"" + info_.uri +
                                "\", response=\"" + digest_response(in) +
                                "\", opaque=" + quote_string(auth_param(h, "opaque")) +
                                ", qop=auth, nc=00000001, cnonce=\"c\\\"n\"";
            auth_info j = info_;
            access_checker b(cfg_, j, reply);
            EXPECT_TRUE(b.result()) << reply;
            // The client's cnonce is sent back as it was given.
            EXPECT_EQ(auth_param(b.success_headers().get("Authentication-Info"), "cnonce"), "c\"n");
        }
    }
}

// At trace level 3 the authorization header is traced, but only as its scheme followed by
// asterisks; the encoded credentials must not appear.
TEST_F(digest_login, basic_credentials_never_reach_the_trace) {
    set_trace_level(3);
    cl::sh_ptr<config_info> c(new config_info);
    c->directory_being_read = pub();
    c->directory = pub();
    c->file_name = L"page.html";
    lines(*c, {L"AuthType Basic", L"AuthName R", L"AuthUserFile users.txt", L"Require valid-user"});
    auth_info i;
    sink_.take();
    EXPECT_TRUE(access_checker(c, i, "Basic YWxpY2U6c2VjcmV0").result());
    const std::string t = sink_.take();
    EXPECT_NE(t.find("authorization: [Basic ***]"), std::string::npos) << t;
    EXPECT_EQ(t.find("YWxpY2U6c2VjcmV0"), std::string::npos) << t;
}

} // namespace
