// The request processor's own rules: media path decoding, request records.
#include "server/request_processor.h"

#include "platform/khttp/khttp.h"
#include "server/http_request.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

TEST(media_path_decoding, encoded_names_below_the_media_folder) {
    const struct {
        const wchar_t* path;
        const wchar_t* expected;
    } cases[] = {
        {L"/media.enc/414243.mp3", L"/media/ABC.mp3"},
        {L"/MEDIA.ENC/61.jpg", L"/media/a.jpg"},
        {L"/media.enc/e9.txt", L"/media/\u00e9.txt"},
        // A decoded name may not bring back separators or control characters.
        {L"/media.enc/2e2e2f2e2e2f6574632f706173737764.txt",
         L"/media.enc/2e2e2f2e2e2f6574632f706173737764.txt"},
        {L"/media.enc/2e2e5c2e2e.txt", L"/media.enc/2e2e5c2e2e.txt"},
        {L"/media/.enc/612F2E2E2F62.mp3", L"/media/.enc/612F2E2E2F62.mp3"},
        {L"/media/.enc/2F61.mp3", L"/media/.enc/2F61.mp3"},
        // The form the content directory writes: subfolders and UTF-8 names.
        {L"/media/.enc/4172746973742F536F6E67.mp3", L"/media/Artist/Song.mp3"},
        {L"/Media/.ENC/E697A5E69CAC2F41.ogg", L"/media/\u65e5\u672c/A.ogg"},
        {L"/media.enc/410a.txt", L"/media.enc/410a.txt"},
        {L"/media.enc/2e2e.txt", L"/media/...txt"},
        {L"/media.enc/414.mp3", L"/media.enc/414.mp3"},   // odd number of digits
        {L"/media.enc/4142", L"/media.enc/4142"},         // no extension
        {L"/media.enc/zz.mp3", L"/media.enc/zz.mp3"},     // not hexadecimal
        {L"/media.enc/a:41.mp3", L"/media.enc/a:41.mp3"}, // ":" before the dot
        {L"/media/414243.mp3", L"/media/414243.mp3"},
        {L"/other.enc/41.mp3", L"/other.enc/41.mp3"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decode_media_path(c.path, L"media"), c.expected);
    EXPECT_EQ(decode_media_path(L"/media.enc/41.mp3", L""), L"/media.enc/41.mp3");
}

TEST(media_path_decoding, folder_name_of_the_media_directory) {
    EXPECT_EQ(media_folder_name(L"/srv/pub/media/"), L"media");
    EXPECT_EQ(media_folder_name(L"/srv/pub/Videos"), L"Videos");
    EXPECT_EQ(media_folder_name(L""), L"");
    EXPECT_EQ(media_folder_name(L"/"), L"");
}

// A thread reuses the records its requests dropped: a reused one reads as
// a new one would, whatever the last request and its handlers left in it.
TEST(request_records, a_reused_record_keeps_nothing_of_the_last_request) {
    khttp::request first;
    first.request_id = 7;
    first.flags = khttp::request_flag_more_entity_body;
    first.verb = khttp::verb::unknown;
    first.unknown_verb = "MKCALENDAR";
    first.version_minor = 0;
    first.query = "a=1&long=" + std::string(100, 'q');
    first.known_headers[khttp::header_host] = "first.example";
    first.known_headers[khttp::header_cookie] = "secret=" + std::string(60, 's');
    first.unknown_headers = {{"X-First", "1"}};
    khttp::request second;
    second.request_id = 8;
    second.verb = khttp::verb::get;
    second.known_headers[khttp::header_host] = "second.example";
    const win32::systemtime now = win32::get_system_time();

    auto used = make_request_data(first, now);
    const http_request_data* room = used.get();
    used->path = L"/a path longer than the room of a short text";
    used->raw_url = "/a/raw/url/that/is/long/enough/for/the/heap";
    used->known_headers[http_header_authorization] = "set by a handler";
    used->unknown_headers["X-Added"] = "by a handler";
    used.reset();

    const auto reused = make_request_data(second, now);
    const auto fresh = std::make_shared<http_request_data>();
    ASSERT_EQ(reused.get(), room) << "the record was not reused; the test proves nothing";
    EXPECT_EQ(reused->request_id, 8u);
    EXPECT_EQ(reused->flags, 0u);
    EXPECT_EQ(reused->version, 101u);
    EXPECT_EQ(reused->method, "GET");
    EXPECT_EQ(reused->path, fresh->path);
    EXPECT_EQ(reused->raw_url, fresh->raw_url);
    EXPECT_EQ(reused->query, fresh->query);
    EXPECT_EQ(reused->unknown_headers, fresh->unknown_headers);
    for (int id = 0; id < http_header_request_maximum; ++id)
        EXPECT_EQ(reused->known_headers[id], id == http_header_host ? "second.example" : "") << id;
}

// A record dropped on another thread (a page's worker answers what a loop
// read) goes back to the thread that made it, emptied, and is reused there
// (its long text keeps its room); one whose thread has ended meanwhile is
// freed where it is dropped. Each row runs on a thread of its own, whose
// pool starts empty.
TEST(request_records, a_record_dropped_elsewhere_comes_back_to_its_thread) {
    khttp::request first;
    first.verb = khttp::verb::get;
    first.query = "q=" + std::string(60, 'q');
    first.known_headers[khttp::header_host] = "first.example";
    khttp::request second;
    second.verb = khttp::verb::get;
    const win32::systemtime now = win32::get_system_time();
    const std::size_t own_room = std::string().capacity();
    const struct {
        const char* name;
        std::size_t records; // made on one thread, dropped on another
        bool maker_ends;     // the maker ends before the drop
    } rows[] = {{"one", 1, false}, {"past the bound", 40, false}, {"maker gone", 3, true}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<std::shared_ptr<http_request_data>> made;
        const auto make = [&] {
            for (std::size_t i = 0; i < r.records; ++i)
                made.push_back(make_request_data(first, now));
        };
        const auto drop = [&] { std::thread([&] { made.clear(); }).join(); };
        if (r.maker_ends) {
            std::thread(make).join();
            drop(); // nothing to reuse it: freed, without a leak
            continue;
        }
        std::thread([&] {
            make();
            drop();
            std::vector<std::shared_ptr<http_request_data>> again;
            for (std::size_t i = 0; i < r.records; ++i)
                again.push_back(make_request_data(second, now));
            const auto reused = std::count_if(again.begin(), again.end(), [&](const auto& d) {
                return d->query.capacity() > own_room;
            });
            // What comes back is bounded as what a thread keeps: 32 at most.
            EXPECT_EQ(static_cast<std::size_t>(reused), std::min<std::size_t>(r.records, 32));
            for (const auto& d : again) {
                EXPECT_EQ(d->query, "");
                EXPECT_EQ(d->known_headers[http_header_host], "");
            }
        }).join();
    }
}

// Emptying a record visits only the slots handed out for writing; the room
// of a long text is counted until the record goes, not only in the request
// that wrote it, or records would keep growing past the pool's bound.
TEST(request_records, emptied_header_slots_and_their_room) {
    const std::size_t own = std::string().capacity();
    const std::string long_text(100, 'x');
    const struct {
        std::size_t slot;
        std::string text;
    } rows[] = {{3, "short"}, {5, long_text}, {known_header_slots::size() - 1, long_text}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.slot);
        known_header_slots slots;
        slots[r.slot] = r.text;
        const std::size_t room = slots.clear();
        EXPECT_TRUE(std::as_const(slots)[r.slot].empty());
        EXPECT_EQ(room, r.text.size() > own ? std::as_const(slots)[r.slot].capacity() - own : 0);
        // Nothing written since: the room is still there and still counted.
        EXPECT_EQ(slots.clear(), room);
    }
}

// The other headers' table reads as the ordered map it stands for, over a
// record emptied and filled again; a long text's room stays counted while
// its entry waits as a spare, and only a few dozen spares are kept.
TEST(request_records, other_headers_read_as_an_ordered_map) {
    const std::string long_text(100, 'v');
    const struct {
        char op; // + try_emplace, = assign, - erase, c clear
        const char* name;
        std::string value;
    } steps[] = {
        {'+', "X-B", "2"},
        {'+', "x-a", "1"},
        {'+', "X-A", "dup"},
        {'+', "Sec-Fetch-Mode", long_text},
        {'=', "x-c", "3"},
        {'-', "X-B", ""},
        {'-', "nope", ""},
        {'c', "", ""},
        {'+', "Upgrade-Insecure-Requests", "1"},
        {'+', "a", ""},
        {'=', "X-A", "again"},
        {'-', "a", ""},
        {'+', "X-b", long_text},
        {'c', "", ""},
        {'+', "z", "last"},
    };
    using ordered = std::map<std::string, std::string, string_iless>;
    // The table holds what the map holds, in its order, and finds each name.
    const auto reads_as = [](const header_table& t, const ordered& m) {
        EXPECT_TRUE(std::equal(t.begin(), t.end(), m.begin(), m.end(), [](auto& a, auto& b) {
            return a.first == b.first && a.second == b.second;
        }));
        for (const auto& [name, value] : m) {
            std::string flipped = name;
            for (char& c : flipped)
                c = static_cast<char>(std::isalpha(static_cast<unsigned char>(c)) ? c ^ 0x20 : c);
            for (const std::string& spelling : {name, flipped}) {
                const auto at = t.find(spelling);
                ASSERT_TRUE(at != t.end()) << spelling;
                EXPECT_EQ(at->second, value);
            }
        }
        EXPECT_EQ(t.find("absent"), t.end());
    };
    header_table table;
    ordered oracle;
    for (const auto& s : steps) {
        SCOPED_TRACE(std::string(1, s.op) + s.name);
        if (s.op == '+') {
            EXPECT_EQ(table.try_emplace(s.name, s.value).second,
                      oracle.try_emplace(s.name, s.value).second);
        } else if (s.op == '=') {
            table[s.name] = s.value;
            oracle[s.name] = s.value;
        } else if (s.op == '-') {
            EXPECT_EQ(table.erase(s.name), oracle.erase(s.name));
        } else {
            table.clear();
            oracle.clear();
        }
        reads_as(table, oracle);
    }
    const std::size_t own = std::string().capacity();
    // A request's fields fill a table as they would one by one, whatever
    // their count: repeated names in another case join their values, an
    // empty one adds nothing, and the first spelling stays.
    using fields = std::vector<std::pair<std::string, std::string>>;
    const auto numbered = [](int n, int dup_every) {
        fields f;
        for (int i = 0; i < n; ++i)
            f.emplace_back("X-" + std::to_string(i % dup_every == 0 && i ? i - 1 : i),
                           "v" + std::to_string(i));
        return f;
    };
    const fields heads[] = {
        {},
        {{"Sec-Fetch-Dest", "document"},
         {"Sec-Fetch-Mode", "navigate"},
         {"DNT", "1"},
         {"Sec-Fetch-User", "?1"},
         {"Sec-Fetch-Site", "none"},
         {"Upgrade-Insecure-Requests", "1"},
         {"Sec-GPC", "1"},
         {"a", long_text}},
        {{"X-A", ""}, {"x-a", "1"}, {"X-a", ""}, {"x-A", "2"}, {"b", "3"}, {"B", ""}},
        // Names alike in their first 8 or 16 bytes, and the signs on either
        // side of the letters.
        {{"X-Custom-Header-A", "1"},
         {"x-custom-header-a", "2"},
         {"X-Custom-Header-", "3"},
         {"X-CUSTOM-HEADER-AB", "4"},
         {"x-custom", "5"},
         {"x-custom-header-", "6"},
         {"x_y", "7"},
         {"X^Y", "8"},
         {"x`y", "9"},
         {"X[Y", "10"},
         {"x{y", "11"},
         {"X@", "12"},
         {"X", "13"}},
        numbered(16, 1000),
        numbered(17, 1000),
        numbered(16, 5),
        numbered(17, 5),
        numbered(40, 3),
    };
    for (const fields& f : heads) {
        SCOPED_TRACE(f.size());
        ordered joined;
        for (const auto& [name, value] : f) {
            auto [at, fresh] = joined.try_emplace(name, value);
            if (fresh || value.empty()) continue;
            if (!at->second.empty()) at->second += ", ";
            at->second += value;
        }
        header_table filled;
        filled.try_emplace("gone", "before");
        filled.clear();
        filled.fill(f);
        reads_as(filled, joined);
        for (const auto& [name, value] : f)
            EXPECT_EQ(filled.find(name)->first, joined.find(name)->first);
    }
    header_table many;
    for (int i = 0; i < 40; ++i)
        many.try_emplace("X-" + std::to_string(100 + i), long_text);
    // Only 32 spares stay, and their room is counted until the record goes.
    const std::size_t room = many.clear();
    EXPECT_EQ(room, 32 * (long_text.size() - own));
    EXPECT_EQ(many.clear(), room);
}

} // namespace
