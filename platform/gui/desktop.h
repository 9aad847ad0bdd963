// The desktop: a helper process that owns the display and shows the tray
// icon, the menus, the balloons and the message boxes with GTK. It runs
// apart from the program because GTK ends its process when the display
// goes away; so an X server that ends takes only the helper with it, and
// the program goes on headless. The helper's events reach the windows
// only through their message queues (one reader thread posts them), so no
// thread of the server ever waits for the desktop; only a thread that shows
// a message box or a file chooser waits, for the user's answer.
#pragma once
#include "platform/gui/gui.h"

#include <functional>
#include <string>
#include <vector>

namespace gui {

// Starts the helper program when DISPLAY or WAYLAND_DISPLAY names a display,
// and waits (up to wait_ms) to hear whether it could open it. False, with a
// trace line, when there is no desktop: everything stays headless.
bool desktop_start(const std::string& helper_path, uint32_t wait_ms = 10000);
// Speaks the helper's lines over an open descriptor (the tests' stand-in
// for the helper); the link owns it from here.
bool desktop_attach(int fd);
// Whether a helper is there now.
bool desktop_shown();
// Closes the link without waiting: the helper shows what it was sent last
// (the closing balloon) and ends by itself.
void desktop_stop();
// Ends every message box and file chooser that waits for an answer, with
// "cancel": the program is told to stop.
void desktop_end_dialogs();

// What the rest of the layer sends and waits for. send is false without a
// helper. ask sends and waits for the answer of that serial; false when the
// helper goes, the dialogs are ended, or a stop signal is pending.
bool desktop_send(const std::vector<std::string>& fields);
bool desktop_ask(std::vector<std::string> fields, std::string& answer);
// The layer's handler of the helper's events (everything but answers);
// called on the reader thread.
void set_desktop_event_handler(std::function<void(const std::vector<std::string>&)> handler);

} // namespace gui
