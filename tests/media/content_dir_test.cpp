// The content directory and connection manager services through their
// dispatch interfaces, as the device host calls them; Browse results are read
// back with the XML parser.
#include "media/con_mgr.h"
#include "media/content_dir.h"
#include "media/dlna_profiles.h"
#include "media/media_server.h"
#include "media_test_tree.h"
#include "platform/xml/xml.h"
#include "system/ipv4_text.h"

#include <atomic>
#include <cstring>
#include <cwchar>

namespace {

using automation::variant;
using media_test::media_tree;
namespace fs = std::filesystem;

// A remote endpoint that knows one name only: RemoteAddress is answered with the loopback address,
// and every other name fails with e_invalidarg.
class endpoint : public automation::iunknown<upnp::remote_endpoint_info_i> {
  public:
    endpoint()
        : automation::iunknown<upnp::remote_endpoint_info_i>(upnp::iid_remote_endpoint_info) {}
    upnp::hresult get_string_value(const std::wstring& name, std::wstring* out) override {
        if (name != L"RemoteAddress") return automation::e_invalidarg;
        *out = L"127.0.0.1";
        return automation::s_ok;
    }
};

// One child of the DIDL-Lite root as read back: kind is its element name (container or item), the
// next four fields come from its attributes and the rest from child element text, where a missing
// element gives an empty string.
struct didl_node {
    std::string kind, id, parent, title, cls, res, protocol, album, artist, restricted, children;
    // The tests join these four and expect an empty string while the store has not yet read the
    // file's attributes.
    std::string duration, channels, rate, resolution; // of the res element
};

// On a failed call only hr is filled; update_written tells an UpdateID slot that was written from
// one left empty, which update_id alone cannot show when the id is 0.
struct browse_answer {
    automation::hresult hr = 0;
    std::vector<didl_node> nodes;
    uint32_t returned = 0, total = 0, update_id = 0;
    bool update_written = false;
};

// Takes the first child element with this local name; later ones of the same name are ignored.
std::string child_text(const xml::node& n, const char* name) {
    for (const auto& c : n.child_elements())
        if (c.local_name() == name) {
            std::string t;
            c.text(t);
            return t;
        }
    return {};
}

// Calls Browse the way the device host does: it looks up the dispid by name, invokes it with
// positional arguments, then reads the out slots and parses the Result bytes as DIDL-Lite. Start
// and count default to 0, which the paging test shows returns every child from the start.
browse_answer browse(media::content_dir& cd, const std::wstring& id, const std::wstring& flag,
                     uint32_t start = 0, uint32_t count = 0) {
    // The endpoint goes in as the first argument, ahead of the action's own, and the com_ptr keeps
    // it alive for the whole call.
    automation::com_ptr<endpoint> ep(new endpoint);
    // After the endpoint come ObjectID, BrowseFlag, Filter * for all properties, StartingIndex and
    // RequestedCount as ui4, and an empty SortCriteria; the four empty variants are the slots the
    // service fills: Result, NumberReturned, TotalMatches and UpdateID, at positions 7 to 10.
    std::vector<variant> args{variant::from_unknown(ep.get()),
                              variant::from_bstr(id),
                              variant::from_bstr(flag),
                              variant::from_bstr(L"*"),
                              variant::from_int(automation::vt_ui4, start),
                              variant::from_int(automation::vt_ui4, count),
                              variant::from_bstr(L""),
                              variant(),
                              variant(),
                              variant(),
                              variant()};
    automation::dispparams p = automation::dispparams::of(std::move(args));
    automation::dispid did = 0;
    const std::wstring name = L"Browse";
    EXPECT_EQ(cd.get_ids_of_names(automation::iid_null, &name, 1, 0, &did), 0);
    browse_answer a;
    variant r;
    a.hr = cd.invoke(did, automation::iid_null, 0, automation::dispatch_method, p, &r, nullptr,
                     nullptr);
    // Counts stay 0 and nodes stay empty, so the error tests read hr alone.
    if (automation::failed(a.hr)) return a;
    a.returned = uint32_t(p.arg(8).int_value());
    a.total = uint32_t(p.arg(9).int_value());
    a.update_id = uint32_t(p.arg(10).int_value());
    a.update_written = !p.arg(10).is_empty();
    xml::document doc;
    xml::parse_error err;
    // Result arrives as a byte array of ui1 rather than a BSTR, and its bytes are taken unchanged
    // as the XML text.
    EXPECT_EQ(p.arg(7).vt(), automation::vt_array | automation::vt_ui1);
    const auto& bytes = p.arg(7).array()->data;
    EXPECT_TRUE(doc.load(std::string(bytes.begin(), bytes.end()), &err)) << err.reason;
    // The d prefix is bound to the DIDL-Lite namespace so that the path below matches elements in
    // that namespace.
    doc.set_selection_namespaces("xmlns:d=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\"");
    std::vector<xml::node> nodes;
    // Every direct child of the root, containers and items alike, in document order; the tests
    // index nodes by this order.
    doc.select(doc.root(), "/d:DIDL-Lite/*", nodes);
    for (const auto& n : nodes) {
        didl_node d;
        d.kind = n.local_name();
        d.id = n.attribute("id");
        d.parent = n.attribute("parentID");
        d.restricted = n.attribute("restricted");
        d.children = n.attribute("childCount");
        d.title = child_text(n, "title");
        d.cls = child_text(n, "class");
        d.res = child_text(n, "res");
        d.album = child_text(n, "album");
        d.artist = child_text(n, "artist");
        // With several res children, the attributes of the last one would be kept, while res holds
        // the text of the first.
        for (const auto& c : n.child_elements())
            if (c.local_name() == "res") {
                d.protocol = c.attribute("protocolInfo");
                d.duration = c.attribute("duration");
                d.channels = c.attribute("nrAudioChannels");
                d.rate = c.attribute("sampleFrequency");
                d.resolution = c.attribute("resolution");
            }
        a.nodes.push_back(d);
    }
    return a;
}

// Builds a root with one folder and four files; that folder holds one album with two MP3 files,
// the first of which holds five bytes that are no MP3 data. The store is opened and scanned before
// content_dir is made on port 8080, the port every res URL carries.
class content_dir_test : public media_tree {
  protected:
    void SetUp() override {
        media_tree::SetUp();
        // Profiles are filled before the store reads anything; the con_mgr test shows that filling
        // them twice is harmless.
        media::fill_dlna_profiles();
        put("Artist & Co/Album & 'Best'/01 Song & Dance.mp3", "12345");
        put("Artist & Co/Album & 'Best'/02.mp3");
        put("clip.mkv");
        put("pic.jpg");
        put("odd.xyz");
        put("\xe6\x97\xa5\xe6\x9c\xac.mp3"); // a name beyond U+00FF
        // A fatal failure here ends SetUp, and gtest then skips the test body.
        ASSERT_TRUE(store_.open());
        store_.update();
        cd_ = automation::com_ptr<media::content_dir>(new media::content_dir(store_, 8080));
    }
    void TearDown() override {
        // The service is released before media_tree::TearDown stops the store it was built on.
        cd_.reset();
        media_tree::TearDown();
    }
    automation::com_ptr<media::content_dir> cd_;
};

TEST_F(content_dir_test, direct_children_in_store_order) {
    // Object 0 is the root of the media folder, browsed with default paging.
    const browse_answer a = browse(*cd_.get(), L"0", L"BrowseDirectChildren");
    ASSERT_EQ(a.hr, 0);
    std::vector<std::string> titles;
    // Kind and title are joined so one comparison checks both order and element kind; the name
    // beyond U+00FF comes last, which fits a byte order, as its first UTF-8 byte is above every
    // ASCII byte.
    for (const auto& n : a.nodes)
        titles.push_back(n.kind + ":" + n.title);
    // Folders first, then the files by name.
    EXPECT_EQ(titles,
              (std::vector<std::string>{"container:Artist & Co", "item:clip.mkv", "item:odd.xyz",
                                        "item:pic.jpg", "item:\xe6\x97\xa5\xe6\x9c\xac.mp3"}));
    // Five children: one folder and four files; the album's two songs lie deeper and are not
    // counted.
    EXPECT_EQ(a.returned, 5u);
    EXPECT_EQ(a.total, 5u);
    // The UpdateID slot carries the store's system update id.
    EXPECT_EQ(a.update_id, store_.system_update_id());
    EXPECT_EQ(a.nodes[0].parent, "0");
    // childCount counts direct children only: the folder holds just the album.
    EXPECT_EQ(a.nodes[0].children, "1");
    EXPECT_EQ(a.nodes[0].restricted, "1");
    for (std::size_t i = 1; i < a.nodes.size(); ++i) {
        EXPECT_EQ(a.nodes[i].restricted, "1") << "items cannot be changed";
        EXPECT_EQ(a.nodes[i].parent, "0");
    }
    // clip.mkv gets video/x-matroska from extension_access and so videoItem; pic.jpg gets
    // imageItem.
    EXPECT_EQ(a.nodes[1].cls, "object.item.videoItem");
    EXPECT_EQ(a.nodes[3].cls, "object.item.imageItem");
    // odd.xyz: its MIME type from extension_access goes into the third protocolInfo field
    // unchanged, and the fourth is * because no profile is known.
    EXPECT_EQ(a.nodes[2].protocol, "http-get:*:video/x-unknown:*");
    // The URL of a name beyond U+00FF carries its UTF-8 bytes.
    EXPECT_EQ(a.nodes[4].res, "http://127.0.0.1:8080/media/.enc/E697A5E69CAC.mp3");
}

TEST_F(content_dir_test, item_metadata_escaping_and_profiles) {
    // The test relies on the folder at the root having id 1.
    const browse_answer dir = browse(*cd_.get(), L"1", L"BrowseDirectChildren");
    ASSERT_EQ(dir.nodes.size(), 1u);
    // The & and the quotes in the name survive the trip through DIDL-Lite XML and the parser.
    EXPECT_EQ(dir.nodes[0].title, "Album & 'Best'");
    const std::string album_id = dir.nodes[0].id;
    // The id is passed back as UTF-16 text, as a control point echoes it.
    const browse_answer songs =
        browse(*cd_.get(), cl::utf8_to_utf16(album_id), L"BrowseDirectChildren");
    ASSERT_EQ(songs.nodes.size(), 2u);
    const didl_node& s = songs.nodes[0];
    EXPECT_EQ(s.title, "01 Song & Dance.mp3");
    // Album and artist equal the names of the two folders above the file, whose content has no
    // tags to supply them.
    EXPECT_EQ(s.album, "Album & 'Best'");
    EXPECT_EQ(s.artist, "Artist & Co");
    EXPECT_EQ(s.cls, "object.item.audioItem");
    // "12345" is no MP3: nothing is claimed of it before or after it is read.
    EXPECT_EQ(s.protocol, "http-get:*:audio/mpeg:*");
    EXPECT_EQ(s.duration + s.channels + s.rate + s.resolution, "");
    // The 33 characters are the scheme (7), the host digits and dots (9), the port part (5),
    // /media/ (7) and .enc/ (5); the rest encodes the file name.
    EXPECT_EQ(s.res.substr(0, 33), "http://127.0.0.1:8080/media/.enc/");

    // BrowseMetadata on an item returns that one item, with the album as its parent and
    // TotalMatches 1.
    const browse_answer meta = browse(*cd_.get(), cl::utf8_to_utf16(s.id), L"BrowseMetadata");
    ASSERT_EQ(meta.nodes.size(), 1u);
    EXPECT_EQ(meta.nodes[0].id, s.id);
    EXPECT_EQ(meta.nodes[0].parent, album_id);
    EXPECT_EQ(meta.total, 1u);

    const browse_answer root = browse(*cd_.get(), L"0", L"BrowseMetadata");
    ASSERT_EQ(root.nodes.size(), 1u);
    EXPECT_EQ(root.nodes[0].id, "0");
    // The root's parent is -1 and its title is the media folder's own name; childCount 5 matches
    // the direct-children count.
    EXPECT_EQ(root.nodes[0].parent, "-1");
    EXPECT_EQ(root.nodes[0].title, "media");
    EXPECT_EQ(root.nodes[0].children, "5");
}

TEST_F(content_dir_test, paging_and_unknown_objects) {
    const struct {
        uint32_t start, count;
        std::size_t returned;
    } pages[] = {{0, 0, 5}, {2, 3, 3}, {3, 3, 2}, {4, 1, 1}, {5, 2, 0}, {99, 0, 0}};
    // The unpaged answer gives the id that each paged node must match at start + i.
    const browse_answer all = browse(*cd_.get(), L"0", L"BrowseDirectChildren");
    for (const auto& pg : pages) {
        const browse_answer a =
            browse(*cd_.get(), L"0", L"BrowseDirectChildren", pg.start, pg.count);
        ASSERT_EQ(a.hr, 0);
        EXPECT_EQ(a.returned, pg.returned) << pg.start << "/" << pg.count;
        EXPECT_EQ(a.nodes.size(), pg.returned);
        // TotalMatches stays 5 whatever the page.
        EXPECT_EQ(a.total, 5u);
        for (std::size_t i = 0; i < a.nodes.size(); ++i)
            EXPECT_EQ(a.nodes[i].id, all.nodes[pg.start + i].id);
    }
    // A kept answer is not given out once the folder has changed.
    EXPECT_EQ(browse(*cd_.get(), L"0", L"BrowseDirectChildren").total, 5u);
    // A sixth root file: after the rescan both a full and a paged request must report 6.
    put("zzz.mp3");
    store_.update();
    EXPECT_EQ(browse(*cd_.get(), L"0", L"BrowseDirectChildren").total, 6u);
    EXPECT_EQ(browse(*cd_.get(), L"0", L"BrowseDirectChildren", 2, 3).total, 6u);
    // Unknown, malformed or path-like ids all fail with UPnP error 701, the ContentDirectory code
    // for no such object.
    for (const wchar_t* id : {L"77", L"0-99", L"-3", L"0-", L"aaaa", L"0/../.."})
        EXPECT_EQ(browse(*cd_.get(), id, L"BrowseDirectChildren").hr, upnp::action_error(701))
            << id;
    // A flag the service does not define is an invalid argument.
    for (const wchar_t* flag : {L"BrowseEverything", L"", L"BrowseMetadataX"})
        EXPECT_EQ(browse(*cd_.get(), L"0", flag).hr, automation::e_invalidarg) << flag;
}

TEST_F(content_dir_test, browse_while_the_store_changes) {
    // Three threads browse the root in a loop while this thread adds and removes a churn folder. A
    // failed call, a node count that differs from NumberReturned, or a total below the five fixed
    // root entries counts as a failure.
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> browsers;
    for (int t = 0; t < 3; ++t)
        browsers.emplace_back([&] {
            while (!done) {
                const browse_answer a = browse(*cd_.get(), L"0", L"BrowseDirectChildren");
                if (a.hr != 0 || a.nodes.size() != a.returned || a.total < 5) ++failures;
            }
        });
    // Each of the thirty rounds adds churn/fN.mp3 and rescans; rounds 0, 3 and so on up to 27 also
    // delete the whole folder and rescan, so the root gains and loses a child again and again.
    for (int i = 0; i < 30; ++i) {
        put("churn/f" + std::to_string(i) + ".mp3");
        store_.update();
        if (i % 3 == 0) {
            fs::remove_all(media("churn"));
            store_.update();
        }
    }
    // The flag ends the loops, and joining before failures is read makes sure every browse has
    // finished.
    done = true;
    for (auto& t : browsers)
        t.join();
    EXPECT_EQ(failures.load(), 0);
}

// A sink that records the dispids it is told.
class sink : public automation::iunknown<upnp::event_sink_i> {
  public:
    sink() : automation::iunknown<upnp::event_sink_i>(upnp::iid_event_sink) {}
    // Replaces seen with the latest list, so only the last call's dispids are kept, and counts the
    // calls; both are done under m because the test reads them from its own thread.
    upnp::hresult on_state_changed(uint32_t n, const automation::dispid* ids) override {
        std::lock_guard<std::mutex> g(m);
        seen.assign(ids, ids + n);
        ++calls;
        return 0;
    }
    std::mutex m;
    std::vector<automation::dispid> seen;
    int calls = 0;
};

TEST_F(content_dir_test, one_event_source_tells_its_sink_of_changes) {
    void* a = nullptr;
    void* b = nullptr;
    // Two queries for the same interface must give one object, and each adds a reference.
    ASSERT_EQ(cd_->query_interface(upnp::iid_event_source, &a), 0);
    ASSERT_EQ(cd_->query_interface(upnp::iid_event_source, &b), 0);
    EXPECT_EQ(a, b); // one event source per service
    automation::com_ptr<upnp::event_source_i> src;
    // One reference goes to src and the other is released at once, so the two queries leave a
    // single owner.
    src.attach(static_cast<upnp::event_source_i*>(a));
    static_cast<upnp::event_source_i*>(b)->release();
    automation::com_ptr<sink> s(new sink);
    ASSERT_EQ(src->advise(s.get()), 0);
    put("new.mp3");
    store_.update();
    // Waits for the one notification that the new file should cause.
    ASSERT_TRUE(media_tree::eventually([&] {
        std::lock_guard<std::mutex> g(s->m);
        return s->calls == 1;
    }));
    // Dispids 19, 20 and 21 are announced together; reading 19 back as a property gives the
    // store's system update id.
    EXPECT_EQ(s->seen, (std::vector<automation::dispid>{19, 20, 21}));
    variant v;
    automation::dispparams none;
    ASSERT_EQ(cd_->invoke(19, automation::iid_null, 0, automation::dispatch_propertyget, none, &v,
                          nullptr, nullptr),
              0);
    EXPECT_EQ(uint32_t(v.int_value()), store_.system_update_id());
    // After unadvise, a further change must not reach the sink, so calls stays at 1.
    src->unadvise(s.get());
    put("newer.mp3");
    store_.update();
    EXPECT_EQ(s->calls, 1);
}

// A WAV file of PCM samples, all zero.
std::string wav_file(int channels, int rate, int bits, int frames) {
    // Builds the 44-byte header and then the samples: the RIFF size is 36 plus the data size (the
    // file length less 8), format tag 1 is PCM, and byte rate and block align follow from channels
    // and bits.
    std::string w;
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i)
            w += char(v >> (8 * i));
    };
    auto u16 = [&](uint32_t v) {
        w += char(v);
        w += char(v >> 8);
    };
    // For a.wav: 72000 frames * 2 channels * 16 bits / 8 = 288000 data bytes.
    const uint32_t data = uint32_t(frames * channels * bits / 8);
    w += "RIFF";
    u32(36 + data);
    w += "WAVEfmt ";
    u32(16);
    u16(1);
    u16(uint32_t(channels));
    u32(uint32_t(rate));
    u32(uint32_t(rate * channels * bits / 8));
    u16(uint32_t(channels * bits / 8));
    u16(uint32_t(bits));
    w += "data";
    u32(data);
    // Silence: 8-bit WAV samples are unsigned, with 0x80 as the zero level, while wider ones are
    // signed with 0.
    w.append(data, bits == 8 ? '\x80' : '\0');
    return w;
}

TEST_F(content_dir_test, attributes_come_from_the_file_once_read) {
    struct row {
        const char* name;
        int channels, rate, bits, frames;
        const char* duration;
        const char* protocol;
    };
    // Duration is frames over rate: 72000/48000 = 1.5 s, 22050/22050 = 1 s, 4410/44100 = 0.1 s.
    // Only a.wav, 16-bit stereo at 48 kHz, is expected to get the LPCM profile; the mono 22050 Hz
    // file and the 8-bit file get none.
    const row rows[] = {
        {"a.wav", 2, 48000, 16, 72000, "0:00:01.500", "http-get:*:audio/wav:DLNA.ORG_PN=LPCM;"},
        {"b.wav", 1, 22050, 16, 22050, "0:00:01.000", "http-get:*:audio/wav:*"},
        {"c.wav", 2, 44100, 8, 4410, "0:00:00.100", "http-get:*:audio/wav:*"},
    };
    for (const row& r : rows)
        put(std::string("wav/") + r.name, wav_file(r.channels, r.rate, r.bits, r.frames));
    store_.update();
    // Finds the wav folder among the root's children and browses it; a missing folder gives an
    // empty list, which then fails the size checks.
    auto items = [&]() {
        const browse_answer root = browse(*cd_.get(), L"0", L"BrowseDirectChildren");
        for (const didl_node& n : root.nodes)
            if (n.title == "wav")
                return browse(*cd_.get(), cl::utf8_to_utf16(n.id), L"BrowseDirectChildren").nodes;
        return std::vector<didl_node>{};
    };
    // Not read yet: no value is made up.
    std::vector<didl_node> before = items();
    ASSERT_EQ(before.size(), std::size(rows));
    for (const didl_node& n : before) {
        EXPECT_EQ(n.protocol, "http-get:*:audio/wav:*") << n.title;
        EXPECT_EQ(n.duration + n.channels + n.rate + n.resolution, "") << n.title;
    }
    const uint32_t update_id = store_.system_update_id();
    // Reading the files' attributes must raise the system update id.
    EXPECT_TRUE(store_.read_attributes());
    EXPECT_GT(store_.system_update_id(), update_id);
    std::vector<didl_node> after = items();
    ASSERT_EQ(after.size(), std::size(rows));
    // after[i] matches rows[i] because the items come back sorted by name: a, b, c.
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const row& r = rows[i];
        const didl_node& n = after[i];
        EXPECT_EQ(n.title, r.name);
        EXPECT_EQ(n.duration, r.duration) << r.name;
        EXPECT_EQ(n.channels, std::to_string(r.channels)) << r.name;
        EXPECT_EQ(n.rate, std::to_string(r.rate)) << r.name;
        // Audio carries no resolution.
        EXPECT_EQ(n.resolution, "") << r.name;
        // Only a prefix is compared, because after the profile name the field goes on with further
        // DLNA parameters.
        EXPECT_EQ(n.protocol.substr(0, std::strlen(r.protocol)), r.protocol) << r.name;
    }
    // A GET of the file carries the same profile, for the type it was read as.
    const std::wstring wav = (base_ / "pub" / "media" / "wav").wstring() + L"/";
    struct get_row {
        const char* type;
        std::wstring file;
        const wchar_t* features;
    };
    // The features of a GET depend on both the type asked for and the file: parameters after ; in
    // the type are ignored, audio/mpeg for the LPCM file claims nothing, and a file with no
    // profile, or one the store does not have, gives *.
    const get_row gets[] = {
        {"audio/wav", wav + L"a.wav", L"DLNA.ORG_PN=LPCM;DLNA.ORG_PS=1;"},
        {"audio/wav; x=1", wav + L"a.wav", L"DLNA.ORG_PN=LPCM;DLNA.ORG_PS=1;"},
        {"audio/mpeg", wav + L"a.wav", L"*"},
        {"audio/wav", wav + L"b.wav", L"*"},
        {"audio/wav", wav + L"none.wav", L"*"},
    };
    for (const get_row& g : gets)
        EXPECT_EQ(
            media::get_content_features(store_, g.type, g.file).substr(0, std::wcslen(g.features)),
            g.features)
            << g.type << " " << cl::utf16_to_utf8(g.file);
}

TEST_F(content_dir_test, a_file_replaced_is_read_again) {
    // Returns missing when t.wav is not listed, so an absent item is not mistaken for an empty
    // duration.
    auto duration = [&]() {
        for (const didl_node& n : browse(*cd_.get(), L"0", L"BrowseDirectChildren").nodes)
            if (n.title == "t.wav") return n.duration;
        return std::string("missing");
    };
    // 44100 mono frames at 44100 Hz make 1 s; the replacement's 88200 frames make 2 s.
    put("t.wav", wav_file(1, 44100, 16, 44100));
    store_.update();
    EXPECT_TRUE(store_.read_attributes());
    EXPECT_EQ(duration(), "0:00:01.000");
    // Same name, other content: the old length is not shown for it.
    put("t.wav", wav_file(1, 44100, 16, 88200));
    store_.update();
    // After the rescan the replaced file shows no duration until read_attributes runs again.
    EXPECT_EQ(duration(), "");
    EXPECT_TRUE(store_.read_attributes());
    EXPECT_EQ(duration(), "0:00:02.000");
}

TEST(con_mgr, protocol_info_connection_info_and_features) {
    media::fill_dlna_profiles();
    media::fill_dlna_profiles(); // twice: still 17 rows
    EXPECT_EQ(media::dlna_profiles().size(), 17u);
    automation::com_ptr<media::con_mgr> cm(new media::con_mgr);
    // SourceProtocolInfo is one comma-separated list; when no comma remains, substr from p with
    // npos takes the rest.
    const std::wstring& spi = cm->source_protocol_info;
    std::vector<std::wstring> entries;
    for (std::size_t p = 0;;) {
        const std::size_t c = spi.find(L',', p);
        entries.push_back(spi.substr(p, c == std::wstring::npos ? c : c - p));
        if (c == std::wstring::npos) break;
        p = c + 1;
    }
    ASSERT_EQ(entries.size(), 17u);
    // Entries are kept sorted, from audio/ac3 first to video/x-msvideo last.
    EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end()));
    EXPECT_EQ(entries.front(), L"http-get:*:audio/ac3:*");
    EXPECT_EQ(entries.back(), L"http-get:*:video/x-msvideo:*");
    const auto mp4 = std::find(entries.begin(), entries.end(), L"http-get:*:video/mp4:*");
    ASSERT_NE(mp4, entries.end());
    EXPECT_EQ(*(mp4 + 1), L"http-get:*:video/mpeg:*");
    EXPECT_EQ(*(mp4 + 2), L"http-get:*:video/quicktime:*");

    auto call = [&](const wchar_t* name, std::vector<variant> args, automation::dispparams& p) {
        automation::dispid id = 0;
        const std::wstring n = name;
        EXPECT_EQ(cm->get_ids_of_names(automation::iid_null, &n, 1, 0, &id), 0);
        p = automation::dispparams::of(std::move(args));
        variant r;
        return cm->invoke(id, automation::iid_null, 0, automation::dispatch_method, p, &r, nullptr,
                          nullptr);
    };
    automation::dispparams p;
    // ConnectionID 42 goes in, followed by seven out slots. Even for 42 the service answers with
    // fixed values: RcsID and AVTransportID 0, its own protocol info, no peer manager, peer id -1,
    // direction Output and status OK.
    ASSERT_EQ(
        call(L"GetCurrentConnectionInfo", {variant::from_i4(42), {}, {}, {}, {}, {}, {}, {}}, p),
        0);
    EXPECT_EQ(p.arg(1).i4(), 0);
    EXPECT_EQ(p.arg(2).i4(), 0);
    EXPECT_EQ(p.arg(3).bstr(), spi);
    EXPECT_EQ(p.arg(4).bstr(), L"");
    EXPECT_EQ(p.arg(5).i4(), -1);
    EXPECT_EQ(p.arg(6).bstr(), L"Output");
    EXPECT_EQ(p.arg(7).bstr(), L"OK");
    // The lookups a control point needs answer.
    ASSERT_EQ(call(L"GetProtocolInfo", {{}, {}}, p), 0);
    // Source repeats the same list, Sink is empty, and the only connection id is 0.
    EXPECT_EQ(p.arg(0).bstr(), spi);
    EXPECT_EQ(p.arg(1).bstr(), L"");
    ASSERT_EQ(call(L"GetCurrentConnectionIDs", {{}}, p), 0);
    EXPECT_EQ(p.arg(0).bstr(), L"0");
    EXPECT_EQ(call(L"PrepareForConnection", {{}, {}, {}, {}, {}, {}, {}, {}}, p),
              automation::e_notimpl);

    // The type alone claims no profile: a file nobody read has none.
    media::media_store empty;
    EXPECT_EQ(media::get_content_features(empty, "audio/mpeg", L"/srv/a.mp3"), L"*");
}

TEST(media_server, friendly_name_is_escaped) {
    // In friendlyName, & and quotes and < are escaped while > is left as it is; an empty name
    // leaves the text ending in a space.
    const std::wstring d = media::media_device_description(L"A&B \"<x>\"");
    EXPECT_NE(d.find(L"<friendlyName>Tesk QVel Media Sharing at A&amp;B &quot;&lt;x>&quot;"
                     L"</friendlyName>"),
              std::wstring::npos);
    EXPECT_NE(media::media_device_description(L"").find(
                  L"<friendlyName>Tesk QVel Media Sharing </friendlyName>"),
              std::wstring::npos);
}

// ipv4_parse reads leniently: missing parts become 0, spaces around parts are skipped, a fifth
// part is dropped, 300 keeps its low byte (300 - 256 = 44), and empty text gives all zeros.
TEST(ipv4_text, lenient_dotted_text) {
    const struct {
        const wchar_t* text;
        cl::ipv4_addr expected;
    } cases[] = {
        {L"192.168.1.20", {192, 168, 1, 20}}, {L"10.1", {10, 1, 0, 0}},
        {L" 10 . 2 . 3 . 4 ", {10, 2, 3, 4}}, {L"1.2.3.4.5", {1, 2, 3, 4}},
        {L"300.1.1.1", {44, 1, 1, 1}},        {L"", {0, 0, 0, 0}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ipv4_parse(c.text), c.expected) << c.text;
    EXPECT_EQ(media::local_address_for_remote(L"127.0.0.9"), L"127.0.0.1");
    EXPECT_EQ(media::local_address_for_remote(L"203.0.113.77"), L"127.0.0.1"); // no network
}

} // namespace
