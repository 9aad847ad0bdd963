// The blocklist, environment blocks and response headers.
#include "server/access/blocklist.h"
#include "server/env_block.h"
#include "server/http_tables.h"
#include "server/response_headers.h"
#include "server_test_support.h"

#include <cctype>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <sys/stat.h>
#include <thread>

using test_support::server_fixture;

namespace {

class blocklist_test : public server_fixture {
  protected:
    void TearDown() override {
        // The blocklist functions keep one shared set that outlives a test, so it is emptied here,
        // before the base teardown, so that no entry carries over into the next test.
        clear_blocklist();
        server_fixture::TearDown();
    }
    std::filesystem::path file() const { return data_path() / "blocklist.txt"; }
    int64_t mtime_ns() const {
        struct stat st {};
        if (::stat(file().c_str(), &st) != 0) return -1;
        // Joins whole seconds and nanoseconds into one count of nanoseconds, so 2 s and 5 ns give
        // 2000000005; it gives -1 when stat fails, for example when the file is missing.
        return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    }
};

TEST_F(blocklist_test, loading_takes_relative_lines_below_the_public_directory) {
    // The trimmed relative line maps below pub(), and absolute lines stay as written. The comment
    // line and the blank line add nothing.
    write_file(file(), "# comment\n\n  private/x  \n/srv/data/\n/\n");
    load_blocklist();
    EXPECT_TRUE(is_blocked(pub() + L"private/x"));
    EXPECT_TRUE(is_blocked(pub() + L"private/x/"));
    EXPECT_TRUE(is_blocked(L"/srv/data"));
    EXPECT_TRUE(is_blocked(L"/SRV/Data/")) << "entries compare ignoring ASCII case";
    EXPECT_TRUE(is_blocked(L"/")) << "the root keeps its separator";
    // An entry blocks only its own path, not its parent, and the "/" entry does not reach "/srv"
    // or pub() either.
    EXPECT_FALSE(is_blocked(L"/srv"));
    EXPECT_FALSE(is_blocked(pub()));
}

// An entry is kept as the server compares the paths it maps: written any
// other way it would be reported as blocked yet never match.
TEST_F(blocklist_test, entries_are_kept_as_mapped_paths_and_climbs_above_the_root_refused) {
    const struct {
        const wchar_t* path;
        const wchar_t* entry; // null: no entry
    } rows[] = {
        {L"/srv/d/e/", L"/srv/d/e"},
        {L"/srv/d/../a.txt", L"/srv/a.txt"},
        {L"/srv//./x", L"/srv/x"},
        {L"/srv/a..b/...", L"/srv/a..b/..."},
        {L"/", L"/"},
        {L"//.", L"/"},
        {L"/srv/..", L"/"},
        {L"/..", nullptr},
        {L"/srv/../../etc", nullptr},
        {L"srv/x", nullptr},
        {L"", nullptr},
    };
    // A refused row must be refused by add and remove as well. For an accepted row, such as
    // "/srv/d/../a.txt" kept as "/srv/a.txt", the entry is added and checked, then removed under
    // "/srv/a.txt/./", which must normalize to the same entry.
    for (const auto& row : rows) {
        const std::string label = cl::utf16_to_utf8(row.path);
        const std::optional<std::wstring> entry = blocklist_entry(row.path);
        ASSERT_EQ(entry.has_value(), row.entry != nullptr) << label;
        if (!entry) {
            EXPECT_FALSE(blocklist_add(row.path)) << label;
            EXPECT_FALSE(blocklist_remove(row.path)) << label;
            continue;
        }
        EXPECT_EQ(*entry, row.entry) << label;
        ASSERT_TRUE(blocklist_add(row.path)) << label;
        EXPECT_TRUE(is_blocked(row.entry)) << label;
        // Removed under a spelling of its own.
        ASSERT_TRUE(blocklist_remove(std::wstring(row.entry) + L"/./")) << label;
        EXPECT_FALSE(is_blocked(row.entry)) << label;
    }
    // Every row that was added was also removed, so the set must now be empty.
    std::vector<std::wstring> a, b;
    blocklist_list(a, b);
    EXPECT_TRUE(a.empty());

    // The file's lines are read the same way; one that names nothing is left
    // out with its line in the trace.
    sink_.take();
    write_file(file(), "d/../a.txt\n/../x\nd/e/\n");
    load_blocklist();
    EXPECT_TRUE(is_blocked(pub() + L"a.txt"));
    EXPECT_TRUE(is_blocked(pub() + L"d/e"));
    a.clear();
    blocklist_list(a, b);
    // Only the two lines that name a path count; "/../x" climbs above the root.
    EXPECT_EQ(a.size(), 2u);
    EXPECT_NE(sink_.take().find(", line 2: [/../x] names no path"), std::string::npos);
}

TEST_F(blocklist_test, comments_only_give_an_empty_set_and_a_missing_file_changes_nothing) {
    write_file(file(), "# a\n\n   # b\n");
    load_blocklist();
    std::vector<std::wstring> a, b;
    blocklist_list(a, b);
    EXPECT_TRUE(a.empty());
    std::filesystem::remove(file());
    blocklist_add(L"/keep");
    std::filesystem::remove(file());
    load_blocklist();
    EXPECT_TRUE(is_blocked(L"/keep"));
}

TEST_F(blocklist_test, add_and_remove_save_only_on_change) {
    blocklist_add(L"/srv/a b");
    blocklist_add(L"/srv/c");
    ASSERT_TRUE(std::filesystem::exists(file()));
    std::filesystem::remove(file());
    // Each step removes the file first, so its absence afterwards shows that the step did not
    // save.
    blocklist_add(L"/SRV/C"); // already blocked: the file is not rewritten
    EXPECT_FALSE(std::filesystem::exists(file()));
    blocklist_remove(L"/srv/missing");
    EXPECT_FALSE(std::filesystem::exists(file()));
    blocklist_remove(L"/srv/c");
    EXPECT_TRUE(std::filesystem::exists(file()));
    std::vector<std::wstring> a, b;
    blocklist_list(a, b);
    EXPECT_EQ(a, std::vector<std::wstring>{L"/srv/a b"});
    // Both outputs are expected to hold the one remaining entry.
    EXPECT_EQ(a, b);
}

// A thread that answered from the set it saw last sees every change made on
// another thread after that: adding, removing, loading and clearing.
TEST_F(blocklist_test, another_thread_sees_each_change_after_its_last_look) {
    struct row {
        const char* change;
        std::function<void()> make;
        const wchar_t* path;
        bool blocked;
        // Expected result of the query made on the reader thread after the change.
        bool below; // is_blocked_below of the path's folder "/srv"
    };
    const row rows[] = {
        {"nothing yet", [] {}, L"/srv/a", false, false},
        {"added", [] { blocklist_add(L"/srv/a"); }, L"/srv/a/", true, true},
        {"another added", [] { blocklist_add(L"/srv/b"); }, L"/srv/b", true, true},
        {"removed", [] { blocklist_remove(L"/SRV/A"); }, L"/srv/a", false, true},
        {"cleared", [] { clear_blocklist(); }, L"/srv/b", false, false},
        {"loaded",
         [this] {
             write_file(file(), "/srv/c\n");
             load_blocklist();
         },
         L"/srv/c", true, true},
    };
    // One reader thread for all rows, so that it holds what it saw before.
    std::mutex m;
    std::condition_variable cv;
    std::function<void()> job;
    bool quit = false;
    // The reader holds the mutex except while it waits. It runs each posted job under the lock,
    // then clears the job and wakes the poster. An empty job together with quit ends the thread.
    std::thread reader([&] {
        std::unique_lock<std::mutex> l(m);
        for (;;) {
            // The predicate covers spurious wakeups and a job posted before the reader first
            // waits.
            cv.wait(l, [&] { return job || quit; });
            if (!job) return;
            job();
            job = nullptr;
            cv.notify_all();
        }
    });
    // Hands f to the reader and blocks until the reader has cleared it, so each job runs to
    // completion on that one thread before the main thread goes on.
    auto on_reader = [&](std::function<void()> f) {
        std::unique_lock<std::mutex> l(m);
        job = std::move(f);
        cv.notify_all();
        cv.wait(l, [&] { return !job; });
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.change);
        // This look fixes the set the reader saw last, before the change is made on the main
        // thread.
        on_reader([&] { (void)is_blocked(r.path); });
        r.make();
        // Both start opposite to the expected values, so the expectations below fail if the job
        // never ran.
        bool blocked = !r.blocked, below = !r.below;
        on_reader([&] {
            blocked = is_blocked(r.path);
            below = is_blocked_below(L"/srv");
        });
        EXPECT_EQ(blocked, r.blocked);
        EXPECT_EQ(below, r.below);
    }
    {
        // quit is set under the lock so that the reader's predicate cannot miss it between its
        // check and its wait.
        std::lock_guard<std::mutex> l(m);
        quit = true;
    }
    cv.notify_all();
    reader.join();
}

TEST_F(blocklist_test, saved_file_is_utf16_with_quoted_entries_and_reads_back) {
    blocklist_add(L"/srv/a \"q\" b");
    blocklist_add(L"/srv/\u00e9");
    std::ifstream f(file(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(f)), {});
    // The expected file starts with the byte-order mark FF FE, then each 16-bit unit low byte
    // first, so é (U+00E9) becomes E9 00. An entry with quotes is written in quotes with backslash
    // escapes, and each line ends in CRLF.
    std::string expected = "\xFF\xFE";
    for (wchar_t ch : std::wstring(L"\"/srv/a \\\"q\\\" b\"\r\n/srv/\u00e9\r\n")) {
        expected.push_back(char(ch & 0xFF));
        expected.push_back(char(ch >> 8));
    }
    EXPECT_EQ(bytes, expected);
    clear_blocklist();
    load_blocklist();
    EXPECT_TRUE(is_blocked(L"/srv/a \"q\" b"));
    EXPECT_TRUE(is_blocked(L"/srv/\u00e9"));
    // No temporary file is left behind.
    EXPECT_FALSE(std::filesystem::exists(data_path() / "blocklist.txt.tmp"));
}

struct env_case {
    std::string block, name, value, expected;
};

// Parameter names are printed instead of the whole block, whose NUL bytes make a poor label.
void PrintTo(const env_case& p, std::ostream* os) {
    *os << p.name;
}

class env_block : public ::testing::TestWithParam<env_case> {};

TEST_P(env_block, replace_key_value) {
    auto p = GetParam();
    replace_key_value_a(p.block, p.name, p.value);
    EXPECT_EQ(p.block, p.expected);
}

using namespace std::string_literals;
// A name matches regardless of case and takes the new spelling in place ("PATH" becomes "Path=b").
// A longer name ("PATHEXT", "AB") is no match for a prefix. A new item goes before the closing
// NUL. '=' in the name and NUL in the value are dropped, so "A=B" with "x\0y" gives "AB=xy". An
// empty name adds "=v" and leaves "=C:=x" alone.
INSTANTIATE_TEST_SUITE_P(
    table, env_block,
    ::testing::Values(env_case{"A=1\0PATH=a\0Z=2\0\0"s, "Path", "b", "A=1\0Path=b\0Z=2\0\0"s},
                      env_case{"PATH=a\0PATHEXT=b\0\0"s, "PATHEXT", "c", "PATH=a\0PATHEXT=c\0\0"s},
                      env_case{"A=1\0\0"s, "B", "2", "A=1\0B=2\0\0"s},
                      env_case{"=C:=x\0A=1\0\0"s, "", "v", "=C:=x\0A=1\0=v\0\0"s},
                      env_case{"A=1\0\0"s, "A=B", "x\0y"s, "A=1\0AB=xy\0\0"s},
                      env_case{"AB=1\0\0"s, "A", "2", "AB=1\0A=2\0\0"s},
                      env_case{"\0"s, "N", "v", "N=v\0\0"s},
                      // Blocks without their ending empty item come out well-formed.
                      env_case{""s, "N", "v", "N=v\0\0"s},
                      env_case{"A=1\0"s, "N", "v", "A=1\0N=v\0\0"s},
                      env_case{"A=1"s, "N", "v", "A=1\0N=v\0\0"s}));

// add replaces the value but keeps the first spelling of the name, and add_if_absent leaves an
// existing field as it is. A missing name and an empty value both read as "", so only has tells
// them apart.
TEST(response_headers_test, names_ignore_case_and_keep_first_spelling) {
    response_headers h;
    h.add("Content-Type", "a");
    h.add("content-type", "b");
    ASSERT_EQ(h.fields().size(), 1u);
    EXPECT_EQ(h.fields().front().name, "Content-Type");
    EXPECT_EQ(h.get("CONTENT-TYPE"), "b");
    h.add_if_absent("CONTENT-type", "c");
    EXPECT_EQ(h.get("Content-Type"), "b");
    h.add("X-Empty", "");
    EXPECT_TRUE(h.has("x-empty"));
    EXPECT_EQ(h.get("missing"), "");
}

// Known names are placed by their number, other names by their text: both
// must give the one order of names without regard to case, whatever order
// and spelling they come in, and a name given again must find its field.
TEST(response_headers_test, known_and_other_names_share_one_order) {
    // Set-Cookie is left out because cookies are kept as a list apart from the ordered fields.
    std::vector<std::string> names;
    for (int id = 0; id < http_header_response_maximum; ++id)
        if (id != http_header_set_cookie) names.emplace_back(response_header_name(id));
    for (const char* other : {"X-A", "Ab", "Content-", "Content-Z", "ETags", "Vary-", "A", "Z",
                              "Date-", "Dat", "Warninh", "_x", "5"})
        names.emplace_back(other);
    for (unsigned seed = 1; seed <= 8; ++seed) {
        std::vector<std::string> order = names;
        // A fixed shuffle that differs for each seed: position i-1 swaps with an index below i, so
        // i=2, seed=1 gives (15838+104729)%2 = 1, which is no swap.
        for (std::size_t i = order.size(); i > 1; --i)
            std::swap(order[i - 1], order[(i * 7919u + seed * 104729u) % i]);
        response_headers h;
        for (std::size_t i = 0; i < order.size(); ++i) {
            std::string spelled = order[i];
            // Odd positions come uppercased, so known and other names arrive in mixed spellings.
            if (i % 2 == 1)
                for (char& c : spelled)
                    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            h.add(spelled, "v" + std::to_string(i));
        }
        // Adding each name again in its plain spelling must replace the existing field, so the
        // count stays at names.size().
        for (const std::string& n : order)
            h.add(n, "again " + n);
        ASSERT_EQ(h.fields().size(), names.size()) << seed;
        // Strictly ascending under the case-insensitive order; no two fields may compare equal.
        for (std::size_t i = 1; i < h.fields().size(); ++i)
            EXPECT_TRUE(string_iless()(h.fields()[i - 1].name, h.fields()[i].name))
                << h.fields()[i - 1].name << " before " << h.fields()[i].name;
        for (const std::string& n : names)
            EXPECT_EQ(h.get(n), "again " + n) << n;
    }
}

TEST(response_headers_test, cookies_are_a_list_after_the_map) {
    response_headers h;
    h.add("Set-Cookie", "a=1");
    h.add_wide(L"set-cookie", L"b=\u00e9");
    h.add("SET-COOKIE", "c=3");
    h.add("B", "2");
    h.add("A", "1");
    // Removing by the Set-Cookie name leaves the cookie list, which still holds 3 entries, while
    // remove(L"b") drops field B.
    h.remove(L"Set-Cookie");
    h.remove(L"b");
    EXPECT_EQ(h.cookies().size(), 3u);
    EXPECT_EQ(h.get("Set-Cookie"), "");
    std::vector<std::wstring> names{L"keep"}, values{L"kv"};
    // Appends after the vectors' existing items: the map fields first, then each cookie under the
    // name "Set-Cookie".
    h.copy_out(names, values);
    EXPECT_EQ(names, (std::vector<std::wstring>{L"keep", L"A", L"Set-Cookie", L"Set-Cookie",
                                                L"Set-Cookie"}));
    EXPECT_EQ(values, (std::vector<std::wstring>{L"kv", L"1", L"a=1", L"b=\u00e9", L"c=3"}));
    // é is written in UTF-8 as C3 A9.
    EXPECT_EQ(h.to_text(), "A: 1\nSet-Cookie: a=1\nSet-Cookie: b=\xC3\xA9\nSet-Cookie: c=3\n");
}

TEST(response_headers_test, shared_through_the_base_and_add_all) {
    cl::sh_ptr<response_headers_base> base(new response_headers);
    EXPECT_EQ(base->count(), 1);
    base->add_wide(L"X", L"y");
    response_headers more;
    more.add("x", "z");
    more.add("Set-Cookie", "k=v");
    auto* h = static_cast<response_headers*>(base.get());
    // The fields are taken over; the cookies of the other set stay behind.
    h->add_all(more);
    EXPECT_EQ(h->to_text(), "X: z\n");
}

} // namespace
