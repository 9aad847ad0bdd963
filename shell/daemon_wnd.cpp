/*
 * Runs the shell's daemon window: its tray icon, a tray menu rebuilt each time it is opened, a
 * socket endpoint through which other copies reach the window, and a thread that turns SIGINT and
 * SIGTERM into a close. Control passes through window messages: a click posts the registered
 * context message, whose handler rebuilds and shows the menu, and wm_close only posts a quit that
 * ends the message loop. Restart, end, stop signals and other copies all post wm_close to the
 * window found by class name. The registered message ids are zero until create_daemon_window sets
 * them, and window_proc matches none of them while they are zero.
 */
#include "shell/daemon_wnd.h"

#include "core/format.h"
#include "core/hrtime.h"
#include "core/text.h"
#include "core/trace.h"
#include "platform/gui/desktop.h"
#include "platform/gui/shell_ui.h"
#include "server/server_settings.h"
#include "shell/desktop.h"
#include "shell/globals.h"
#include "shell/instance.h"
#include "shell/language.h"
#include "shell/publish.h"
#include "shell/startup.h"
#include "system/system_helpers.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <ifaddrs.h>
#include <memory>
#include <mutex>
#include <net/if.h>
#include <thread>
#include <unistd.h>

// Null before create_daemon_window and after destroy_daemon_window; the balloon and bind-problem
// paths check it before using the tray icon.
_daemon_wnd* g_daemon_wnd = nullptr;
uint32_t g_wm_context = 0;
uint32_t g_wm_signal_dispids = 0;
namespace {
uint32_t g_wm_bind_problem = 0;
}

namespace {

_main_menu_class& main_menu() {
    static _main_menu_class m;
    return m;
}
_languages_menu_class& languages_menu() {
    static _languages_menu_class m;
    return m;
}

// Loaded again for each message; while it is null, the message's list is passed to nobody.
std::atomic<void (*)(gui::lparam)> g_dispids_handler{nullptr};
gui::remote_endpoint g_endpoint;
std::thread g_signal_thread;
std::atomic<bool> g_signal_watch{false};
// A daemon window destroyed while it handled a message of its own, kept
// until its loop has returned.
std::unique_ptr<_daemon_wnd> g_retired_wnd;

std::string setup_program() {
    return cl::utf16_to_utf8(g_install_dir) + "setup";
}

// The configuration and connectivity helpers exist only where they were
// installed; an item that would start nothing is shown disabled.
uint32_t setup_item_flags() {
    // Checked at each fill, so a helper added or removed while the program runs shows up the next
    // time the menu opens.
    return ::access(setup_program().c_str(), X_OK) == 0 ? gui::mf_string : gui::mf_grayed;
}

// The file chooser's file is published as "-publish FILE" does; with no
// desktop there is nobody to choose one.
void publish_file_command() {
    std::wstring path;
    if (!gui::desktop_shown()) {
        cl::trace_out.write("publish_file.tkhta: there is no host for HTML applications here\n");
        return;
    }
    if (!gui::choose_file(ml_text("publish_file"), path)) return;
    cl::trace_out.write_w(L"publish file: " + path + L"\n");
    publish_file(path);
}

void run_setup(const char* which) {
    const std::string prog = setup_program();
    // A helper that cannot start is only traced; the menu stays usable.
    if (!sys::run_process({prog, which}, std::string(), false, false))
        cl::trace_out.write(cl::format_str("unable to start %? %?\n", prog, which));
}

// Lists one address per family for each interface: the first IPv4 and the first IPv6 entry that
// getifaddrs gives for each interface name. Loopback interfaces and entries without an address are
// skipped. The result is empty when the list cannot be read.
std::wstring local_addresses() {
    std::wstring v4, v6;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return L"";
    std::vector<std::string> seen4, seen6;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || (a->ifa_flags & IFF_LOOPBACK)) continue;
        char buf[INET6_ADDRSTRLEN] = {};
        const std::string name = a->ifa_name ? a->ifa_name : "";
        if (a->ifa_addr->sa_family == AF_INET) {
            if (std::find(seen4.begin(), seen4.end(), name) != seen4.end()) continue;
            seen4.push_back(name);
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, buf,
                      sizeof buf);
            v4 += cl::format_wstr(L"IPv4 Address: %? (%?)\n", std::string(buf), name);
        } else if (a->ifa_addr->sa_family == AF_INET6) {
            if (std::find(seen6.begin(), seen6.end(), name) != seen6.end()) continue;
            seen6.push_back(name);
            const auto* b = reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr.s6_addr;
            std::wstring t;
            // Eight hex groups with no zero compression: the bytes fe 80 00 00 ... give
            // "fe80:0:...".
            for (int i = 0; i < 8; ++i)
                t += cl::format_wstr(i ? L":%x" : L"%x", (b[2 * i] << 8) | b[2 * i + 1]);
            v6 += cl::format_wstr(L"IPv6 Address: %? (%?)\n", t, name);
        }
    }
    ::freeifaddrs(list);
    // The IPv4 lines come first, then a blank line and the IPv6 lines; with no IPv4 address, only
    // the IPv6 lines are returned.
    return v4.empty() ? v6 : v4 + L"\n" + v6;
}

} // namespace

_tb_icon_class& tb_icon() {
    static _tb_icon_class icon;
    return icon;
}

// Each message still reaches the base window_proc after the handling below. wm_close does not
// destroy the window here; it only posts the quit that ends the message loop.
gui::lresult _daemon_wnd::window_proc(uint32_t message, gui::wparam wp, gui::lparam lp) {
    if (message == gui::wm_close) {
        gui::post_quit_message(0);
    } else if (message == gui::wm_rbuttondown) {
        // The menu is not built inside the click: the same wp and lp go into a posted context
        // message, so the menu is built once the current message has returned.
        gui::post_message(handle(), g_wm_context, wp, lp);
    } else if (message == g_wm_context && g_wm_context) {
        // The configuration programs the menu starts read the current file.
        g_global_ini.flush();
        main_menu().build(handle());
    } else if (message == g_wm_signal_dispids && g_wm_signal_dispids) {
        if (auto h = g_dispids_handler.load()) h(lp);
    } else if (message == g_wm_bind_problem && g_wm_bind_problem) {
        // A nonzero wp selects the IPv6 text, matching the 1 or 0 that report_bind_problem posts.
        gui::message_box(0, ml_text(wp ? "ipv6_bind_problem" : "ipv4_bind_problem"), g_window_title,
                         0);
    }
    return shell::window::window_proc(message, wp, lp);
}

void _daemon_wnd::on_quit() {
    close_server();
}

// Left clicks and context requests both go through the right-button path, so all three open the
// same menu.
void _tb_icon_class::on_left_down(gui::wparam, gui::lparam) {
    if (g_daemon_wnd) g_daemon_wnd->dispatch(gui::wm_rbuttondown, 0, 0);
}

void _tb_icon_class::on_context(gui::wparam wp, gui::lparam lp) {
    on_left_down(wp, lp);
}

// Shows the freshly filled menu at once; on a desktop, the tray host also receives the menu.
void _main_menu_class::build(gui::hwnd owner) {
    fill(owner);
    track(owner);
    if (gui::desktop_shown()) gui::set_tray_menu(menu(), owner);
}

void _main_menu_class::publish(gui::hwnd owner) {
    fill(owner);
    gui::set_tray_menu(menu(), owner);
}

gui::lresult _main_menu_class::hook(uint32_t message, gui::wparam wp, gui::lparam lp,
                                    bool& handled) {
    // After a command, the tray host on a desktop receives a newly filled menu, so its copy
    // matches the texts and item states that hold now.
    const gui::lresult r = popup_menu::hook(message, wp, lp, handled);
    if (message == gui::wm_command && gui::desktop_shown() && hooked_window())
        publish(hooked_window()->handle());
    return r;
}

// Rebuilt from nothing each time, so the texts follow the current language and the setup items'
// enabled state is checked again.
void _main_menu_class::fill(gui::hwnd owner) {
    clear();
    create_menu();
    add_item(gui::mf_string, g_version_title, [] {
        std::wstring caption;
        shell::message_box(caption, 0, about_text(), 0x40);
    });
    add_item(gui::mf_string, ml_text("mainurl_name"),
             [] { open_url(ml_text("teskqvel_mainurl")); });
    // Two items have been added at this point, so count - 1 is index 1, the website item, which
    // becomes the default.
    gui::set_menu_default_item(menu(), uint32_t(gui::get_menu_item_count(menu()) - 1));
    add_separator();
    add_item(gui::mf_string, ml_text("show_home_dir"), [] { open_server_url(L""); });
    add_item(gui::mf_string, ml_text("current_connections"),
             [] { open_server_url(L"/users/connections.htm"); });
    add_item(gui::mf_string, ml_text("publish_file"), [] { publish_file_command(); });
    add_item(setup_item_flags(), ml_text("settings"), [] { run_setup("-config"); });
    add_item(setup_item_flags(), ml_text("connectivity_test"), [] { run_setup("-connectivity"); });
    add_item(gui::mf_string, ml_text("user_administration"),
             [] { open_server_url(L"/users/index.htm"); });
    add_separator();
    add_item(gui::mf_string, ml_text("upgrade"), [] { open_url(ml_text("teskqvel_updateurl")); });
    // The sub-menu keeps the record that names it; its old items go here.
    languages_menu().clear();
    add_built_submenu(languages_menu(), ml_text("select_language"), owner);
    add_item(gui::mf_string, ml_text("end_program"), [] { end_program(); });
}

// Only the first id of each language file is offered, and entries without ids are skipped. When
// the files cannot be listed, the menu holds a single "none" item that does nothing.
void _languages_menu_class::build(gui::hwnd) {
    create_menu();
    list_ = language_file_list();
    if (!enumerate_language_files(language_main_file(), language_file_pattern(), list_)) {
        add_item(gui::mf_string, L"none", [] {});
        return;
    }
    for (const auto& l : list_.languages) {
        if (l.langids.empty()) continue;
        const uint16_t id = l.langids[0];
        add_item(gui::mf_string, l.name, [id] { select_language(id); });
        if (id == g_fulllangid)
            gui::set_menu_default_item(menu(), uint32_t(gui::get_menu_item_count(menu()) - 1));
    }
    const std::wstring translator = ml_text("translator_name");
    if (!translator.empty()) {
        add_separator();
        text_ = ml_text("translator_msg");
        // The menu object is function-static, so the captured this lives as long as the program;
        // text_ is read when the item is clicked.
        add_item(gui::mf_string, L"translator " + translator, [this] {
            if (text_.empty()) return;
            std::wstring caption;
            shell::message_box(caption, 0, text_, 0);
        });
    }
    add_separator();
    add_item(gui::mf_string, ml_text("other_languages"),
             [] { open_url(ml_text("teskqvel_langurl")); });
}

// A service-mode run never starts the desktop and reports false.
bool start_desktop() {
    if (g_service_mode) return false;
    return gui::desktop_start(cl::utf16_to_utf8(g_install_dir) + "teskqvel_desktop");
}

void stop_desktop() {
    gui::desktop_stop();
}

bool create_daemon_window() {
    // Each icon is loaded from the install folder first; the named resource is used only when that
    // load fails.
    uintptr_t normal =
        shell::taskbar_icon::load_icon(g_install_dir + L"teskqvel_sm.ico", true, true, false);
    if (!normal) normal = shell::taskbar_icon::load_icon(L"IDI_ICONSM", false, true, false);
    uintptr_t active = shell::taskbar_icon::load_icon(g_install_dir + L"teskqvel_sm_active.ico",
                                                      true, true, false);
    if (!active) active = shell::taskbar_icon::load_icon(L"IDI_ICONSM_ACTIVE", false, true, false);

    g_daemon_wnd = new _daemon_wnd;
    if (!g_daemon_wnd->create(g_window_title, daemon_class_name)) return false;
    g_wm_context = g_daemon_wnd->register_message("wm_context");
    g_wm_signal_dispids = g_daemon_wnd->register_message("wm_signal_dispids");
    g_wm_bind_problem = g_daemon_wnd->register_message("wm_bind_problem");
    tb_icon().create(g_daemon_wnd, g_window_title, nullptr, 2, false);
    tb_icon().icons()[0] = normal;
    tb_icon().icons()[1] = active;
    tb_icon().notify(0);
    main_menu().attach(*g_daemon_wnd);
    // A tray host that shows the menu by itself needs it before any click.
    if (gui::desktop_shown()) main_menu().publish(g_daemon_wnd->handle());
    // Without the endpoint the window still runs, but close_running_window in another copy cannot
    // reach it.
    if (!g_endpoint.open(window_socket_path(g_data_dir)))
        cl::trace_out.write("the window cannot be reached by other copies\n");
    cl::trace_out.write("daemon window created\n");
    return true;
}

void show_closing_balloon() {
    if (!g_daemon_wnd) return;
    tb_icon().balloon(g_window_title, ml_text("closing_server"), 60000);
}

void remove_tray_icon() {
    if (g_daemon_wnd) tb_icon().notify(shell::taskbar_icon::not_shown);
}

void destroy_daemon_window() {
    // Closed first, even when no window exists, so other copies stop reaching this one.
    g_endpoint.close();
    if (!g_daemon_wnd) return;
    // Unhooked before the window goes: they are process-wide objects.
    g_daemon_wnd->remove_hook(&tb_icon());
    g_daemon_wnd->remove_hook(&main_menu());
    if (g_daemon_wnd->dispatching()) {
        // The shut-down runs inside one of the window's own messages (the
        // end of the session): the window goes now, the object once its
        // handler and the loop have returned.
        g_daemon_wnd->destroy();
        g_daemon_wnd->request_quit();
        g_retired_wnd.reset(g_daemon_wnd);
    } else {
        delete g_daemon_wnd;
    }
    g_daemon_wnd = nullptr;
    cl::trace_out.write("daemon window destroyed\n");
}

void run_daemon_window_loop() {
    // The loop ends with the shut-down (the window's on_quit).
    if (g_daemon_wnd) g_daemon_wnd->message_loop();
    // The window retired during its own message is freed only here, after message_loop has
    // returned.
    g_retired_wnd.reset();
}

bool post_to_daemon_window(uint32_t message, gui::wparam wp, gui::lparam lp) {
    // By class, so a thread that posts while the window goes finds nothing.
    return gui::post_message(gui::find_window(daemon_class_name), message, wp, lp);
}

void set_signal_dispids_handler(void (*handler)(gui::lparam)) {
    g_dispids_handler = handler;
}

bool post_signal_dispids(gui::lparam list) {
    return post_to_daemon_window(g_wm_signal_dispids, 0, list);
}

// The path is allocated only when a window exists and goes to the balloon as user data; the click
// callback takes it over and frees it after opening the URL.
void show_script_balloon(const std::wstring& title, const std::wstring& text,
                         const std::wstring& url_path) {
    if (!g_daemon_wnd) return;
    auto* path = new std::wstring(url_path);
    tb_icon().balloon(
        title, text, 60000,
        [](void* p) {
            std::unique_ptr<std::wstring> owned(static_cast<std::wstring*>(p));
            open_server_url(*owned);
        },
        path);
}

void show_tray_balloon(const std::wstring& title, const std::wstring& text,
                       const std::wstring& url_path) {
    show_script_balloon(title, text, url_path);
}

namespace {
// The clipboard outlives a run ("-publish" ends at once): it is kept in the
// program-data directory.
void use_clipboard_store() {
    // Only the first call decides: if g_data_dir is empty then, no store is set for the rest of
    // the run.
    static std::once_flag once;
    std::call_once(once, [] {
        if (!g_data_dir.empty())
            gui::set_clipboard_store(cl::utf16_to_utf8(g_data_dir) + "clipboard.txt");
    });
}
} // namespace

bool clipboard_get_text(std::string& text) {
    use_clipboard_store();
    return gui::get_clipboard_text(text);
}

bool clipboard_set_text(const std::string& text) {
    use_clipboard_store();
    return gui::set_clipboard_text(text);
}

void report_bind_problem(bool ipv6) {
    // On a desktop the box waits for the user: the window's thread shows it,
    // so the thread that found the port taken goes on.
    if (gui::desktop_shown() && g_daemon_wnd &&
        post_to_daemon_window(g_wm_bind_problem, ipv6 ? 1 : 0, 0))
        return;
    // Without a desktop or a window, the box is shown on the calling thread, which waits until it
    // is closed.
    gui::message_box(0, ml_text(ipv6 ? "ipv6_bind_problem" : "ipv4_bind_problem"), g_window_title,
                     0);
}

void report_certificate_problem() {
    gui::message_box(0, ml_text("tls_problem"), g_window_title, 0);
}

void select_language(uint16_t langid) {
    // The program restarts whether or not the language loaded; only a successful load is saved to
    // "fulllangid" and flushed.
    if (load_program_languages(langid)) {
        g_global_ini.write_value(L"All", L"fulllangid", std::to_wstring(langid));
        g_global_ini.flush();
    } else {
        gui::message_box(0, L"Error selecting language", g_window_title, 0);
    }
    restart_program();
}

void restart_program() {
    // Set before the close is posted, so the flag already holds when the window receives wm_close.
    g_restart = true;
    gui::post_message(gui::find_window(daemon_class_name), gui::wm_close, 0, 0);
}

void end_program() {
    g_restart = false;
    gui::post_message(gui::find_window(daemon_class_name), gui::wm_close, 0, 0);
}

void open_url(const std::wstring& url) {
    cl::trace_out.write_w(L"open url: " + url + L"\n");
    if (!sys::open_url(cl::utf16_to_utf8(url)))
        cl::trace_out.write(cl::format_str("unable to start %?\n", sys::url_opener()));
}

void open_server_url(const std::wstring& path) {
    const uint32_t port = configured_server_port(g_global_ini);
    std::wstring p = path;
    if (p.empty() || p[0] != L'/') p = L"/" + p;
    open_url(cl::format_wstr(L"http://127.0.0.1:%?%?", port, p));
}

std::wstring about_text() {
    std::wstring t = g_window_title + L".2407\n\nTesk Qvelora\n\nWeb site: " +
                     ml_text("teskqvel_mainurl") + L"\n\n" + ml_text("install_dir") +
                     g_install_dir + L"\n\n" + local_addresses();
    return t;
}

std::string window_socket_path(const std::wstring& data_dir) {
    return cl::utf16_to_utf8(data_dir) + "window.sock";
}

// Asks the running copy to close every 100 ms until it is gone or timeout_ms has passed; with 5000
// ms that is about 50 attempts. The elapsed time is an unsigned difference of tick counts, so it
// stays correct across a counter wrap.
bool close_running_window(const std::wstring& data_dir, uint32_t timeout_ms) {
    const std::string path = window_socket_path(data_dir);
    const uint32_t start = cl::get_tick_count();
    bool reached = false;
    for (;;) {
        const gui::remote_result r = gui::remote_post(path, daemon_class_name, gui::wm_close, 0, 0);
        reached = reached || r == gui::remote_result::posted;
        // Nobody listening means "gone" only when no copy holds the data
        // directory's lock, or once our message has reached its window.
        if (r == gui::remote_result::no_window ||
            (r == gui::remote_result::no_listener && (reached || !instance_running(data_dir))))
            return true;
        if (cl::get_tick_count() - start >= timeout_ms) {
            if (!reached) cl::trace_out.write("the running copy cannot be reached\n");
            return false;
        }
        cl::sleep_ms(100);
    }
}

void start_stop_signal_watch() {
    g_signal_watch = true;
    g_signal_thread = std::thread([] {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        while (g_signal_watch) {
            timespec ts{0, 200 * 1000 * 1000};
            // The 200 ms timeout lets the loop see a cleared g_signal_watch, so
            // stop_stop_signal_watch waits at most about that long for the join. A timeout or an
            // interruption returns a value of zero or below, and the loop simply waits again.
            const int sig = sigtimedwait(&set, nullptr, &ts);
            if (sig <= 0) continue;
            cl::trace_out.write(cl::format_str("stop signal %?\n", sig));
            // Each stop signal posts another close; the window is found by class name, so a signal
            // that arrives after the window has gone posts nothing.
            post_to_daemon_window(gui::wm_close, 0, 0);
            // A box on the screen must not hold the window's thread.
            gui::desktop_end_dialogs();
        }
    });
}

void stop_stop_signal_watch() {
    g_signal_watch = false;
    if (g_signal_thread.joinable()) g_signal_thread.join();
}
