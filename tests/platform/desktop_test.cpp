/*
 * Tests the line protocol and the desktop link between the gui layer and a helper process.
 * Encoding, decoding and the line reader are checked as plain functions against tables of rows. In
 * the link tests the test itself plays the helper: fake_helper hands one end of a socketpair to
 * desktop_attach and reads what the layer writes, and owner_window records the messages the layer
 * posts back to a window on the test's thread. Each link test builds its own fake_helper, whose
 * constructor and destructor wait for the previous link to finish, so the tests rely on that setup
 * and teardown order.
 */
#include "platform/gui/desktop.h"
#include "platform/gui/desktop_wire.h"
#include "platform/gui/gui.h"
#include "platform/gui/shell_ui.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using fields = std::vector<std::string>;

// ---- the lines

struct wire_row {
    // Printed with each failed expectation so the failing row can be told apart.
    const char* name;
    fields f;
};

// Each row is encoded to one line and decoded back, so tabs, line feeds, carriage returns and
// backslashes inside a field must survive the round trip without breaking the line.
TEST(DesktopWire, EveryFieldComesBackAsItWas) {
    const wire_row rows[] = {
        {"plain", {"icon", "65552", "0", "IDI_ICONSM", "Tesk"}},
        {"empty fields", {"", "", ""}},
        {"tab and line feed in a text", {"balloon", "a\tb", "line\nnext\r\n"}},
        {"backslashes and a trailing one", {"\\", "a\\t", "end\\"}},
        {"UTF-8",
         {"box", "Meine Startseite \xc3\xb6"
                 "ffnen"}},
    };
    for (const auto& r : rows) {
        const std::string line = gui::wire::encode(r.f);
        // The first line feed must be the last byte, so a field such as "line\nnext\r\n" may not
        // leave a raw line feed in the middle of the line.
        EXPECT_EQ(line.find('\n'), line.size() - 1) << r.name;
        fields back;
        ASSERT_TRUE(gui::wire::decode(line, back)) << r.name;
        EXPECT_EQ(back, r.f) << r.name;
    }
}

// A dangling backslash, an escape that decode does not know, and a line one byte over max_line
// must all make decode return false.
TEST(DesktopWire, ALineThatCannotBeReadIsRefused) {
    const char* rows[] = {"trailing\\", "unknown \\x escape", "\\"};
    for (const char* r : rows) {
        fields f{"left over"};
        EXPECT_FALSE(gui::wire::decode(r, f)) << r;
    }
    fields f;
    EXPECT_FALSE(gui::wire::decode(std::string(gui::wire::max_line + 1, 'a'), f)) << "too long";
}

// dropped is the number of lines the reader threw away for being over the bound.
struct reader_row {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> lines;
    size_t dropped;
};

// huge is max_line + 10 bytes, so any line built from it crosses the bound.
TEST(DesktopWire, TheReaderCutsLinesFromPiecesOfAnySize) {
    // In the last row the first line is 100 + max_line + 10 bytes of 'x' before its line feed, so
    // all of it is discarded (dropped 1) and only "ok" comes out.
    const std::string huge(gui::wire::max_line + 10, 'x');
    const reader_row rows[] = {
        {"one piece, two lines", {"a\tb\nc\n"}, {"a\tb", "c"}, 0},
        {"byte by byte", {"a", "b", "\n", "c", "\n"}, {"ab", "c"}, 0},
        {"no end yet", {"abc"}, {}, 0},
        {"an empty line", {"\n"}, {""}, 0},
        {"a line over the bound is dropped whole",
         {huge.substr(0, 100), huge, "\nok\n"},
         {"ok"},
         1},
    };
    for (const auto& r : rows) {
        gui::wire::line_reader reader;
        for (const auto& p : r.pieces)
            reader.feed(p);
        std::vector<std::string> got;
        std::string line;
        // next yields only complete lines, so "abc" with no line feed stays buffered and the row
        // expects nothing.
        while (reader.next(line))
            got.push_back(line);
        EXPECT_EQ(got, r.lines) << r.name;
        EXPECT_EQ(reader.dropped(), r.dropped) << r.name;
    }
}

// ---- the link, with the test as the helper

// The other end of the link: reads what the layer sends, writes events.
struct fake_helper {
    // The test keeps sv[1] as the helper's end, and the layer gets sv[0].
    int fd = -1;
    gui::wire::line_reader reader;

    fake_helper() {
        int sv[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        fd = sv[1];
        // A link of an earlier test may still be winding down.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Polls every 10 ms with a 10 s bound, so a link that never lets go fails the check below
        // instead of blocking the run.
        while (!gui::desktop_attach(sv[0]) && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(gui::desktop_shown());
    }
    // desktop_stop and closing the helper end come first; the wait until desktop_shown turns false
    // lets the next test's attach find the layer free.
    ~fake_helper() {
        gui::desktop_stop();
        ::close(fd);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (gui::desktop_shown() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The next line the layer sent, split; empty after 10 s without one.
    fields next() {
        // Besides the 10 s timeout, an empty result also comes back at once when recv reports a
        // closed or failed socket.
        std::string line;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!reader.next(line)) {
            if (std::chrono::steady_clock::now() >= end) return {};
            pollfd p{fd, POLLIN, 0};
            // The 100 ms poll keeps the deadline checked between waits; a timeout or a poll error
            // just goes round the loop again.
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[4096];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return {};
            // Bytes go into the reader, which hands out a line only once its line feed has
            // arrived, however the data was split.
            reader.feed(std::string_view(buf, size_t(n)));
        }
        fields f;
        // A line that fails to decode is flagged, but whatever decode left in f is still returned.
        EXPECT_TRUE(gui::wire::decode(line, f));
        return f;
    }
    void say(const fields& f) {
        const std::string s = gui::wire::encode(f);
        // MSG_NOSIGNAL stops a peer that has already closed from raising SIGPIPE in the test
        // process; a short or failed send shows up as a size mismatch.
        EXPECT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size()));
    }
};

// A window on the test's thread that records what reaches it.
struct owner_window {
    // Filled by the window procedure during dispatch_message, so only on the thread that pumps
    // messages in wait.
    std::vector<gui::msg> seen;
    gui::hwnd w = 0;
    owner_window() {
        w = gui::create_window(L"desktop_owner", L"owner",
                               [this](gui::hwnd h, uint32_t m, gui::wparam wp, gui::lparam lp) {
                                   seen.push_back(gui::msg{h, m, wp, lp});
                                   return gui::lresult(0);
                               });
    }
    ~owner_window() { gui::destroy_window(w); }
    // Waits (up to 10 s) for a message of that number and returns it.
    gui::msg wait(uint32_t message) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < end) {
            gui::msg m;
            while (gui::peek_message(m))
                gui::dispatch_message(m);
            for (size_t i = 0; i < seen.size(); ++i)
                if (seen[i].message == message) {
                    const gui::msg found = seen[i];
                    seen.erase(seen.begin() + long(i));
                    return found;
                }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return gui::msg{};
    }
    // The handle in decimal, the form in which the expected lines name the owner.
    std::string text() const { return std::to_string(w); }
};

// The owner's callback message number; icon clicks and balloon events come back under it.
constexpr uint32_t callback = gui::wm_user + 21;

// The tip holds a non-ASCII character so the tests can check that it travels as UTF-8 ("Tesk
// \xc3\xb6").
gui::notify_icon_data icon_of(const owner_window& o, uint32_t id) {
    gui::notify_icon_data d;
    d.wnd = o.w;
    d.id = id;
    d.flags = gui::nif_message | gui::nif_icon | gui::nif_tip;
    d.callback_message = callback;
    d.icon = gui::builtin_icon(L"IDI_ICONSM");
    d.tip = L"Tesk \u00f6";
    return d;
}

// Each modify sets flags for only one change, yet every expected line carries the full icon state,
// for example the new image row still sends the tip "other". The rows run in order and change d by
// reference; "the balloon closed" keeps nif_info from the row before and empties both texts, which
// the layer sends as "unballoon".
TEST(DesktopLink, TheIconAndItsBalloonsReachTheHelper) {
    fake_helper helper;
    owner_window owner;
    gui::notify_icon_data d = icon_of(owner, 301);
    const std::string w = owner.text();
    ASSERT_TRUE(gui::shell_notify_icon(gui::nim_add, d));
    EXPECT_EQ(helper.next(), (fields{"icon", w, "301", "IDI_ICONSM", "Tesk \xc3\xb6"}));
    struct row {
        const char* name;
        std::function<void()> change;
        fields sent;
    } rows[] = {
        {"a new tip",
         [&] { d.flags = gui::nif_tip, d.tip = L"other"; },
         {"icon", w, "301", "IDI_ICONSM", "other"}},
        {"a new image",
         [&] { d.flags = gui::nif_icon, d.icon = gui::builtin_icon(L"IDI_ICONSM_ACTIVE"); },
         {"icon", w, "301", "IDI_ICONSM_ACTIVE", "other"}},
        {"a balloon",
         [&] { d.flags = gui::nif_info, d.info_title = L"T", d.info = L"x\ty", d.timeout = 5000; },
         {"balloon", w, "301", "T", "x\ty", "5000"}},
        {"the balloon closed",
         [&] { d.info_title.clear(), d.info.clear(); },
         {"unballoon", w, "301"}},
    };
    for (auto& r : rows) {
        r.change();
        ASSERT_TRUE(gui::shell_notify_icon(gui::nim_modify, d)) << r.name;
        EXPECT_EQ(helper.next(), r.sent) << r.name;
    }
    ASSERT_TRUE(gui::shell_notify_icon(gui::nim_delete, d));
    EXPECT_EQ(helper.next(), (fields{"remove", w, "301"}));
}

// A click event arrives as the callback message with the icon id as wparam and the button-down
// message as lparam, and a command arrives as wm_command with its number as wparam. Balloon rows
// first show a balloon and expect nin_balloonshow before the event itself.
TEST(DesktopLink, TheHelpersEventsArePostedToTheOwner) {
    fake_helper helper;
    owner_window owner;
    gui::notify_icon_data d = icon_of(owner, 302);
    const std::string w = owner.text();
    ASSERT_TRUE(gui::shell_notify_icon(gui::nim_add, d));
    helper.next();
    struct row {
        const char* name;
        bool balloon_first;
        fields event;
        uint32_t message;
        gui::wparam wp;
        gui::lparam lp;
    } rows[] = {
        {"a left click", false, {"click", w, "302", "1"}, callback, 302, gui::wm_lbuttondown},
        {"a right click", false, {"click", w, "302", "3"}, callback, 302, gui::wm_rbuttondown},
        {"a chosen item", false, {"command", w, "4660"}, gui::wm_command, 4660, 0},
        {"a clicked balloon",
         true,
         {"balloon", w, "302", "clicked"},
         callback,
         302,
         gui::nin_balloonusrclick},
        {"a balloon that expired",
         true,
         {"balloon", w, "302", "timeout"},
         callback,
         302,
         gui::nin_balloontimeout},
        {"a balloon dismissed",
         true,
         {"balloon", w, "302", "closed"},
         callback,
         302,
         gui::nin_balloonhide},
    };
    for (const auto& r : rows) {
        if (r.balloon_first) {
            d.flags = gui::nif_info;
            d.info = L"hello";
            ASSERT_TRUE(gui::shell_notify_icon(gui::nim_modify, d));
            // The balloon line must be read off the socket here, or the next helper.next in a
            // later row would return it.
            EXPECT_EQ(helper.next().at(0), "balloon");
            const gui::msg shown = owner.wait(callback);
            EXPECT_EQ(shown.lp, gui::nin_balloonshow) << r.name;
        }
        helper.say(r.event);
        const gui::msg m = owner.wait(r.message);
        EXPECT_EQ(m.message, r.message) << r.name;
        EXPECT_EQ(m.wp, r.wp) << r.name;
        EXPECT_EQ(m.lp, r.lp) << r.name;
    }
    // A balloon that is gone is not told twice, and an unknown icon is nobody's.
    helper.say({"balloon", w, "302", "timeout"});
    helper.say({"click", w, "999", "1"});
    helper.say({"command", w, "7"});
    // The three lines go out in order on one stream, so the command arriving means the two before
    // it were read; seen being empty afterwards shows they posted nothing.
    EXPECT_EQ(owner.wait(gui::wm_command).wp, 7u);
    EXPECT_TRUE(owner.seen.empty());
    ASSERT_TRUE(gui::shell_notify_icon(gui::nim_delete, d));
}

// From the expected fields, each item travels as five fields: depth, kind (s, -, g, p), id,
// default flag and text. Sub-menu items follow their popup entry at depth 1, and the popup entry's
// id is 0. Both ways of showing the menu send the same items and differ only in the third field.
TEST(DesktopLink, MenusTravelWithTheirKindsDefaultsAndSubMenus) {
    fake_helper helper;
    owner_window owner;
    const gui::hmenu sub = gui::create_popup_menu();
    gui::append_menu(sub, gui::mf_string, 21, L"English");
    gui::append_menu(sub, gui::mf_string, 22, L"Deutsch");
    // Index 1 of sub is "Deutsch", so it is the one with default flag "1".
    gui::set_menu_default_item(sub, 1);
    const gui::hmenu m = gui::create_popup_menu();
    gui::append_menu(m, gui::mf_string, 11, L"Home");
    // Set while only "Home" exists, so index 0 is "Home".
    gui::set_menu_default_item(m, 0);
    gui::append_menu(m, gui::mf_separator, 0, L"");
    gui::append_menu(m, gui::mf_grayed, 12, L"Settings...");
    gui::append_menu(m, gui::mf_popup, sub, L"Language");
    gui::append_menu(m, gui::mf_string, 13, L"End");
    const fields items{"0", "s", "11", "1", "Home",        "0", "-", "0",  "0", "",
                       "0", "g", "12", "0", "Settings...", "0", "p", "0",  "0", "Language",
                       "1", "s", "21", "0", "English",     "1", "s", "22", "1", "Deutsch",
                       "0", "s", "13", "0", "End"};
    struct row {
        const char* how;
        std::function<bool()> show;
    } rows[] = {
        {"popup", [&] { return gui::track_popup_menu(m, 0, 0, 0, owner.w); }},
        {"tray", [&] { return gui::set_tray_menu(m, owner.w); }},
    };
    for (const auto& r : rows) {
        ASSERT_TRUE(r.show()) << r.how;
        fields want{"menu", owner.text(), r.how};
        want.insert(want.end(), items.begin(), items.end());
        EXPECT_EQ(helper.next(), want) << r.how;
    }
    gui::destroy_menu(m);
    gui::destroy_menu(sub);
}

// message_box blocks until it is answered or ended, so it runs on its own thread while this thread
// acts as the helper. f[1] is the request's token, and the answer has to echo it. When the dialogs
// are ended instead of answered, the rows expect 2 for style 0x21 and 1 for style 0x10.
TEST(DesktopLink, AMessageBoxReturnsTheButtonTheHelperAnswers) {
    fake_helper helper;
    struct row {
        uint32_t style;
        const char* answer; // nullptr: the dialogs are ended instead
        int result;
    } rows[] = {
        {0x40, "1", 1},     // OK
        {0x24, "7", 7},     // Yes/No: No
        {0x21, nullptr, 2}, // OK/Cancel ended: Cancel
        {0x10, nullptr, 1}, // OK only, ended: OK
    };
    for (const auto& r : rows) {
        auto box = std::async(std::launch::async, [&] {
            return gui::message_box(0, L"text \u00e9", L"caption", r.style);
        });
        const fields f = helper.next();
        ASSERT_EQ(f.size(), 5u);
        EXPECT_EQ(f[0], "box");
        EXPECT_EQ(f[2], std::to_string(r.style));
        EXPECT_EQ(f[3], "caption");
        EXPECT_EQ(f[4], "text \xc3\xa9");
        if (r.answer) {
            helper.say({"answer", f[1], r.answer});
        } else {
            gui::desktop_end_dialogs();
            EXPECT_EQ(helper.next(), (fields{"end-dialogs"}));
        }
        // A box that never returns fails here after 10 s rather than at get.
        ASSERT_EQ(box.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(box.get(), r.result) << r.style;
    }
    // The file chooser's answer is the path; an empty one is "cancelled".
    for (const char* answer : {"/tmp/a b.txt", ""}) {
        auto chosen = std::async(std::launch::async, [] {
            std::wstring path;
            return gui::choose_file(L"Publish", path) ? path : L"<none>";
        });
        const fields f = helper.next();
        ASSERT_EQ(f.size(), 3u);
        EXPECT_EQ(f[0], "open-file");
        helper.say({"answer", f[1], answer});
        ASSERT_EQ(chosen.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        // *answer is non-zero only for the non-empty path.
        EXPECT_EQ(chosen.get(), *answer ? std::wstring(L"/tmp/a b.txt") : L"<none>");
    }
}

// Once the helper's socket is shut down, the pending box returns idcancel; afterwards the layer
// has no helper, so showing, sending and choosing a file all fail at once.
TEST(DesktopLink, AHelperThatGoesAwayLeavesTheLayerHeadless) {
    {
        fake_helper helper;
        auto box =
            std::async(std::launch::async, [] { return gui::message_box(0, L"t", L"c", 0x4); });
        EXPECT_EQ(helper.next().at(0), "box");
        ::shutdown(helper.fd, SHUT_RDWR); // the display went, and the helper with it
        ASSERT_EQ(box.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(box.get(), gui::idcancel);
    }
    // Checked after the scope has ended, so fake_helper's destructor has already waited for the
    // link to end.
    EXPECT_FALSE(gui::desktop_shown());
    EXPECT_FALSE(gui::desktop_send({"icon"}));
    std::wstring path;
    EXPECT_FALSE(gui::choose_file(L"t", path));
}

} // namespace
