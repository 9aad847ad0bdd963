// The desktop helper: shows what the program asks for on the display it
// was started on (the tray icon with its menus, balloons, message boxes and
// the file chooser) and tells the program what the user did. It speaks
// lines on descriptor 3 and ends when the program closes it, or with the
// display. Every road of its own (GTK, the tray hosts, the notification
// daemon) may fail: a failure is told to the program as a trace line and
// the rest goes on.
#include "platform/gui/desktop_wire.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <glib-unix.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

// GTK keeps much of what it allocates until the process ends, by design;
// the leak report at the end would only bury real findings of the program.
extern "C" const char* __asan_default_options() {
    return "detect_leaks=0";
}

namespace {

using fields = std::vector<std::string>;
using icon_key = std::pair<std::string, std::string>; // owner window, icon number

// The helper's end of the link: the descriptor that desktop_start dup2s the socket onto.
constexpr int link_fd = 3;
// Pixel size of every tray image, whether loaded from a file or drawn.
constexpr int icon_size = 22;

// Stays unknown until the bus watch reports. sni shows icons through AppIndicator, xembed through
// GtkStatusIcon.
enum class road { unknown, sni, xembed };

// At most one of indicator or status is set, because set_road drops both before show_icon builds
// the one its road needs.
struct tray_icon {
    std::string wnd, id, image, tip;
    AppIndicator* indicator = nullptr;
    GtkStatusIcon* status = nullptr;
};

struct balloon {
    NotifyNotification* n = nullptr;
    bool answered = false; // clicked, or closed by the program: nothing more to tell
};

road g_road = road::unknown;
std::map<icon_key, tray_icon> g_icons;
std::map<icon_key, std::shared_ptr<balloon>> g_balloons;
// Lets end-dialogs find every open box and file chooser.
std::map<std::string, GtkWidget*> g_dialogs; // by serial
GtkWidget* g_tray_menu = nullptr;            // what a StatusNotifierItem host shows
// The menu popped up at a click; it stays here until its deactivation drops it.
GtkWidget* g_popup = nullptr;
std::string g_icon_dir;
// Keeps a partial line between reads of the link.
gui::wire::line_reader g_reader;
// False when notify_init failed. Every balloon is then answered "closed" at once.
bool g_notify = false;

// Writes the whole encoded line, blocking as needed. A failed write means the program is gone, so
// the main loop is told to quit.
void send(const fields& f) {
    const std::string s = gui::wire::encode(f);
    size_t done = 0;
    while (done < s.size()) {
        const ssize_t n = ::write(link_fd, s.data() + done, s.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            gtk_main_quit();
            return;
        }
        done += size_t(n);
    }
}

void trace(const std::string& text) {
    send({"trace", text});
}

// The program's built-in images: a disc, blue when idle and orange when
// active, with a light ring so it stands out on dark and light panels.
GdkPixbuf* builtin_image(const std::string& role) {
    // Any role containing ACTIVE gets the orange disc; every other string, including a path that
    // failed to load, gets the blue one.
    const bool active = role.find("ACTIVE") != std::string::npos;
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, icon_size, icon_size);
    cairo_t* cr = cairo_create(s);
    const double c = icon_size / 2.0;
    // With 22 px the centre is 11 and the radius 10, so the 2 px white ring spans radii 9 to 11
    // and just reaches the edge.
    cairo_arc(cr, c, c, c - 1, 0, 2 * G_PI);
    cairo_set_source_rgb(cr, active ? 0.95 : 0.12, active ? 0.55 : 0.42, active ? 0.10 : 0.85);
    cairo_fill_preserve(cr);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_set_line_width(cr, 2);
    cairo_stroke(cr);
    // A white dot in the middle, of radius c/3 (about 3.7 px).
    cairo_arc(cr, c, c, c / 3, 0, 2 * G_PI);
    cairo_fill(cr);
    cairo_destroy(cr);
    GdkPixbuf* p = gdk_pixbuf_get_from_surface(s, 0, 0, icon_size, icon_size);
    cairo_surface_destroy(s);
    return p;
}

GdkPixbuf* image_of(const std::string& image) {
    // Only an absolute path is read as a file; any other string names a built-in role.
    if (!image.empty() && image[0] == '/') {
        GError* err = nullptr;
        GdkPixbuf* p = gdk_pixbuf_new_from_file_at_size(image.c_str(), icon_size, icon_size, &err);
        if (p) return p;
        trace("the image " + image + " cannot be read: " + (err ? err->message : "?"));
        if (err) g_error_free(err);
    }
    return builtin_image(image);
}

// A StatusNotifierItem names its image by file: the image is written to
// the helper's own folder.
std::string image_file(const std::string& image) {
    // Each byte that is not ASCII alphanumeric becomes '_', which gives a flat name inside the
    // folder; for example, "/a/b.png" is written as "_a_b_png.png".
    std::string name;
    for (char ch : image)
        name += g_ascii_isalnum(ch) ? ch : '_';
    const std::string path = g_icon_dir + "/" + name + ".png";
    GdkPixbuf* p = image_of(image);
    // The file is written again on every call, so a changed image at the same path is picked up.
    gdk_pixbuf_save(p, path.c_str(), "png", nullptr, nullptr);
    g_object_unref(p);
    return path;
}

// The click that will open the menu: the menu comes after a round trip
// through the program, when the button may already be up again, and only
// knowing the click lets it take that release for the click's own.
guint g_click_button = 0;
guint32 g_click_time = GDK_CURRENT_TIME;

void on_status_activate(GtkStatusIcon*, gpointer data) {
    auto* t = static_cast<tray_icon*>(data);
    // A left click has no button in its signal, so 1 and the current event's time are kept for the
    // menu that follows.
    g_click_button = 1;
    g_click_time = gtk_get_current_event_time();
    // The program answers with a menu line, which show_menu pops up using the button and time kept
    // here.
    send({"click", t->wnd, t->id, "1"});
}

void on_status_popup(GtkStatusIcon*, guint button, guint time, gpointer data) {
    auto* t = static_cast<tray_icon*>(data);
    g_click_button = button;
    g_click_time = time;
    send({"click", t->wnd, t->id, "3"});
}

void on_connection_changed(AppIndicator*, gboolean connected, gpointer) {
    trace(connected ? "tray icon registered with the StatusNotifierItem host"
                    : "tray icon lost its StatusNotifierItem host");
}

// ref_sink takes over the floating reference, so the menu lives on until show_menu drops it for a
// newer tray menu.
GtkWidget* empty_menu() {
    GtkWidget* m = gtk_menu_new();
    g_object_ref_sink(m);
    return m;
}

// The status icon is hidden before the reference is dropped, so it leaves the tray even if another
// reference remains.
void drop_icon_objects(tray_icon& t) {
    if (t.indicator) g_object_unref(t.indicator);
    if (t.status) {
        gtk_status_icon_set_visible(t.status, FALSE);
        g_object_unref(t.status);
    }
    t.indicator = nullptr;
    t.status = nullptr;
}

// Shows the icon on the road the desktop offers now; nothing until it is known.
void show_icon(tray_icon& t) {
    // Each icon's indicator is created once; later calls only update its image and title.
    if (g_road == road::sni) {
        if (!t.indicator) {
            // A fixed prefix plus the icon's number, so each icon registers under an id of its
            // own.
            const std::string app_id = "teskqvel-" + t.id;
            t.indicator = app_indicator_new(app_id.c_str(), image_file(t.image).c_str(),
                                            APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
            g_signal_connect(t.indicator, "connection-changed", G_CALLBACK(on_connection_changed),
                             nullptr);
            // Every indicator shares the one tray menu. An empty menu stands in until the program
            // sends a tray menu.
            if (!g_tray_menu) g_tray_menu = empty_menu();
            app_indicator_set_menu(t.indicator, GTK_MENU(g_tray_menu));
            app_indicator_set_status(t.indicator, APP_INDICATOR_STATUS_ACTIVE);
        }
        app_indicator_set_icon_full(t.indicator, image_file(t.image).c_str(), t.tip.c_str());
        app_indicator_set_title(t.indicator, t.tip.c_str());
    } else if (g_road == road::xembed) {
        GdkPixbuf* p = image_of(t.image);
        // The handlers get &t, an element of std::map, whose address stays valid until the entry
        // is erased; remove drops the status icon before erasing it.
        if (!t.status) {
            t.status = gtk_status_icon_new_from_pixbuf(p);
            g_signal_connect(t.status, "activate", G_CALLBACK(on_status_activate), &t);
            g_signal_connect(t.status, "popup-menu", G_CALLBACK(on_status_popup), &t);
        } else {
            gtk_status_icon_set_from_pixbuf(t.status, p);
        }
        g_object_unref(p);
        gtk_status_icon_set_tooltip_text(t.status, t.tip.c_str());
        gtk_status_icon_set_title(t.status, t.tip.c_str());
        gtk_status_icon_set_visible(t.status, TRUE);
    }
}

void set_road(road r, const char* why) {
    // A repeated report of the same road rebuilds nothing.
    if (r == g_road) return;
    g_road = r;
    trace(std::string("tray icon through ") +
          (r == road::sni ? "a StatusNotifierItem" : "the XEmbed tray") + " (" + why + ")");
    // Every icon moves to the new road: its old objects go and new ones are built.
    for (auto& [k, t] : g_icons) {
        drop_icon_objects(t);
        show_icon(t);
    }
}

// GLib calls the appeared handler when the watcher name has an owner, and the vanished handler
// when it has none, once of them right after the watch starts; that call sets the first road.
void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer) {
    set_road(road::sni, "a host watches for items");
}

void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer) {
    set_road(road::xembed, "no StatusNotifierItem host");
}

// ---- menus

struct item_data {
    std::string owner, id;
};

void on_item_activate(GtkMenuItem*, gpointer data) {
    auto* d = static_cast<item_data*>(data);
    send({"command", d->owner, d->id});
}

void free_item_data(gpointer data, GClosure*) {
    delete static_cast<item_data*>(data);
}

std::string label_text(GtkWidget* item) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(item));
    return child && GTK_IS_LABEL(child) ? gtk_label_get_text(GTK_LABEL(child)) : "";
}

// What the menu shows, read back from its widgets with the place of every
// item on the screen: the program's trace says what a person sees.
gboolean report_menu(gpointer data) {
    // Runs 150 ms after the map. The reference taken at map time keeps the menu object alive until
    // now.
    GtkWidget* menu = GTK_WIDGET(data);
    GtkWidget* top = gtk_widget_get_toplevel(menu);
    GdkWindow* w = top ? gtk_widget_get_window(top) : nullptr;
    // A menu that is already unmapped, or has no window, reports nothing; the reference is dropped
    // either way.
    if (w && gtk_widget_get_mapped(menu)) {
        int ox = 0, oy = 0;
        gdk_window_get_origin(w, &ox, &oy);
        trace("menu shown");
        GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
        for (GList* l = children; l; l = l->next) {
            GtkWidget* item = GTK_WIDGET(l->data);
            if (GTK_IS_SEPARATOR_MENU_ITEM(item)) {
                trace("menu separator");
                continue;
            }
            int x = 0, y = 0;
            gtk_widget_translate_coordinates(item, top, 0, 0, &x, &y);
            GtkAllocation a;
            gtk_widget_get_allocation(item, &a);
            const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "tq-id"));
            std::string flags;
            // The flags are d for default, g for greyed, c for checked and p for an item with a
            // sub-menu, or "-" for none.
            if (g_object_get_data(G_OBJECT(item), "tq-default")) flags += 'd';
            if (!gtk_widget_get_sensitive(item)) flags += 'g';
            if (GTK_IS_CHECK_MENU_ITEM(item) &&
                gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item)))
                flags += 'c';
            if (gtk_menu_item_get_submenu(GTK_MENU_ITEM(item))) flags += 'p';
            if (flags.empty()) flags = "-";
            char where[96];
            // For a window origin of 500,300, an item at 0,24 sized 120x22 with id 7 that is the
            // default traces "7 d 560 335 120 22 " followed by its label.
            std::snprintf(where, sizeof where, "%s %s %d %d %d %d ", id ? id : "0", flags.c_str(),
                          ox + x + a.width / 2, oy + y + a.height / 2, a.width, a.height);
            trace(std::string("menu item ") + where + label_text(item));
        }
        g_list_free(children);
    }
    g_object_unref(menu);
    return G_SOURCE_REMOVE;
}

void on_menu_map(GtkWidget* menu, gpointer) {
    // The 150 ms delay lets the menu be placed and its items allocated before they are measured.
    g_timeout_add(150, report_menu, g_object_ref(menu));
}

// Builds the items at one depth from the flat list: five fields an item
// (depth, kind, id, default, text); a sub-menu's items follow its own.
void fill_menu(GtkWidget* menu, const std::string& owner, const fields& f, size_t& i, int depth) {
    g_signal_connect(menu, "map", G_CALLBACK(on_menu_map), nullptr);
    // Each pass consumes one five-field item; fewer than five fields left over are ignored.
    while (i + 5 <= f.size()) {
        const int d = std::atoi(f[i].c_str());
        // A shallower item belongs to an enclosing menu. Returning with i still at that item lets
        // the caller's loop take it; for example, depths 0p,1,1,0 give one sub-menu of two items
        // and then a top-level item.
        if (d < depth) return;
        const std::string kind = f[i + 1], id = f[i + 2], text = f[i + 4];
        const bool is_default = f[i + 3] == "1";
        i += 5;
        if (d > depth) continue; // items of a sub-menu that has no item of its own
        GtkWidget* item = nullptr;
        if (kind == "-") {
            item = gtk_separator_menu_item_new();
        } else {
            // The chosen entry of a sub-menu (the language) is checked as well.
            if (is_default && depth > 0) {
                item = gtk_check_menu_item_new_with_label(text.c_str());
                gtk_check_menu_item_set_draw_as_radio(GTK_CHECK_MENU_ITEM(item), TRUE);
                gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), TRUE);
            } else {
                item = gtk_menu_item_new_with_label(text.c_str());
            }
            if (is_default) {
                // Bold by attribute, not markup: the label's text stays the
                // item's text for whoever reads it (a tray host over D-Bus).
                PangoAttrList* bold = pango_attr_list_new();
                pango_attr_list_insert(bold, pango_attr_weight_new(PANGO_WEIGHT_BOLD));
                gtk_label_set_attributes(GTK_LABEL(gtk_bin_get_child(GTK_BIN(item))), bold);
                pango_attr_list_unref(bold);
                g_object_set_data(G_OBJECT(item), "tq-default", GINT_TO_POINTER(1));
            }
            // A greyed item still gets its id and activate handler; it just cannot be chosen.
            if (kind == "g") gtk_widget_set_sensitive(item, FALSE);
            // The recursion shares i, so sub-items are consumed from the same list. A sub-menu
            // item itself gets no id and no activate handler.
            if (kind == "p") {
                GtkWidget* sub = gtk_menu_new();
                fill_menu(sub, owner, f, i, depth + 1);
                gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), sub);
            } else {
                // The id stays on the item for report_menu. The item_data is freed by
                // free_item_data when the handler's closure goes.
                g_object_set_data_full(G_OBJECT(item), "tq-id", g_strdup(id.c_str()), g_free);
                g_signal_connect_data(item, "activate", G_CALLBACK(on_item_activate),
                                      new item_data{owner, id}, free_item_data, GConnectFlags(0));
            }
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
        gtk_widget_show(item);
    }
}

// g_popup is cleared only if it still holds this menu, so a newer popup stays. The destroy and
// unref end the reference taken in show_menu.
gboolean drop_popup(gpointer data) {
    GtkWidget* menu = GTK_WIDGET(data);
    if (g_popup == menu) g_popup = nullptr;
    gtk_widget_destroy(menu);
    g_object_unref(menu);
    return G_SOURCE_REMOVE;
}

// The menu goes once the item's activate has run, which comes after the
// menu's deactivate.
void on_popup_deactivate(GtkMenuShell* menu, gpointer) {
    trace("menu closed");
    g_idle_add(drop_popup, menu);
}

void show_menu(const fields& f) {
    // Fields: the request kind, the owner window, where to show ("tray" or anything else for a
    // popup), then the items from index 3.
    if (f.size() < 3) return;
    GtkWidget* menu = gtk_menu_new();
    g_object_ref_sink(menu);
    size_t i = 3;
    fill_menu(menu, f[1], f, i, 0);
    if (f[2] == "tray") {
        // Every indicator gets the new menu before the old one is destroyed, so none is left
        // holding a destroyed menu.
        for (auto& [k, t] : g_icons)
            if (t.indicator) app_indicator_set_menu(t.indicator, GTK_MENU(menu));
        if (g_tray_menu) {
            gtk_widget_destroy(g_tray_menu);
            g_object_unref(g_tray_menu);
        }
        g_tray_menu = menu;
        return;
    }
    // Only one popup at a time: the previous one is deactivated, which queues its drop.
    if (g_popup) gtk_menu_shell_deactivate(GTK_MENU_SHELL(g_popup));
    g_popup = menu;
    g_signal_connect(menu, "deactivate", G_CALLBACK(on_popup_deactivate), nullptr);
    GtkStatusIcon* at = nullptr;
    // The last status icon of this owner window positions the menu. On the sni road there is none,
    // and the menu opens at the pointer.
    for (auto& [k, t] : g_icons)
        if (t.status && k.first == f[1]) at = t.status;
    if (at) {
        // The kept click lets the menu take the pending button release as its own click. The click
        // is reset afterwards so a later menu does not reuse it.
        gtk_menu_popup(GTK_MENU(menu), nullptr, nullptr, gtk_status_icon_position_menu, at,
                       g_click_button, g_click_time);
        g_click_button = 0;
        g_click_time = GDK_CURRENT_TIME;
    } else {
        gtk_menu_popup_at_pointer(GTK_MENU(menu), nullptr);
    }
}

// ---- balloons

void on_balloon_action(NotifyNotification*, char*, gpointer data) {
    auto* key = static_cast<icon_key*>(data);
    auto it = g_balloons.find(*key);
    // The balloon may already have been replaced or closed.
    if (it == g_balloons.end()) return;
    // Marking it answered keeps the closed handler from sending a second outcome.
    it->second->answered = true;
    send({"balloon", key->first, key->second, "clicked"});
}

void on_balloon_closed(NotifyNotification* n, gpointer data) {
    auto* key = static_cast<icon_key*>(data);
    auto it = g_balloons.find(*key);
    // A closed signal from an older notification, whose key now has a newer balloon, is ignored.
    if (it == g_balloons.end() || it->second->n != n) return;
    const bool answered = it->second->answered;
    // 1: it expired; 2: the user dismissed it; 3: closed on request.
    const int reason = notify_notification_get_closed_reason(n);
    g_balloons.erase(it);
    g_object_unref(n);
    if (answered || reason == 3) return;
    // Reason 1 reports "timeout"; every other reason, including an unknown one, reports "closed".
    send({"balloon", key->first, key->second, reason == 1 ? "timeout" : "closed"});
}

void free_key(gpointer data) {
    delete static_cast<icon_key*>(data);
}

// The entry leaves the map before the close, so on_balloon_closed finds nothing, or a newer
// balloon, and tells nothing; b keeps the balloon alive until the end of the call.
void close_balloon(const icon_key& k) {
    auto it = g_balloons.find(k);
    if (it == g_balloons.end()) return;
    auto b = it->second;
    g_balloons.erase(it);
    b->answered = true;
    notify_notification_close(b->n, nullptr);
    g_object_unref(b->n);
}

void show_balloon(const fields& f) {
    // Fields: the request kind, the window, the icon number, the title, the body, and the timeout
    // in ms.
    if (f.size() < 6) return;
    const icon_key k{f[1], f[2]};
    // A new balloon for the same icon replaces the old one without telling the program about the
    // old one.
    close_balloon(k);
    if (!g_notify) {
        trace("balloon not shown: no notification service");
        // The program still gets an outcome, so nothing waits on a balloon that cannot be shown.
        send({"balloon", k.first, k.second, "closed"});
        return;
    }
    NotifyNotification* n = notify_notification_new(f[3].c_str(), f[4].c_str(), nullptr);
    notify_notification_set_timeout(n, std::atoi(f[5].c_str()));
    // Each handler gets its own heap copy of the key and frees it through its own notifier, since
    // the map entry may go before the notification does.
    notify_notification_add_action(n, "default", "Open", on_balloon_action, new icon_key(k),
                                   free_key);
    g_signal_connect_data(
        n, "closed", G_CALLBACK(on_balloon_closed), new icon_key(k),
        [](gpointer d, GClosure*) { free_key(d); }, GConnectFlags(0));
    auto b = std::make_shared<balloon>();
    b->n = n;
    g_balloons[k] = b;
    GError* err = nullptr;
    if (!notify_notification_show(n, &err)) {
        trace(std::string("balloon not shown: ") + (err ? err->message : "?"));
        if (err) g_error_free(err);
        // On failure the entry and the handle go at once, and the program is told "closed".
        g_balloons.erase(k);
        g_object_unref(n);
        send({"balloon", k.first, k.second, "closed"});
        return;
    }
    trace("balloon shown: " + f[3]);
}

// ---- message boxes and the file chooser

struct button {
    const char* label;
    int code; // the answer the program knows
};

// The low four bits choose the buttons; for example, style 0x24 gives Yes (6) and No (7), and
// type_of gives it the question icon. Any other value gives OK alone.
std::vector<button> buttons_of(unsigned style) {
    switch (style & 0xF) {
    case 1:
        return {{"_OK", 1}, {"_Cancel", 2}};
    case 2:
        return {{"_Abort", 3}, {"_Retry", 4}, {"_Ignore", 5}};
    case 3:
        return {{"_Yes", 6}, {"_No", 7}, {"_Cancel", 2}};
    case 4:
        return {{"_Yes", 6}, {"_No", 7}};
    case 5:
        return {{"_Retry", 4}, {"_Cancel", 2}};
    default:
        return {{"_OK", 1}};
    }
}

// Bits 4 to 7 choose the icon; other values give a box without one.
GtkMessageType type_of(unsigned style) {
    switch (style & 0xF0) {
    case 0x10:
        return GTK_MESSAGE_ERROR;
    case 0x20:
        return GTK_MESSAGE_QUESTION;
    case 0x30:
        return GTK_MESSAGE_WARNING;
    case 0x40:
        return GTK_MESSAGE_INFO;
    default:
        return GTK_MESSAGE_OTHER;
    }
}

// Searches by widget, because the response handlers know only the widget. The entry is erased
// before the destroy.
void forget_dialog(GtkWidget* d) {
    for (auto it = g_dialogs.begin(); it != g_dialogs.end(); ++it)
        if (it->second == d) {
            g_dialogs.erase(it);
            break;
        }
    gtk_widget_destroy(d);
}

void on_box_response(GtkDialog* d, gint response, gpointer) {
    const char* serial = static_cast<const char*>(g_object_get_data(G_OBJECT(d), "tq-serial"));
    int code = response;
    if (response < 0) {
        // Closed without a button: cancel where there is one, as the
        // system's box answers; else its first button.
        const int fallback = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(d), "tq-close"));
        code = fallback;
    }
    // Sends the serial and the code as text; desktop_ask hands the third field to its caller.
    send({"answer", serial ? serial : "0", std::to_string(code)});
    forget_dialog(GTK_WIDGET(d));
}

// Walks the widget tree depth first and traces each mapped button's screen centre and size. All
// underscores are dropped, so "_Cancel" is traced as "Cancel".
void report_widgets(GtkWidget* w, GtkWidget* top, int ox, int oy, const std::string& serial) {
    if (GTK_IS_BUTTON(w) && gtk_widget_get_mapped(w)) {
        int x = 0, y = 0;
        gtk_widget_translate_coordinates(w, top, 0, 0, &x, &y);
        GtkAllocation a;
        gtk_widget_get_allocation(w, &a);
        char where[96];
        std::snprintf(where, sizeof where, " %d %d %d %d ", ox + x + a.width / 2,
                      oy + y + a.height / 2, a.width, a.height);
        const char* label = gtk_button_get_label(GTK_BUTTON(w));
        std::string text = label ? label : "";
        std::string plain;
        for (char c : text)
            if (c != '_') plain += c;
        trace("box " + serial + " button" + where + plain);
        // A button's own children are not walked.
        return;
    }
    if (GTK_IS_CONTAINER(w)) {
        GList* children = gtk_container_get_children(GTK_CONTAINER(w));
        for (GList* l = children; l; l = l->next)
            report_widgets(GTK_WIDGET(l->data), top, ox, oy, serial);
        g_list_free(children);
    }
}

gboolean report_box(gpointer data) {
    GtkWidget* d = GTK_WIDGET(data);
    const char* serial = static_cast<const char*>(g_object_get_data(G_OBJECT(d), "tq-serial"));
    // The title and buttons are traced only for a box that is still mapped and has its serial.
    if (serial && gtk_widget_get_mapped(d)) {
        int ox = 0, oy = 0;
        gdk_window_get_origin(gtk_widget_get_window(d), &ox, &oy);
        const char* title = gtk_window_get_title(GTK_WINDOW(d));
        trace(std::string("box ") + serial + " shown: " + (title ? title : ""));
        report_widgets(d, d, ox, oy, serial);
    }
    g_object_unref(d);
    return G_SOURCE_REMOVE;
}

void on_box_map(GtkWidget* d, gpointer) {
    g_timeout_add(150, report_box, g_object_ref(d));
}

void show_box(const fields& f) {
    if (f.size() < 5) return;
    // Fields: the request kind, the serial, the style as a decimal number (for example "36" is
    // 0x24), the title, and the text.
    const unsigned style = unsigned(std::strtoul(f[2].c_str(), nullptr, 10));
    GtkWidget* d = gtk_message_dialog_new(nullptr, GtkDialogFlags(0), type_of(style),
                                          GTK_BUTTONS_NONE, "%s", f[4].c_str());
    gtk_window_set_title(GTK_WINDOW(d), f[3].c_str());
    int close_code = 0;
    for (const auto& b : buttons_of(style)) {
        gtk_dialog_add_button(GTK_DIALOG(d), b.label, b.code);
        // Cancel wins whenever the set has it; otherwise the first button does. Style 3 gives 2,
        // and style 4 gives 6.
        if (!close_code || b.code == 2) close_code = b.code;
    }
    g_object_set_data_full(G_OBJECT(d), "tq-serial", g_strdup(f[1].c_str()), g_free);
    g_object_set_data(G_OBJECT(d), "tq-close", GINT_TO_POINTER(close_code));
    gtk_window_set_position(GTK_WINDOW(d), GTK_WIN_POS_CENTER);
    gtk_window_set_keep_above(GTK_WINDOW(d), TRUE);
    g_signal_connect(d, "response", G_CALLBACK(on_box_response), nullptr);
    g_signal_connect(d, "map", G_CALLBACK(on_box_map), nullptr);
    // Kept by serial so that end-dialogs can find it.
    g_dialogs[f[1]] = d;
    gtk_window_present(GTK_WINDOW(d));
}

void on_chooser_response(GtkDialog* d, gint response, gpointer) {
    const char* serial = static_cast<const char*>(g_object_get_data(G_OBJECT(d), "tq-serial"));
    std::string path;
    // Any other response, such as Cancel or closing the window, answers an empty path.
    if (response == GTK_RESPONSE_ACCEPT) {
        gchar* p = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
        if (p) path = p;
        g_free(p);
    }
    send({"answer", serial ? serial : "0", path});
    forget_dialog(GTK_WIDGET(d));
}

void on_chooser_map(GtkWidget* d, gpointer) {
    const char* serial = static_cast<const char*>(g_object_get_data(G_OBJECT(d), "tq-serial"));
    trace(std::string("chooser ") + (serial ? serial : "0") + " shown");
}

// Fields: the request kind, the serial, and the title.
void choose_file(const fields& f) {
    if (f.size() < 3) return;
    GtkWidget* d =
        gtk_file_chooser_dialog_new(f[2].c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
                                    GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    g_object_set_data_full(G_OBJECT(d), "tq-serial", g_strdup(f[1].c_str()), g_free);
    g_signal_connect(d, "response", G_CALLBACK(on_chooser_response), nullptr);
    g_signal_connect(d, "map", G_CALLBACK(on_chooser_map), nullptr);
    g_dialogs[f[1]] = d;
    gtk_window_present(GTK_WINDOW(d));
}

void end_dialogs() {
    // forget_dialog erases each entry it destroys, so the loop ends once every dialog is gone. No
    // answer is sent, since the program has already given up on these serials.
    while (!g_dialogs.empty())
        forget_dialog(g_dialogs.begin()->second);
}

// ---- the program's lines

void handle(const fields& f) {
    // f is never empty here, because on_link skips empty field lists.
    const std::string& what = f[0];
    if (what == "icon" && f.size() >= 5) {
        // operator[] creates the icon on its first line; later lines with the same window and
        // number update it.
        auto& t = g_icons[{f[1], f[2]}];
        t.wnd = f[1];
        t.id = f[2];
        t.image = f[3];
        t.tip = f[4];
        show_icon(t);
    } else if (what == "remove" && f.size() >= 3) {
        // A balloon stays: the closing one outlives the icon and the program.
        auto it = g_icons.find({f[1], f[2]});
        if (it == g_icons.end()) return;
        drop_icon_objects(it->second);
        g_icons.erase(it);
    } else if (what == "menu") {
        show_menu(f);
    } else if (what == "balloon") {
        show_balloon(f);
    } else if (what == "unballoon" && f.size() >= 3) {
        close_balloon({f[1], f[2]});
    } else if (what == "box") {
        show_box(f);
    } else if (what == "open-file") {
        choose_file(f);
    } else if (what == "end-dialogs") {
        end_dialogs();
    } else {
        // An unknown request is traced and the link carries on.
        trace("unknown request " + what);
    }
}

gboolean on_link(gint fd, GIOCondition, gpointer) {
    char buf[65536];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // EINTR or EAGAIN just means waiting for the next wake.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return G_SOURCE_CONTINUE;
    // End of stream, as after desktop_stop's shutdown, or a read error ends the main loop.
    if (n <= 0) {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
    }
    // A read may end mid-line; the reader keeps the rest for the next read.
    g_reader.feed(std::string_view(buf, size_t(n)));
    std::string line;
    fields f;
    while (g_reader.next(line)) {
        if (!gui::wire::decode(line, f) || f.empty()) {
            trace("a request cannot be read");
            continue;
        }
        handle(f);
    }
    return G_SOURCE_CONTINUE;
}

} // namespace

int main(int argc, char** argv) {
    // No accessibility bus is needed to show an icon; looking for one can
    // stall the start on a bare session.
    g_setenv("NO_AT_BRIDGE", "1", TRUE);
    // Without descriptor 3 there is no one to speak to, so the helper exits with 2 and sends
    // nothing.
    if (fcntl(link_fd, F_GETFD) < 0) return 2;
    if (!gtk_init_check(&argc, &argv)) {
        // desktop_start waits for either this line or ready.
        send({"no-display"});
        return 1;
    }
    // A private folder for the tray images. If it cannot be made, the system temp folder is used,
    // and it is never emptied.
    gchar* dir = g_dir_make_tmp("teskqvel-desktop-XXXXXX", nullptr);
    const bool own_dir = dir != nullptr;
    g_icon_dir = dir ? dir : g_get_tmp_dir();
    g_free(dir);
    g_notify = notify_init("teskqvel");
    // G_IO_HUP and G_IO_ERR also wake on_link, whose read then returns 0 or an error and quits.
    g_unix_fd_add(link_fd, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), on_link, nullptr);
    // The appeared or vanished callback of this watch sets the tray road, so icons sent before the
    // first report wait on road::unknown.
    const guint watch = g_bus_watch_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher",
                                         G_BUS_NAME_WATCHER_FLAGS_NONE, on_watcher_appeared,
                                         on_watcher_vanished, nullptr, nullptr);
    // Sent before the main loop starts. Requests that arrive meanwhile wait in the socket until
    // on_link reads them.
    send({"ready"});
    gtk_main();
    g_bus_unwatch_name(watch);
    for (auto& [k, t] : g_icons)
        drop_icon_objects(t);
    // The balloons stay with the notification service; only our handles go.
    if (g_notify) notify_uninit();
    // Only a folder made here is emptied and removed; it holds only the flat files written by
    // image_file.
    if (own_dir) {
        GDir* d = g_dir_open(g_icon_dir.c_str(), 0, nullptr);
        while (const gchar* name = d ? g_dir_read_name(d) : nullptr)
            g_unlink((g_icon_dir + "/" + name).c_str());
        if (d) g_dir_close(d);
        g_rmdir(g_icon_dir.c_str());
    }
    return 0;
}
