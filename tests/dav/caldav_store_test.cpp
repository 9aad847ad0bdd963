/*
 * Tests the CalDAV and CardDAV store helpers: which paths count as store objects, how a store
 * folder is made, how objects are read, tagged and cached, how a folder is listed with access
 * decided per member, and how a report answer is held to its bound. The caldav_store fixture
 * points the public root at a fresh temporary folder and clears the object cache before and after
 * each test. It also puts back the old root and both store prefixes afterwards, so a test that
 * changes a prefix or fills the cache leaves nothing behind for the next one.
 */
#include "dav/caldav_collections.h"
#include "dav/caldav_object_cache.h"
#include "dav/caldav_reports.h"
#include "server/access/access_decision.h"
#include "server/access/blocklist.h"
#include "server/config/config_cache.h"
#include "server/config_info.h"
#include "server/script_host.h"
#include "server/server_dirs.h"

#include "../common/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

class caldav_store : public tq_test::temp_dir_test {
  protected:
    void SetUp() override {
        temp_dir_test::SetUp();
        // The old root is saved before it is replaced so TearDown can restore it; the trailing
        // slash matches root(), which the tests join straight to relative paths.
        old_root_ = public_dir();
        set_public_dir(dir_.wstring() + L"/");
        // Clearing here as well as in TearDown stops an object cached by an earlier test under the
        // same path from being returned.
        clear_stored_objects();
    }
    void TearDown() override {
        set_public_dir(old_root_);
        // The prefixes go back to "caldav_" and "carddav_", the values the path cases assume,
        // because one test sets the CalDAV prefix to empty.
        set_caldav_prefix(L"caldav_");
        set_carddav_prefix(L"carddav_");
        clear_stored_objects();
        temp_dir_test::TearDown();
    }
    std::wstring root() const { return dir_.wstring() + L"/"; }
    std::wstring old_root_;
};

// A store object is a file exactly three levels below "private/": a user, a folder whose name
// starts with a store prefix, then the file; a trailing slash, a deeper subfolder, an empty user
// name, a folder without the prefix or the public tree all fail.
TEST_F(caldav_store, objects_of_stores_are_files_directly_in_a_users_store) {
    const struct {
        const wchar_t* path;
        bool store_object;
    } cases[] = {
        {L"private/alice/caldav_personal/a.ics", true},
        {L"private/alice/carddav_work/b.vcf", true},
        {L"PRIVATE/alice/caldav_personal/a.ics", false}, // names compare exactly
        {L"private/alice/CalDAV_personal/a.ics", false},
        {L"private/alice/caldav_personal/", false},
        {L"private/alice/caldav_personal/sub/a.ics", false},
        {L"private/alice/notes/a.ics", false},
        {L"private/caldav_personal/a.ics", false},
        {L"private//caldav_personal/a.ics", false},
        {L"public/alice/caldav_personal/a.ics", false},
    };
    // Each failure message names its path, made narrow through fs::path so gtest can stream it.
    for (const auto& c : cases)
        EXPECT_EQ(is_store_object(root() + c.path), c.store_object)
            << std::string(fs::path(c.path).string());
    // An empty prefix switches that kind of store off.
    set_caldav_prefix(L"");
    EXPECT_FALSE(is_store_object(root() + L"private/alice/caldav_personal/a.ics"));
    // CardDAV stores still count after the CalDAV prefix is emptied, so each prefix is checked on
    // its own.
    EXPECT_TRUE(is_store_object(root() + L"private/alice/carddav_personal/a.vcf"));
}

TEST_F(caldav_store, store_folder_is_made_once_with_its_lock_file) {
    config_info config;
    fs::create_directories(dir_ / "private/alice");
    const std::wstring store = root() + L"private/alice/caldav_personal";
    create_store_folder(config, store);
    // A newly made store folder gets a .htaccess holding exactly "qvel_lock on".
    EXPECT_EQ(get("private/alice/caldav_personal/.htaccess"), "qvel_lock on\n");
    // An existing folder, or a file of that name, is left as it is.
    put("private/alice/caldav_personal/.htaccess", "Require all granted\n");
    // A trailing slash names the same folder; the .htaccess written just before survives, so an
    // existing folder's lock file is not rewritten.
    create_store_folder(config, store + L"/");
    EXPECT_EQ(get("private/alice/caldav_personal/.htaccess"), "Require all granted\n");
    put("private/alice/carddav_personal", "a file");
    create_store_folder(config, root() + L"private/alice/carddav_personal");
    // A plain file at the store's path is neither replaced nor turned into a folder.
    EXPECT_TRUE(fs::is_regular_file(dir_ / "private/alice/carddav_personal"));
    // Without the user's folder nothing is made.
    create_store_folder(config, root() + L"private/bob/caldav_personal");
    // Bob has no folder under private, and the call does not make missing parent folders.
    EXPECT_FALSE(fs::exists(dir_ / "private/bob"));
}

TEST_F(caldav_store, objects_are_read_whole_and_again_when_they_change) {
    // Far longer than any read buffer: the object is never cut.
    const std::string big =
        "BEGIN:VCALENDAR\nDESCRIPTION:" + std::string(300000, 'x') + "\nEND:VCALENDAR\n";
    put("a.ics", big);
    auto first = read_stored_object(path("a.ics"), true);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->text, big);
    // The table is keyed by component path and property name; the second member of the value holds
    // all 300000 characters, so parsing did not cut the text either.
    EXPECT_EQ(first->table().at("/VCALENDAR,DESCRIPTION").second.size(), 300000u);
    // Equal handles show the second read returned the cached object itself.
    EXPECT_EQ(read_stored_object(path("a.ics"), true), first); // from the cache
    // Replaced by a file of the same size (as PUT does, by renaming a new
    // file over it): the new text and a new tag, never the cached ones.
    std::string other = big;
    // Changing one byte keeps the size equal, so the cache must notice the change by something
    // other than the file's size.
    other[40] = 'y';
    put("new.tmp", other);
    // The rename replaces the file as a whole instead of writing into it.
    fs::rename(dir_ / "new.tmp", dir_ / "a.ics");
    auto second = read_stored_object(path("a.ics"), true);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->text, other);
    EXPECT_NE(second->etag, first->etag);
    // The tag alone, without reading the text, is the same tag.
    clear_stored_objects();
    // Passing false asks for the tag only.
    auto tag_only = read_stored_object(path("a.ics"), false);
    ASSERT_TRUE(tag_only);
    EXPECT_EQ(tag_only->etag, second->etag);
    EXPECT_FALSE(tag_only->has_text);
    // Folders and missing files are no objects.
    fs::create_directories(dir_ / "sub");
    // A folder gives no object, even one that exists.
    EXPECT_FALSE(read_stored_object(path("sub"), true));
    EXPECT_FALSE(read_stored_object(path("missing.ics"), true));
}

TEST_F(caldav_store, listing_leaves_out_access_files_and_unfinished_writes) {
    config_info config;
    put("a.ics", "a");
    put(".htaccess", "qvel_lock on\n");
    // A name of the form used for writes still in progress; it and .htaccess must be left out,
    // while the subfolder is kept with its folder flag set.
    put(".tq-0011223344556677.tmp", "half");
    fs::create_directories(dir_ / "sub");
    store_listing listing;
    ASSERT_TRUE(list_store_folder(config, root(), listing));
    std::vector<std::pair<std::string, bool>> got;
    for (const indexed_entry* e : listing.entries)
        got.emplace_back(e->name, e->folder);
    // Sorting makes the check independent of directory order.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{{"a.ics", false}, {"sub", true}}));
}

TEST_F(caldav_store, hrefs_and_report_names) {
    EXPECT_EQ(
        supported_report("calendar-query", "cal:"),
        "<d:supported-report><d:report><cal:calendar-query/></d:report></d:supported-report>\n");
    EXPECT_EQ(
        supported_report("expand-property", ""),
        "<d:supported-report><d:report><d:expand-property/></d:report></d:supported-report>\n");
    // A folder that does not exist has an empty tag.
    EXPECT_TRUE(collection_etag(root() + L"missing/").empty());
    fs::create_directories(dir_ / "cal");
    const std::string before = collection_etag(root() + L"cal/");
    EXPECT_FALSE(before.empty());
    // The tag changes when an object arrives.
    struct timespec pause {
        0, 20'000'000
    };
    // The 20 ms pause gives the folder's times room to move past those read for before, so the new
    // tag can differ even where times are coarse.
    nanosleep(&pause, nullptr);
    put("cal/a.ics", "a");
    // The path without a trailing slash names the same folder.
    EXPECT_NE(collection_etag(root() + L"cal"), before);
}

} // namespace

// An answer is sent as it is written: what was sent before counts against
// its bound as much as what is still to be sent.
TEST(caldav_report_answer, object_data_stops_at_the_answers_bound_counting_what_was_sent) {
    // The card is 10 bytes, and written_before + pending + 10 must stay within
    // report_answer_limit: limit-10 with nothing pending fits exactly and limit-9 is one byte
    // over; with 5 pending, limit-15 reaches the limit and limit-14 passes it.
    const struct {
        std::size_t written_before;
        std::size_t pending; // bytes already in the text not yet sent
        bool fits;
    } cases[] = {
        {0, 0, true},
        {report_answer_limit - 10, 0, true},
        {report_answer_limit - 9, 0, false},
        {report_answer_limit - 15, 5, true},
        {report_answer_limit - 14, 5, false},
        {64 * 1024 * 1024, 0, true}, // far more than one answer held in memory before
    };
    config_info config;
    const std::string card = "BEGIN:VC\r\n"; // 10 bytes
    for (const auto& c : cases) {
        std::string out(c.pending, ' ');
        const bool fitted = write_object_response(
            out, nullptr, L"", "/book/a.vcf", report_address_data, config, &card, c.written_before);
        EXPECT_EQ(fitted, c.fits) << c.written_before;
        // An answer that does not fit carries a 507 Insufficient Storage response in place of the
        // card's data.
        EXPECT_EQ(out.find("507 Insufficient Storage") == std::string::npos, c.fits)
            << c.written_before;
        EXPECT_EQ(out.find("BEGIN:VC") != std::string::npos, c.fits) << c.written_before;
    }
}

TEST_F(caldav_store, parsed_tables_count_against_the_cache_and_large_objects_are_not_read) {
    std::string text = "BEGIN:VCALENDAR\n";
    for (int i = 0; i < 1000; ++i)
        text += "X:1\n";
    text += "END:VCALENDAR\n";
    put("a.ics", text);
    auto object = read_stored_object(path("a.ics"), true);
    ASSERT_TRUE(object);
    // Before the table is built, only the text counts against the cache.
    EXPECT_EQ(stored_object_bytes(), text.size());
    EXPECT_EQ(object->table().size(), 1001u);
    // The table takes far more than its 4 bytes a line of text.
    EXPECT_EQ(stored_object_bytes(), text.size() + ical_table_bytes(object->table()));
    // That comes to more than 100 bytes for each of the 1001 entries.
    EXPECT_GT(stored_object_bytes(), text.size() + 1001 * 100);

    // An object over the read limit keeps its tag but is not read.
    put("big.ics", std::string(stored_object_read_limit + 1, 'x'));
    auto big = read_stored_object(path("big.ics"), true);
    ASSERT_TRUE(big);
    EXPECT_TRUE(big->too_large);
    EXPECT_FALSE(big->has_text);
    EXPECT_TRUE(big->text.empty());
    // The object still gets a tag, though its text is never read.
    EXPECT_FALSE(big->etag.empty());
}

// Hands out one configuration per path, as the configuration cache would,
// and counts the look-ups a listing makes.
class counting_host : public script_host, public server_config::config_source {
  public:
    std::string get_user_value(const std::wstring&, const std::string&,
                               const std::string&) override {
        return {};
    }
    cl::sh_ptr<config_info> for_url(std::string_view, std::wstring_view) override {
        // Listings here look configuration up by path only, so no URL configuration is given.
        return nullptr;
    }
    cl::sh_ptr<config_info> for_path(std::wstring_view path, std::wstring_view) override {
        ++lookups;
        auto c = cl::make_sh<config_info>();
        // The path is joined to root with or without its leading slash.
        c->local_path = root + std::wstring(path.substr(path.starts_with(L"/") ? 1 : 0));
        // The file name is whatever follows the last slash, and the directory is everything before
        // it, slash included.
        c->file_name = c->local_path.substr(c->local_path.rfind(L'/') + 1);
        c->directory = c->local_path.substr(0, c->local_path.size() - c->file_name.size());
        c->attributes = file_attributes_of(c->local_path);
        c->auth_type = auth_none;
        // secret.ics is denied on its own, and every path is denied when denied_everywhere is set.
        c->require_kind = denied_everywhere || c->file_name == L"secret.ics" ? require_all_denied
                                                                             : require_all_granted;
        // name_sections tells the listing that this configuration has a section that looks at file
        // names.
        c->name_sections = name_sections;
        return c;
    }
    std::wstring root;
    bool name_sections = false;
    bool denied_everywhere = false;
    int lookups = 0;
};

TEST_F(caldav_store, listing_decides_once_per_folder_when_names_cannot_differ) {
    counting_host host;
    host.root = root();
    set_script_host(&host);
    server_config::set_config_source(&host);
    for (const char* name :
         {"a.ics", "b.ics", "c.ics", "d.ics", "secret.ics", "con.ics", "x y.ics"})
        put(name, "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n");
    fs::create_directories(dir_ / "sub");
    const fs::path outside = dir_.string() + "_outside.ics";
    std::ofstream(outside) << "outside";
    // The link leads to a file outside the temporary tree and is never listed in any case.
    fs::create_symlink(outside, dir_ / "link.ics");
    const struct {
        const char* what;
        bool name_sections, denied_everywhere;
        const wchar_t* blocked;
        // Five lookups: one for all the plain files, plus one each for sub, link.ics, con.ics and
        // "x y.ics"; with name_sections each of the nine members is looked up on its own, and only
        // then is secret.ics dropped.
        int lookups; // one for the plain files, one each for the others
        std::vector<std::string> listed;
    } cases[] = {
        {"one decision for the plain files",
         false,
         false,
         nullptr,
         5,
         {"a.ics", "b.ics", "c.ics", "con.ics", "d.ics", "secret.ics", "sub", "x y.ics"}},
        {"a section that looks at names",
         true,
         false,
         nullptr,
         9,
         {"a.ics", "b.ics", "c.ics", "con.ics", "d.ics", "sub", "x y.ics"}},
        {"a folder nobody may read", false, true, nullptr, 5, {}},
        {"a blocked member",
         false,
         false,
         L"c.ics",
         5,
         {"a.ics", "b.ics", "con.ics", "d.ics", "secret.ics", "sub", "x y.ics"}},
    };
    for (const auto& t : cases) {
        host.name_sections = t.name_sections;
        host.denied_everywhere = t.denied_everywhere;
        host.lookups = 0;
        // The block is added for this case alone and cleared at the end of the loop, so no later
        // case sees it.
        if (t.blocked) blocklist_add(root() + t.blocked);
        config_info config;
        const access_client client;
        store_listing listing;
        ASSERT_TRUE(list_store_folder(config, root(), listing, &client)) << t.what;
        std::vector<std::string> got;
        for (const indexed_entry* e : listing.entries)
            got.push_back(e->name);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, t.listed) << t.what;
        EXPECT_EQ(host.lookups, t.lookups) << t.what;
        clear_blocklist();
    }
    // The global sources are reset before host goes out of scope, so later tests never reach it.
    server_config::set_config_source(nullptr);
    set_script_host(nullptr);
    fs::remove(outside);
}
