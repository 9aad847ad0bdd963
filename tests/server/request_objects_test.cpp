/*
 * Tests the objects a request handler works with: the in-memory response files, the header record
 * built from a kernel request, the CGI variables derived from that record, and run_request, which
 * joins a record, its variables and a configuration before calling the handler. Fixture tests take
 * requests and configurations from request_fixture, whose host_ table supplies looked-up values
 * such as a user's password. Several tests change state held by the process, such as the
 * impersonator, the CGI values, the method table, named mutexes and script timers. The
 * impersonator and CGI values are set back at the end of their tests, while the row added to the
 * method table is not removed.
 */
#include "request_test_support.h"
#include "server/access/access_checker.h"
#include "server/method_table.h"
#include "server/named_mutex.h"
#include "server/request_processor.h"
#include "server/response_files.h"
#include "server/run_request.h"

#include <gtest/gtest.h>

#include <thread>

using namespace request_test;

namespace {

TEST(ResponseFiles, StringFileIsConsumedByReads) {
    string_file f("0123456789abcde");
    EXPECT_EQ(f.size(), 15);
    char buf[16] = {};
    // Reads consume the text: size reports what is still unread, so 15 becomes 5 after reading 10
    // and 0 after the last 5.
    EXPECT_EQ(f.read(buf, 10), 10);
    EXPECT_EQ(std::string(buf, 10), "0123456789");
    EXPECT_EQ(f.size(), 5);
    EXPECT_EQ(f.read(buf, 10), 5);
    EXPECT_EQ(std::string(buf, 5), "abcde");
    EXPECT_EQ(f.read(buf, 10), 0);
    EXPECT_EQ(f.size(), 0);
    // Writing to a read-only text changes nothing and claims the length.
    EXPECT_EQ(f.write("xy", 2), 2);
    EXPECT_EQ(f.size(), 0);
}

TEST(ResponseFiles, WriteableStringFileStopsAtItsLimit) {
    // The limit bounds the bytes held at once: 32760 written leaves room for 8, so a 20-byte write
    // is cut to 8 and the next one takes 0.
    writeable_string_file f(32768);
    const std::string big(32760, 'a');
    EXPECT_EQ(f.write(big.data(), static_cast<int64_t>(big.size())), 32760);
    const std::string more(20, 'b');
    EXPECT_EQ(f.write(more.data(), 20), 8);
    EXPECT_EQ(f.size(), 32768);
    EXPECT_EQ(f.write(more.data(), 20), 0);
    // Reading makes room again: the limit bounds what is held.
    std::string out(100, '\0');
    // Taking 100 bytes out frees 100 bytes of room, enough for the whole 20-byte write.
    EXPECT_EQ(f.read(out.data(), 100), 100);
    EXPECT_EQ(f.write(more.data(), 20), 20);
}

TEST(ResponseFiles, NulFileHasNothingAndRefusesRanges) {
    nul_file f;
    char c;
    EXPECT_EQ(f.size(), 0);
    EXPECT_EQ(f.read(&c, 1), 0);
    // Writes are accepted and reported in full but kept nowhere, as the size of 0 shows.
    EXPECT_EQ(f.write("abc", 3), 3);
    EXPECT_EQ(f.modified_time_text(), "");
    EXPECT_EQ(f.etag(), "");
    // Neither the empty file nor a text file accepts byte ranges.
    EXPECT_FALSE(f.set_ranges({{0, 1}}));
    string_file s("hello");
    EXPECT_FALSE(s.set_ranges({{0, 1}}));
}

TEST(RequestData, UnknownHeadersIgnoreCaseAndKnownOnesAreNotSearched) {
    http_request_data d;
    d.unknown_headers["If"] = "(<x>)";
    d.known_headers[http_header_host] = "example";
    // Names in unknown_headers match whatever their case.
    EXPECT_EQ(d.get_header("if"), "(<x>)");
    EXPECT_EQ(d.get_header("IF"), "(<x>)");
    // get_header looks only in unknown_headers, so a header held in a known slot such as Host
    // reads as empty here.
    EXPECT_EQ(d.get_header("Host"), "");
}

TEST(RequestData, KnownHeadersComeFromTheSlotsTheRecordSaysItsHeadFilled) {
    // Each bit of filled_headers marks one known-header slot by its index; 0 means every slot is
    // read, otherwise a slot whose bit is clear reads as empty even when it holds text.
    const uint64_t host = uint64_t{1} << khttp::header_host;
    const uint64_t agent = uint64_t{1} << khttp::header_user_agent;
    const struct {
        uint64_t filled;
        const char *host, *agent;
    } cases[] = {
        {0, "h", "a"},            // made elsewhere: every slot is read
        {host | agent, "h", "a"}, // both filled by the head
        {host, "h", ""},          // the agent's slot holds what an older head left
        {agent, "", "a"},
    };
    for (const auto& c : cases) {
        khttp::request k;
        k.known_headers[khttp::header_host] = "h";
        k.known_headers[khttp::header_user_agent] = "a";
        k.unknown_headers = {{"X-One", "1"}};
        k.filled_headers = c.filled;
        const auto d = make_request_data(k, win32::systemtime{});
        EXPECT_EQ(d->header(http_header_host), c.host) << c.filled;
        EXPECT_EQ(d->header(http_header_user_agent), c.agent) << c.filled;
        EXPECT_EQ(d->get_header("x-one"), "1") << c.filled;
    }
}

// Values of one name in any case are joined with ", " in arrival order, and an empty value adds
// nothing: {"", "2"} gives "2" with no leading separator, and {"1", ""} gives "1".
TEST(RequestData, ANameThatCameMoreThanOnceKeepsEveryValue) {
    using fields = std::vector<std::pair<std::string, std::string>>;
    const struct {
        fields sent;
        const char* joined;
    } cases[] = {
        {{{"X-Rep", "1"}, {"x-rep", "2"}}, "1, 2"},
        {{{"X-Rep", "1"}, {"X-Other", "o"}, {"X-REP", "3"}}, "1, 3"},
        {{{"X-Rep", ""}, {"X-Rep", "2"}}, "2"},
        {{{"X-Rep", "1"}, {"X-Rep", ""}}, "1"},
    };
    for (const auto& c : cases) {
        khttp::request k;
        k.unknown_headers = c.sent;
        const auto d = make_request_data(k, win32::systemtime{});
        EXPECT_EQ(d->get_header("x-rep"), c.joined) << c.joined;
        // In the spelling that came first.
        EXPECT_EQ(d->unknown_headers.find(std::string_view("x-rep"))->first, "X-Rep");
    }
}

TEST(CgiVariables, HeaderNames) {
    // The name is upper-cased and each '-' becomes '_'; other signs stay, so
    // "transferMode.dlna.org" keeps its dots.
    EXPECT_EQ(cgi_header_variable_name("User-Agent"), "HTTP_USER_AGENT");
    EXPECT_EQ(cgi_header_variable_name("X-Forwarded-For"), "HTTP_X_FORWARDED_FOR");
    EXPECT_EQ(cgi_header_variable_name("transferMode.dlna.org"), "HTTP_TRANSFERMODE.DLNA.ORG");
}

class CgiVariablesFixture : public request_fixture {};

TEST_F(CgiVariablesFixture, CreationAndRunVariables) {
    // The three values fill SERVER_SOFTWARE, DOCUMENT_ROOT and _TSKQVL_PRIVATE_DIR; they are set
    // back to empty at the end so later tests see the defaults.
    set_cgi_values({"tq/1.0", "/srv/pub/", "/srv/private/"});
    auto r = get_request("");
    r->info = cl::make_sh<req_info>();
    r->info->set("SERVER_NAME", "127.0.0.1");
    r->data->version = 100;
    r->data->known_headers[http_header_user_agent] = "agent/1";
    r->data->known_headers[http_header_referer] = "http://a/";
    r->data->unknown_headers["X-Forwarded-For"] = "10.0.0.1";
    set_request_variables(*r);
    const req_info& v = *r->info;
    EXPECT_EQ(v.get("SERVER_SOFTWARE"), "tq/1.0");
    EXPECT_EQ(v.get("SERVER_PROTOCOL"), "HTTP/1.1");
    EXPECT_EQ(v.get("GATEWAY_INTERFACE"), "CGI/1.1");
    EXPECT_EQ(v.get("DOCUMENT_ROOT"), "/srv/pub/");
    EXPECT_EQ(v.get("_TSKQVL_PRIVATE_DIR"), "/srv/private/");
    EXPECT_EQ(v.get("SERVER_NAME"), "127.0.0.1"); // no Host header
    // Both body variables exist even without a body, holding empty text.
    EXPECT_TRUE(v.has("CONTENT_LENGTH"));
    EXPECT_TRUE(v.has("CONTENT_TYPE"));
    EXPECT_EQ(v.get("CONTENT_LENGTH"), "");
    EXPECT_EQ(v.get("REDIRECT_STATUS"), "200");
    EXPECT_EQ(v.get("HTTP_USER_AGENT"), "agent/1");
    EXPECT_EQ(v.get("HTTP_X_FORWARDED_FOR"), "10.0.0.1");
    // Setting the variables also copies User-Agent and Referer onto the request itself.
    EXPECT_EQ(r->user_agent, "agent/1");
    EXPECT_EQ(r->referer, "http://a/");
    EXPECT_TRUE(r->close_connection); // HTTP/1.0 without Connection
    set_cgi_values({});
}

TEST_F(CgiVariablesFixture, HostAndConnection) {
    auto r = get_request("");
    r->data->known_headers[http_header_host] = "www.example";
    r->data->known_headers[http_header_connection] = "close";
    set_request_variables(*r);
    // A Host header replaces the SERVER_NAME already in the variables.
    EXPECT_EQ(r->info->get("SERVER_NAME"), "www.example");
    EXPECT_TRUE(r->close_connection);
    auto k = get_request("");
    k->data->version = 100;
    // With version 100 and a Keep-Alive Connection header the connection stays open, unlike the
    // same version without one.
    k->data->known_headers[http_header_connection] = "Keep-Alive";
    set_request_variables(*k);
    EXPECT_FALSE(k->close_connection);
}

TEST_F(CgiVariablesFixture, ProxyHeaderAndUnderscoreNamesGetNoVariable) {
    auto r = get_request("");
    r->data->unknown_headers["Proxy"] = "http://evil:8080/";
    r->data->unknown_headers["X-Foo"] = "right";
    // A name with '_' gets no variable, so "X_Foo" cannot replace the HTTP_X_FOO made from
    // "X-Foo", and "Content_Length" makes no HTTP_CONTENT_LENGTH.
    r->data->unknown_headers["X_Foo"] = "wrong";
    r->data->unknown_headers["Content_Length"] = "99";
    set_request_variables(*r);
    // The Proxy header is the one dash-free name here that gets no HTTP_ variable.
    EXPECT_FALSE(r->info->has("HTTP_PROXY"));
    EXPECT_EQ(r->info->get("HTTP_X_FOO"), "right");
    EXPECT_FALSE(r->info->has("HTTP_CONTENT_LENGTH"));
}

TEST_F(CgiVariablesFixture, DlnaTransferModeIsEchoed) {
    auto r = get_request("");
    r->data->unknown_headers["transferMode.dlna.org"] = "Streaming";
    set_request_variables(*r);
    // This header is copied to the response headers as well as made a variable; a request without
    // it adds nothing to the response.
    EXPECT_EQ(r->headers->get("transferMode.dlna.org"), "Streaming");
    EXPECT_EQ(r->info->get("HTTP_TRANSFERMODE.DLNA.ORG"), "Streaming");
    auto plain = get_request("");
    set_request_variables(*plain);
    EXPECT_EQ(plain->headers->get("transferMode.dlna.org"), "");
}

TEST(CgiVariables, AuthenticationVariables) {
    auth_info a;
    a.user_name = "ann";
    a.auth_type_name = "Digest";
    a.realm = "home";
    a.require_text = "valid-user";
    a.user_file = "/u.txt";
    cl::sh_ptr<req_info> info = cl::make_sh<req_info>();
    // Each auth_info field lands in its own variable, the realm, require text and user file under
    // the _TSKQVL_ names.
    set_cgi_auth_variables(a, *info);
    EXPECT_EQ(info->get("REMOTE_USER"), "ann");
    EXPECT_EQ(info->get("AUTH_TYPE"), "Digest");
    EXPECT_EQ(info->get("_TSKQVL_AUTHNAME"), "home");
    EXPECT_EQ(info->get("_TSKQVL_REQUIRE"), "valid-user");
    EXPECT_EQ(info->get("_TSKQVL_AUTHUSERFILE"), "/u.txt");
}

// A handler that notes that it ran and what it saw.
struct probe_request : http_request {
    probe_request() : http_request(cl::make_sh<response_headers>()) {}
    // Counts its runs, records whether a request mutex was attached by the time it ran, and
    // returns answer as its result.
    handler_result handle() override {
        ++runs;
        mutex_seen = request_mutex != nullptr;
        return answer;
    }
    int runs = 0;
    int answer = 0;
    bool mutex_seen = false;
};

struct refusing_impersonator : request_impersonator {
    // Records the credentials it was handed and refuses every one of them.
    bool impersonate(const std::wstring& user, const std::wstring& password) override {
        last_user = user;
        last_password = password;
        return false;
    }
    std::wstring last_user, last_password;
};

class RunRequest : public request_fixture {};

TEST_F(RunRequest, FailedImpersonationAnswers403WithoutTheHandler) {
    refusing_impersonator imp;
    set_request_impersonator(&imp);
    auto config = config_for("");
    config->user = L"nobody-here";
    config->userpwd = L"/users.txt";
    config->lock_file = L"m1";
    // host_ maps the password file and user to "secret", which run_request must look up and pass
    // to the impersonator.
    host_.values[{"/users.txt", "nobody-here"}] = "secret";
    probe_request r;
    auto info = cl::make_sh<req_info>();
    info->config = config;
    // The refusal gives 403 before the handler runs and before the lock_file mutex is taken, so
    // request_mutex stays null.
    EXPECT_EQ(run_request(r, nullptr, std::make_shared<http_request_data>(), info, true), 403);
    EXPECT_EQ(r.runs, 0);
    EXPECT_EQ(r.request_mutex, nullptr);
    EXPECT_EQ(imp.last_user, L"nobody-here");
    EXPECT_EQ(imp.last_password, L"secret");
    // The impersonator is process-wide, so it is removed before imp goes out of scope.
    set_request_impersonator(nullptr);
}

TEST_F(RunRequest, HandlerResultAndSharedMutex) {
    auto config = config_for("");
    config->lock_file = L"shared";
    probe_request first, second;
    auto info1 = cl::make_sh<req_info>();
    info1->config = config;
    auto info2 = cl::make_sh<req_info>();
    info2->config = config;
    first.answer = 405;
    // The handler's own result is passed back unchanged as the result of run_request.
    EXPECT_EQ(run_request(first, nullptr, std::make_shared<http_request_data>(), info1, false),
              405);
    EXPECT_EQ(run_request(second, nullptr, std::make_shared<http_request_data>(), info2, false), 0);
    EXPECT_TRUE(first.mutex_seen);
    ASSERT_NE(first.request_mutex, nullptr);
    // Both hold the same object; only the first request owns it.
    EXPECT_EQ(first.request_mutex, second.request_mutex);
    EXPECT_TRUE(first.request_mutex->owned_by(&first));
    EXPECT_FALSE(first.request_mutex->owned_by(&second));
    // The mutex name is the lock_file value under a fixed global prefix, so requests with the same
    // lock_file share one mutex.
    EXPECT_EQ(first.request_mutex->name(), L"Global\\Teskqvel\\http_request_mutexes\\shared");
    // The second request got its variables too, although the first still owns the mutex.
    EXPECT_EQ(second.info->get("REDIRECT_STATUS"), "200");
}

TEST_F(RunRequest, WithoutVariablesAConfigurationIsMade) {
    probe_request r;
    auto data = std::make_shared<http_request_data>();
    data->method = "GET";
    data->path = L"/<bad>";
    // With no variables passed, run_request makes a req_info and a configuration and points the
    // variables at the record; the handler still runs, even for a path holding '<' and '>'.
    EXPECT_EQ(run_request(r, nullptr, data, nullptr, false), 0);
    ASSERT_TRUE(r.info);
    ASSERT_NE(r.config(), nullptr);
    EXPECT_EQ(r.info->data, data.get());
    EXPECT_EQ(r.runs, 1);
}

struct throwing_request : http_request {
    throwing_request() : http_request(cl::make_sh<response_headers>()) {}
    handler_result handle() override { throw std::runtime_error("boom"); }
};

TEST_F(RunRequest, AnExceptionBecomesA500) {
    throwing_request r;
    auto info = cl::make_sh<req_info>();
    info->config = config_for("");
    // An exception thrown by the handler is caught and turned into status 500.
    EXPECT_EQ(run_request(r, nullptr, std::make_shared<http_request_data>(), info, false), 500);
}

TEST(NamedMutex, OwnershipWaitsAndRelease) {
    int a = 0, b = 0;
    bool existed = true;
    // The third argument asks for ownership, so a owns the mutex and existed reports that the name
    // was new.
    auto m = named_mutex::create(L"test-mutex", &a, true, &existed);
    EXPECT_FALSE(existed);
    auto again = named_mutex::create(L"test-mutex", &b, true, &existed);
    EXPECT_TRUE(existed);
    EXPECT_EQ(m, again);
    // While a owns it, b's 10-unit wait fails and b cannot release it.
    EXPECT_FALSE(m->wait(&b, 10));
    EXPECT_FALSE(m->release(&b));
    std::thread t([&] { EXPECT_TRUE(m->wait(&b, 0xFFFFFFFFu)); });
    // Releasing by a lets the thread's wait succeed, after which b owns the mutex.
    EXPECT_TRUE(m->release(&a));
    t.join();
    EXPECT_TRUE(m->owned_by(&b));
    EXPECT_TRUE(m->release(&b));
    m.reset();
    again.reset();
    // Once nobody holds it the name makes a new mutex.
    auto fresh = named_mutex::create(L"test-mutex", &a, false, &existed);
    EXPECT_FALSE(existed);
    EXPECT_FALSE(fresh->owned_by(&a));
}

TEST(ScriptTiming, StartAndStop) {
    // Stopping a name that is not running gives 0, as does stopping a timer a second time.
    EXPECT_EQ(script_timing_stop("never-started"), 0u);
    script_timing_start("s1");
    (void)script_timing_stop("s1");
    EXPECT_EQ(script_timing_stop("s1"), 0u); // a second stop
    script_timing_start("s2");
    script_timing_start("s2");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Starting a name twice still leaves one running timer, and after a 2 ms sleep its stop
    // reports at least 1000.
    EXPECT_GE(script_timing_stop("s2"), 1000u);
}

// Only the server's own reading methods may fetch an access file itself
// (through its folder's login); any other method, known or not, is refused.
TEST(MethodTable, OnlyTheReadingRowsRead) {
    const struct {
        const char* name;
        bool reads;
    } cases[] = {
        {"GET", true},       {"HEAD", true}, {"POST", true},  {"OPTIONS", true}, {"get", false},
        {"PROPFIND", false}, {"PUT", false}, {"BREW", false}, {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(method_reads(c.name), c.reads) << c.name;
}

TEST(RequestClasses, ConstructorsAndPlaceholders) {
    auto h = cl::make_sh<response_headers>();
    http_error_request e304(h, 304), e404(h, 404), e205(h, 205);
    // Status codes 304 and 205 give an error response with no body; 404 keeps its body and takes
    // its reason text from status_text.
    EXPECT_TRUE(e304.no_body);
    EXPECT_TRUE(e205.no_body);
    EXPECT_FALSE(e404.no_body);
    EXPECT_EQ(e404.status_code, 404);
    EXPECT_EQ(e404.reason, std::string(status_text(404)));
    EXPECT_EQ(e404.mode, mode_get);
    proxy_request proxy(h);
    // A proxy request forwards in pieces of 4096 bytes.
    EXPECT_EQ(proxy.piece_size, 4096u);
    EXPECT_EQ(proxy.handle(), 500); // nothing to forward without request data
    http_script_request script(h, L"/x.js");
    EXPECT_EQ(script.script_target, L"/x.js");
    // A script request starts with an empty response file.
    EXPECT_EQ(script.file().size(), 0);
}

// The server's own methods are there from the start; methods added later
// follow them in "Allow", and a name is never taken twice.
TEST(RequestClasses, MethodTable) {
    ASSERT_NE(find_method("GET"), nullptr);
    EXPECT_FALSE(find_method("GET")->may_block);
    EXPECT_FALSE(find_method("OPTIONS")->may_block);
    // A POST moves to a pool thread only where it blocks.
    EXPECT_FALSE(find_method("POST")->may_block);
    EXPECT_EQ(find_method("get"), nullptr);
    EXPECT_EQ(find_method("TRACE"), nullptr);
    const std::string before = allow_list();
    EXPECT_EQ(before.rfind("GET,HEAD,POST,OPTIONS", 0), 0u);
    // The lambda has no captures, so it can serve as the row's make function; the GET row tries to
    // take a name already in the table.
    static constexpr method_row rows[] = {
        {"XTEST",
         [](cl::sh_ptr<response_headers> h) -> std::unique_ptr<http_request> {
             return std::make_unique<http_error_request>(std::move(h), 418);
         },
         true},
        {"GET", nullptr, true},
    };
    add_methods(rows, std::size(rows));
    ASSERT_NE(find_method("XTEST"), nullptr);
    EXPECT_TRUE(find_method("XTEST")->may_block);
    EXPECT_EQ(static_cast<http_error_request&>(
                  *find_method("XTEST")->make(cl::make_sh<response_headers>()))
                  .status_code,
              418);
    // The repeated GET row changed nothing: GET keeps may_block false and is not listed twice in
    // Allow.
    EXPECT_FALSE(find_method("GET")->may_block);
    // Only the new name is appended to Allow, after the server's own methods.
    EXPECT_EQ(allow_list(), before + ",XTEST");
}

TEST(RequestClasses, DestructionWaitsForHandedOffWork) {
    std::atomic<bool> finished{false};
    std::thread worker;
    {
        http_get_request r(cl::make_sh<response_headers>(), mode_get);
        // Once work has started, destroying the request waits until work_done is called.
        r.work_started();
        worker = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            finished = true;
            r.work_done();
        });
    }
    EXPECT_TRUE(finished);
    worker.join();
}

} // namespace
