/*
 * Imitates the shell's notification-area icons, popup menus, clipboard and message boxes with
 * in-process tables. Each effect is traced, and icon, menu and dialog traffic goes to the desktop
 * helper through desktop_send and desktop_ask. Icons, image handles and menus live in maps behind
 * g_lock, and image and menu handles are plain counters. Helper events come back through
 * desktop_event, which turns clicks, chosen commands and balloon endings into messages posted to
 * the owning window.
 */
#include "platform/gui/shell_ui.h"

#include "core/format.h"
#include "core/text.h"
#include "core/trace.h"
#include "platform/gui/desktop.h"

#include "platform/win32/replace_file.h"
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace gui {
namespace {

// Guards the maps, both counters and the clipboard globals. std::mutex is not recursive, so code
// that holds it must not call a function that locks it again.
std::mutex g_lock;

// One icon, keyed by (owner window, icon number). shown tells a real add apart from an entry that
// operator[] only created.
struct tray_state {
    bool shown = false;
    bool balloon_open = false;
    uint32_t callback_message = 0;
    std::wstring tip;
    uintptr_t icon = 0;
};

std::map<std::pair<hwnd, uint32_t>, tray_state>& icons() {
    // Allocated once and never freed.
    static auto* m = new std::map<std::pair<hwnd, uint32_t>, tray_state>;
    return *m;
}

std::map<uintptr_t, std::wstring>& images() {
    static auto* m = new std::map<uintptr_t, std::wstring>;
    return *m;
}
// Image handles count up from this start and are never handed out twice.
uintptr_t g_next_image = 0x7000;

struct menu_rec {
    std::vector<menu_item> items;
};
std::map<hmenu, menu_rec>& menus() {
    static auto* m = new std::map<hmenu, menu_rec>;
    return *m;
}
hmenu g_next_menu = 0x3000;

std::string g_clipboard_path;
std::string g_clipboard_memory;

void trace_w(const std::wstring& s) {
    cl::trace_out.write_w(s);
}

std::wstring image_text(uintptr_t icon) {
    auto it = images().find(icon);
    return it == images().end() ? L"none" : it->second;
}

// Posts only if the owner registered a callback message. wParam carries the icon number and lParam
// the event.
void notify_owner(const tray_state& t, hwnd wnd, uint32_t id, uint32_t what) {
    if (t.callback_message) post_message(wnd, t.callback_message, id, lparam(what));
}

std::string u8(const std::wstring& s) {
    return cl::utf16_to_utf8(s);
}
std::string handle_text(uint64_t h) {
    return std::to_string(h);
}

// What the desktop shows of an icon: its image (a file or a built-in role)
// and its tip.
void show_icon(hwnd wnd, uint32_t id, const tray_state& t, uintptr_t icon) {
    desktop_send({"icon", handle_text(wnd), std::to_string(id), u8(image_text(icon)), u8(t.tip)});
}

// A menu as the desktop gets it: five fields an item (depth, kind, id,
// whether it is the default, text), sub-menus right after their item.
void flatten_menu(hmenu m, int depth, std::vector<std::string>& out) {
    auto it = menus().find(m);
    // The depth limit stops recursion at nine levels, so a sub-menu that contains itself cannot
    // loop forever.
    if (it == menus().end() || depth > 8) return;
    for (const auto& i : it->second.items) {
        // A separator wins over a popup, and a popup over a grayed item; anything else is "s". For
        // example, a grayed top-level item 5 "Quit" becomes 0, g, 5, 0, Quit.
        const char* kind = (i.flags & mf_separator) ? "-"
                           : (i.flags & mf_popup)   ? "p"
                           : (i.flags & mf_grayed)  ? "g"
                                                    : "s";
        // A popup's id is a menu handle rather than a command, so it is sent as 0 and its items
        // follow straight after it at depth + 1.
        out.insert(out.end(), {std::to_string(depth), kind,
                               (i.flags & mf_popup) ? "0" : std::to_string(uint32_t(i.id)),
                               i.is_default ? "1" : "0", u8(i.text)});
        if (i.flags & mf_popup) flatten_menu(hmenu(i.id), depth + 1, out);
    }
}

bool send_menu(hmenu m, hwnd owner, const char* how) {
    std::vector<std::string> f{"menu", handle_text(owner), how};
    flatten_menu(m, 0, f);
    return desktop_send(f);
}

uint64_t number(const std::string& s) {
    // Reads a decimal number; text that does not start with digits gives 0.
    return std::strtoull(s.c_str(), nullptr, 10);
}

// The helper's events become the messages a shell would post: a click on
// the icon its callback message, a chosen item WM_COMMAND to the menu's
// owner, a balloon's end the icon's balloon notifications.
void desktop_event(const std::vector<std::string>& f) {
    // The callback is read under the lock and posted only after the lock is released.
    if (f.size() >= 4 && f[0] == "click") {
        const hwnd wnd = number(f[1]);
        const uint32_t id = uint32_t(number(f[2]));
        uint32_t callback = 0;
        {
            std::lock_guard<std::mutex> lk(g_lock);
            auto it = icons().find({wnd, id});
            if (it != icons().end()) callback = it->second.callback_message;
        }
        const uint32_t what = f[3] == "1" ? wm_lbuttondown : wm_rbuttondown;
        if (callback) post_message(wnd, callback, id, lparam(what));
    } else if (f.size() >= 3 && f[0] == "command") {
        trace_w(cl::format_wstr(L"menu: chosen %?\n", cl::utf8_to_utf16(f[2])));
        // Only the low 16 bits of the id go into wParam.
        post_message(number(f[1]), wm_command, wparam(number(f[2]) & 0xFFFF), 0);
    } else if (f.size() >= 4 && f[0] == "balloon") {
        const hwnd wnd = number(f[1]);
        const uint32_t id = uint32_t(number(f[2]));
        // click_balloon takes g_lock itself, so it must be called before this branch locks;
        // locking first would deadlock.
        if (f[3] == "clicked") {
            click_balloon(wnd, id);
            return;
        }
        std::lock_guard<std::mutex> lk(g_lock);
        auto it = icons().find({wnd, id});
        // A late end for a balloon that is already closed, replaced or removed is ignored.
        if (it == icons().end() || !it->second.balloon_open) return;
        it->second.balloon_open = false;
        // Any ending other than "timeout" is reported as a hide.
        const bool timed_out = f[3] == "timeout";
        trace_w(cl::format_wstr(L"tray: icon %? balloon %?\n", id,
                                timed_out ? L"timed out" : L"closed"));
        notify_owner(it->second, wnd, id, timed_out ? nin_balloontimeout : nin_balloonhide);
    } else {
        cl::trace_out.write("desktop: unknown event " + f[0] + "\n");
    }
}

struct desktop_event_registration {
    // Constructing this global is what registers desktop_event.
    desktop_event_registration() { set_desktop_event_handler(desktop_event); }
} g_desktop_events;

void trace_menu(hmenu m, int depth) {
    auto it = menus().find(m);
    if (it == menus().end() || depth > 8) return;
    // Indents two spaces per level, and default items get a star before their id.
    const std::wstring indent(size_t(depth) * 2, L' ');
    for (const auto& i : it->second.items) {
        if (i.flags & mf_separator) {
            trace_w(L"menu: " + indent + L"-\n");
        } else if (i.flags & mf_popup) {
            trace_w(L"menu: " + indent + L"> " + i.text + L"\n");
            trace_menu(hmenu(i.id), depth + 1);
        } else {
            trace_w(cl::format_wstr(L"menu: %?%?%? %?\n", indent, i.is_default ? L"*" : L"",
                                    uint32_t(i.id), i.text));
        }
    }
}

} // namespace

bool shell_notify_icon(uint32_t op, const notify_icon_data& d) {
    std::lock_guard<std::mutex> lk(g_lock);
    // operator[] creates an unshown entry for an unknown key. The checks below refuse operations
    // that do not fit shown, and only delete erases an entry.
    auto& t = icons()[{d.wnd, d.id}];
    if (op == nim_delete) {
        if (!t.shown) return false;
        if (t.balloon_open) notify_owner(t, d.wnd, d.id, nin_balloonhide);
        icons().erase({d.wnd, d.id});
        trace_w(cl::format_wstr(L"tray: icon %? removed\n", d.id));
        desktop_send({"remove", handle_text(d.wnd), std::to_string(d.id)});
        return true;
    }
    if (op == nim_add && t.shown) return false;
    if (op == nim_modify && !t.shown) return false;
    if (op != nim_add && op != nim_modify) return false;
    // The callback is stored before anything is notified, so an add that carries nif_message
    // already reaches the owner with nin_balloonshow below.
    if (d.flags & nif_message) t.callback_message = d.callback_message;
    // An add takes the tip and image whatever the flags say; a modify changes only what its flags
    // name, and a zero image is ignored.
    if (op == nim_add) {
        t.shown = true;
        t.tip = d.tip;
        t.icon = d.icon;
        trace_w(cl::format_wstr(L"tray: icon %? added, image %?, tip '%?'\n", d.id,
                                image_text(d.icon), d.tip));
        show_icon(d.wnd, d.id, t, t.icon);
    } else {
        const uintptr_t before = t.icon;
        const std::wstring tip_before = t.tip;
        if ((d.flags & nif_icon) && d.icon) t.icon = d.icon;
        if ((d.flags & nif_icon) && d.icon)
            trace_w(cl::format_wstr(L"tray: icon %? image %?\n", d.id, image_text(d.icon)));
        if ((d.flags & nif_tip) && d.tip != t.tip) {
            t.tip = d.tip;
            trace_w(cl::format_wstr(L"tray: icon %? tip '%?'\n", d.id, d.tip));
        }
        // The desktop gets a new icon line only when the image or tip really changed.
        if (t.icon != before || t.tip != tip_before) show_icon(d.wnd, d.id, t, t.icon);
    }
    if (d.flags & nif_info) {
        // An open balloon is closed first and the owner is told. unballoon goes out only when no
        // new text follows; otherwise the balloon line below is sent instead.
        if (t.balloon_open) {
            t.balloon_open = false;
            notify_owner(t, d.wnd, d.id, nin_balloonhide);
            trace_w(cl::format_wstr(L"tray: icon %? balloon hidden\n", d.id));
            if (d.info.empty() && d.info_title.empty())
                desktop_send({"unballoon", handle_text(d.wnd), std::to_string(d.id)});
        }
        // Empty text and an empty title with nif_info mean hide only. The owner hears
        // nin_balloonshow after the helper was sent the balloon.
        if (!d.info.empty() || !d.info_title.empty()) {
            t.balloon_open = true;
            trace_w(cl::format_wstr(L"tray: icon %? balloon '%?' '%?' %? ms\n", d.id, d.info_title,
                                    d.info, d.timeout));
            desktop_send({"balloon", handle_text(d.wnd), std::to_string(d.id), u8(d.info_title),
                          u8(d.info), std::to_string(d.timeout)});
            notify_owner(t, d.wnd, d.id, nin_balloonshow);
        }
    }
    return true;
}

bool click_balloon(hwnd wnd, uint32_t id) {
    std::lock_guard<std::mutex> lk(g_lock);
    auto it = icons().find({wnd, id});
    // False when no balloon is open, so a click after a timeout or a replacement does nothing.
    if (it == icons().end() || !it->second.balloon_open) return false;
    it->second.balloon_open = false;
    trace_w(cl::format_wstr(L"tray: icon %? balloon clicked\n", id));
    notify_owner(it->second, wnd, id, nin_balloonusrclick);
    return true;
}

bool notify_icon_shown(hwnd wnd, uint32_t id) {
    std::lock_guard<std::mutex> lk(g_lock);
    auto it = icons().find({wnd, id});
    return it != icons().end() && it->second.shown;
}

uintptr_t load_icon_file(const std::wstring& path) {
    // Readability is checked before locking. Each call yields a new handle, even for a path that
    // was already loaded.
    if (::access(cl::utf16_to_utf8(path).c_str(), R_OK) != 0) return 0;
    std::lock_guard<std::mutex> lk(g_lock);
    const uintptr_t h = g_next_image++;
    images()[h] = path;
    return h;
}

uintptr_t builtin_icon(const std::wstring& role) {
    std::lock_guard<std::mutex> lk(g_lock);
    // A role already in the table reuses its handle.
    for (auto& [h, name] : images())
        if (name == role) return h;
    const uintptr_t h = g_next_image++;
    images()[h] = role;
    return h;
}

std::wstring icon_name(uintptr_t icon) {
    std::lock_guard<std::mutex> lk(g_lock);
    return image_text(icon);
}

void destroy_icon(uintptr_t icon) {
    std::lock_guard<std::mutex> lk(g_lock);
    images().erase(icon);
}

hmenu create_popup_menu() {
    std::lock_guard<std::mutex> lk(g_lock);
    // Creates the empty item list here; append_menu refuses any handle that is not in the map.
    const hmenu m = g_next_menu++;
    menus()[m];
    return m;
}

bool destroy_menu(hmenu m) {
    std::lock_guard<std::mutex> lk(g_lock);
    return menus().erase(m) != 0;
}

bool is_menu(hmenu m) {
    std::lock_guard<std::mutex> lk(g_lock);
    return menus().count(m) != 0;
}

bool append_menu(hmenu m, uint32_t flags, uintptr_t id, const std::wstring& text) {
    std::lock_guard<std::mutex> lk(g_lock);
    auto it = menus().find(m);
    if (it == menus().end()) return false;
    it->second.items.push_back(menu_item{flags, id, text, false});
    return true;
}

bool remove_menu(hmenu m, uint32_t position, uint32_t flags) {
    std::lock_guard<std::mutex> lk(g_lock);
    auto it = menus().find(m);
    if (it == menus().end()) return false;
    auto& items = it->second.items;
    if (flags & mf_byposition) {
        if (position >= items.size()) return false;
        items.erase(items.begin() + position);
        return true;
    }
    // By command, only the first plain item with that id is removed. Sub-menus are skipped because
    // their id is a handle.
    for (auto i = items.begin(); i != items.end(); ++i)
        if (i->id == position && !(i->flags & mf_popup)) {
            items.erase(i);
            return true;
        }
    return false;
}

int get_menu_item_count(hmenu m) {
    std::lock_guard<std::mutex> lk(g_lock);
    auto it = menus().find(m);
    // -1 marks an unknown menu, unlike 0 for an empty one.
    return it == menus().end() ? -1 : int(it->second.items.size());
}

bool set_menu_default_item(hmenu m, uint32_t position) {
    std::lock_guard<std::mutex> lk(g_lock);
    auto it = menus().find(m);
    if (it == menus().end() || position >= it->second.items.size()) return false;
    // Clearing every item first leaves at most one default per menu.
    for (auto& i : it->second.items)
        i.is_default = false;
    it->second.items[position].is_default = true;
    return true;
}

std::vector<menu_item> menu_items(hmenu m) {
    std::lock_guard<std::mutex> lk(g_lock);
    auto it = menus().find(m);
    // Returns a copy that stays readable after the lock is released.
    return it == menus().end() ? std::vector<menu_item>() : it->second.items;
}

// Placement flags are ignored, and x and y only reach the trace. The result does not depend on
// desktop_send.
bool track_popup_menu(hmenu m, uint32_t, int x, int y, hwnd owner) {
    std::lock_guard<std::mutex> lk(g_lock);
    if (!menus().count(m)) return false;
    trace_w(cl::format_wstr(L"menu: shown at %?,%? for window %x\n", x, y, owner));
    trace_menu(m, 0);
    send_menu(m, owner, "popup");
    return true;
}

bool set_tray_menu(hmenu m, hwnd owner) {
    std::lock_guard<std::mutex> lk(g_lock);
    if (!menus().count(m)) return false;
    // Traces nothing and returns desktop_send's result.
    return send_menu(m, owner, "tray");
}

void get_cursor_pos(int& x, int& y) {
    // No pointer position exists here, so callers always get 0,0.
    x = y = 0;
}

void set_clipboard_store(const std::string& path) {
    std::lock_guard<std::mutex> lk(g_lock);
    g_clipboard_path = path;
}

bool get_clipboard_text(std::string& text) {
    std::lock_guard<std::mutex> lk(g_lock);
    text.clear();
    if (g_clipboard_path.empty()) {
        text = g_clipboard_memory;
        return true;
    }
    FILE* f = std::fopen(g_clipboard_path.c_str(), "rb");
    // A file that cannot be opened reads as an empty clipboard and still returns true.
    if (!f) return true; // an empty clipboard
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    std::fclose(f);
    return true;
}

bool set_clipboard_text(const std::string& text) {
    std::lock_guard<std::mutex> lk(g_lock);
    if (g_clipboard_path.empty()) {
        g_clipboard_memory = text;
        return true;
    }
    // Replaces the whole file, readable and writable by its owner only.
    return win32::replace_file_contents(g_clipboard_path, text, 0600);
}

int message_box(hwnd, const std::wstring& text, const std::wstring& caption, uint32_t style) {
    const std::string line = cl::utf16_to_utf8(caption + L": " + text) + "\n";
    cl::trace_out.write(cl::format_str("message box (style 0x%x): %?", style, line));
    if (desktop_shown()) {
        std::string answer;
        // The low four style bits select the buttons; 0 means a box with OK alone.
        const bool only_ok = (style & 0xF) == 0;
        // With no answer from the helper, the box counts as cancelled, or as OK when OK is its
        // only button. An answer is read as a decimal button id.
        const int chosen =
            desktop_ask({"box", std::to_string(style), u8(caption), u8(text)}, answer)
                ? std::atoi(answer.c_str())
                : (only_ok ? idok : idcancel);
        cl::trace_out.write(cl::format_str("message box answer %?\n", chosen));
        return chosen;
    }
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    return idok;
}

bool choose_file(const std::wstring& title, std::wstring& path) {
    std::string answer;
    // An empty answer counts as cancelled, and path is left unchanged whenever the result is
    // false.
    if (!desktop_ask({"open-file", u8(title)}, answer) || answer.empty()) return false;
    path = cl::utf8_to_utf16(answer);
    return true;
}

} // namespace gui
