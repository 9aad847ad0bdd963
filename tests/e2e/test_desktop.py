"""End-to-end tests of the program on a desktop: a private X server (Xvfb)
with an XEmbed tray (trayer) and a notification daemon (dunst) on a private
D-Bus session bus, the real program, and xdotool for the person's clicks.
What the menus and boxes show is read back from the desktop helper's trace
lines, which read it from the widgets on the screen (text and place); the
StatusNotifierItem road is read by a watcher of the test's own over D-Bus.
A missing tool fails the test. Every wait is bounded."""

import os
import re
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

import pytest

from tq_site import BINARY, READY, Site, request

BUILD = os.path.dirname(os.path.dirname(BINARY))
LANG_DIR = os.path.join(os.path.dirname(__file__), "..", "..", "lang")
ARTIFACTS = os.path.join(BUILD, "artifacts", "desktop")
TOOLS = ["Xvfb", "dbus-daemon", "trayer", "dunst", "dunstctl", "xdotool", "import", "convert"]
PRODUCT = "Tesk qvel"
SCREEN = (800, 600)
# The tray sits in the top left corner; its background is one flat colour.
TRAY = dict(x=0, y=0, w=96, h=32)

DIRECTIVES = """Require all granted
AddHandler java-script .jss
"""

BALLOON_PAGE = r"""
function main() {
    webserver.balloon("Build finished", "All 12 steps ran", "/done.txt");
    webserver.write_response("shown");
}
"""


def wait_for(cond, timeout=20.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(0.05)
    return bool(cond())


def read_line(stream, timeout):
    """One line of a child's pipe, or "" when none came in time."""
    end = time.monotonic() + timeout
    data = b""
    fd = stream if isinstance(stream, int) else stream.fileno()
    while time.monotonic() < end and not data.endswith(b"\n"):
        ready, _, _ = select.select([fd], [], [], max(0.0, end - time.monotonic()))
        if not ready:
            break
        chunk = os.read(fd, 1)
        if not chunk:
            break
        data += chunk
    return data.decode().strip()


def string_file(langid):
    """The texts of a string file, with the product name put in."""
    name = "qvelsml.txt" if langid == 1033 else "qvelsml_de.txt"
    with open(os.path.join(LANG_DIR, name), encoding="latin-1") as f:
        text = f.read()
    texts = {}
    for m in re.finditer(r'^(\w+)\s*=\s*((?:"(?:[^"\\]|\\.)*"\s*)+);', text, re.M):
        # A hex escape takes every hex digit after it (the low 16 bits
        # count), up to the end of its literal; adjacent literals are joined.
        value = "".join(
            re.sub(r"\\x([0-9a-fA-F]+)", lambda x: chr(int(x.group(1), 16) & 0xFFFF), lit)
            for lit in re.findall(r'"((?:[^"\\]|\\.)*)"', m.group(2)))
        texts[m.group(1)] = value.replace("%p", PRODUCT)
    return texts


def expected_menu(langid, title):
    t = dict(string_file(1033), **string_file(langid)) if langid != 1033 else string_file(1033)
    keys = ["mainurl_name", "show_home_dir", "current_connections", "publish_file", "settings",
            "connectivity_test", "user_administration", "upgrade", "select_language",
            "end_program"]
    return [title] + [t[k] for k in keys]


class Desktop:
    """Xvfb, a private session bus, the tray and the notification daemon."""

    def __init__(self, root, tray=True):
        for tool in TOOLS:
            if not shutil.which(tool):
                pytest.fail("the desktop tests need %s (scripts/install-deps)" % tool)
        self.root = root
        self.procs = []
        r, w = os.pipe()
        self.xvfb = self.spawn(["Xvfb", "-displayfd", str(w), "-screen", "0",
                                "%dx%dx24" % SCREEN, "-nolisten", "tcp", "-noreset"],
                               pass_fds=(w,))
        os.close(w)
        number = read_line(r, 20)
        os.close(r)
        assert number.isdigit(), "Xvfb gave no display number"
        self.display = ":" + number
        runtime = os.path.join(root, "run")
        os.makedirs(runtime, mode=0o700)
        # The bus starts what it activates (the notification daemon) on
        # this display, never on the caller's.
        self.bus = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--print-address=1",
             "--address=unix:dir=" + runtime], stdout=subprocess.PIPE,
            env=dict(os.environ, DISPLAY=self.display))
        self.procs.append(self.bus)
        address = read_line(self.bus.stdout, 20)
        assert address.startswith("unix:"), "dbus-daemon gave no address"
        bin_dir = os.path.join(root, "bin")
        os.makedirs(bin_dir)
        self.opened = os.path.join(root, "opened.txt")
        with open(os.path.join(bin_dir, "xdg-open"), "w") as f:
            f.write('#!/bin/sh\nprintf "%%s\\n" "$*" >> "%s"\n' % self.opened)
        os.chmod(os.path.join(bin_dir, "xdg-open"), 0o755)
        self.env = dict(os.environ, DISPLAY=self.display, DBUS_SESSION_BUS_ADDRESS=address,
                        XDG_RUNTIME_DIR=runtime, PATH=bin_dir + ":" + os.environ["PATH"],
                        NO_AT_BRIDGE="1", GDK_BACKEND="x11", GIO_USE_VFS="local")
        self.env.pop("WAYLAND_DISPLAY", None)
        self.bus_address = address
        assert wait_for(lambda: self.run(["xdotool", "getmouselocation"]).returncode == 0, 20)
        dunstrc = os.path.join(root, "dunstrc")
        with open(dunstrc, "w") as f:
            f.write("[global]\n    origin = bottom-right\n    offset = 10x10\n"
                    "    width = 320\n    history_length = 50\n"
                    "    mouse_left_click = do_action, close_current\n")
        self.dunst = self.spawn(["dunst", "-config", dunstrc])
        assert wait_for(lambda: "org.freedesktop.Notifications" in self.run(
            ["dbus-send", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
             "org.freedesktop.DBus.ListNames"]).stdout, 20), "dunst did not come up"
        if tray:
            self.tray = self.spawn(["trayer", "--edge", "top", "--align", "left",
                                    "--widthtype", "pixel", "--width", str(TRAY["w"]),
                                    "--heighttype", "pixel", "--height", str(TRAY["h"]),
                                    "--transparent", "true", "--alpha", "0",
                                    "--tint", "0x303030", "--SetDockType", "false"])
            assert wait_for(lambda: self.run(["xdotool", "search", "--class", "trayer"])
                            .stdout.strip() != "", 20), "trayer did not come up"

    def spawn(self, argv, pass_fds=()):
        p = subprocess.Popen(argv, env=getattr(self, "env", None), pass_fds=pass_fds,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(p)
        return p

    def run(self, argv, timeout=20):
        return subprocess.run(argv, env=self.env, capture_output=True, text=True,
                              timeout=timeout)

    def screenshot(self, name):
        os.makedirs(ARTIFACTS, exist_ok=True)
        path = os.path.join(ARTIFACTS, name)
        r = self.run(["import", "-window", "root", path], timeout=60)
        assert r.returncode == 0, r.stderr
        return path

    def pixels(self, png, x, y, w, h):
        """The region's pixels as text rows (one "r,g,b" a pixel)."""
        r = self.run(["convert", png, "-crop", "%dx%d+%d+%d" % (w, h, x, y), "+repage",
                      "txt:-"], timeout=60)
        assert r.returncode == 0, r.stderr
        out = {}
        for line in r.stdout.splitlines()[1:]:
            m = re.match(r"(\d+),(\d+):\s*\((\d+),(\d+),(\d+)", line)
            if m:
                out[(int(m.group(1)) + x, int(m.group(2)) + y)] = tuple(
                    int(m.group(i)) >> (8 if int(m.group(i)) > 255 else 0) for i in (3, 4, 5))
        return out

    def click(self, x, y, button=1):
        r = self.run(["xdotool", "mousemove", "--sync", str(x), str(y), "click", str(button)])
        assert r.returncode == 0, r.stderr

    def close(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait(timeout=10)


@pytest.fixture
def root():
    with tempfile.TemporaryDirectory() as d:
        yield d


@pytest.fixture
def desktop(root):
    d = Desktop(root)
    try:
        yield d
    finally:
        d.close()


def start(desktop, root, langid=1033, directives=DIRECTIVES, param=None):
    site = Site(os.path.join(root, "site"), directives=directives, param=param)
    with open(os.path.join(site.data, "global.ini"), "a") as f:
        f.write("[all]\r\nfulllangid=%d\r\n" % langid)
    site.env = dict(desktop.env, XDG_DATA_HOME=site.root)
    site.start()
    return site


def since(site, mark):
    return site.trace()[mark:]


def menu_items(text):
    """The last menu shown: (id, flags, x, y, text) for each item."""
    blocks = text.split("desktop: menu shown")
    if len(blocks) < 2:
        return []
    items = []
    for m in re.finditer(r"desktop: menu item (\d+) (\S+) (-?\d+) (-?\d+) \d+ \d+ (.*)",
                         blocks[-1]):
        items.append((int(m.group(1)), m.group(2), int(m.group(3)), int(m.group(4)),
                      m.group(5).rstrip("\r")))
    return items


def icon_place(desktop, before_png, after_png):
    """The centre of what changed in the tray between two screenshots."""
    a = desktop.pixels(before_png, **TRAY)
    b = desktop.pixels(after_png, **TRAY)
    changed = [p for p in a if a[p] != b.get(p)]
    assert changed, "the tray looks as before: no icon"
    xs = [p[0] for p in changed]
    ys = [p[1] for p in changed]
    return (min(xs) + max(xs)) // 2, (min(ys) + max(ys)) // 2, len(changed)


def find_icon(desktop, before_png, name):
    """Where the icon is: screenshots until the tray shows something new."""
    for _ in range(100):
        try:
            return icon_place(desktop, before_png, desktop.screenshot(name))
        except AssertionError:
            time.sleep(0.2)
    pytest.fail("no icon in the tray")


def open_menu(desktop, site, place, button=1):
    """Clicks the icon until its menu shows (a click that comes while the
    tray still lets go of the last menu's grab is lost, as on any desktop)."""
    mark = len(site.trace())
    for _ in range(4):
        desktop.click(place[0], place[1], button)
        if wait_for(lambda: "menu: shown at" in since(site, mark), 5):
            break
    assert wait_for(lambda: len(menu_items(since(site, mark))) >= 10, 20), since(site, mark)
    return menu_items(since(site, mark))


def choose(desktop, site, items, text):
    item = next((i for i in items if i[4] == text), None)
    assert item, "no item %r in %r" % (text, items)
    desktop.click(item[2], item[3])


@pytest.mark.parametrize("langid", [1033, 1031])
def test_the_tray_icon_opens_the_menu_in_the_string_files_language_and_end_ends(
        desktop, root, langid):
    before = desktop.screenshot("tray_empty_%d.png" % langid)
    site = start(desktop, root, langid)
    try:
        assert wait_for(lambda: "desktop: tray icon through the XEmbed tray" in site.trace(), 20)
        title = re.search(r"tray: icon 0 added, image \S+, tip '([^']*)'", site.trace()).group(1)
        # The icon shows where the tray was empty.
        place = find_icon(desktop, before, "tray_icon_%d.png" % langid)
        assert place[2] > 20, "too few pixels changed for an icon"
        # Either button opens the menu; its texts are the string file's.
        for button in (3, 1):
            items = open_menu(desktop, site, place, button)
            texts = [i[4] for i in items]
            # Every text is readable: none holds a private-use character, the
            # mark of a hex escape that ate the letters after it.
            assert not [t for t in texts if re.search("[\ue000-\uf8ff]", t)], texts
            # The first item is the version title: the window title and the build.
            assert texts[0].startswith(title + ".")
            assert texts[1:] == expected_menu(langid, title)[1:]
            flags = dict((i[4], i[1]) for i in items)
            assert "d" in flags[expected_menu(langid, title)[1]]  # the default item
            # No configuration helper is installed here: its items are disabled.
            assert "g" in flags[string_file(langid).get("settings") or
                                string_file(1033)["settings"]]
            if button == 3:
                mark = len(site.trace())
                desktop.run(["xdotool", "key", "Escape"])
                assert wait_for(lambda: "desktop: menu closed" in since(site, mark), 20)
                assert "menu: chosen" not in site.trace()
        if langid == 1033:
            shot = desktop.screenshot("menu_open.png")
            desktop.run(["convert", shot, "-crop", "360x330+0+0", "+repage",
                         os.path.join(ARTIFACTS, "desktop.png")], timeout=60)
        # "End" ends the program in its shut-down order, with the closing balloon.
        choose(desktop, site, items, expected_menu(langid, title)[-1])
        assert wait_for(lambda: site.proc.poll() is not None, 30), site.trace()
        assert site.proc.returncode == 0
        trace = site.trace()
        order = ["menu: chosen", "tray: icon 0 balloon", "tray: icon 0 removed",
                 "daemon window destroyed"]
        pos = -1
        for text in order:
            at = trace.find(text, pos + 1)
            assert at > pos, "%r missing or out of order in:\n%s" % (text, trace)
            pos = at
        closing = string_file(langid)["closing_server"]
        assert wait_for(lambda: closing in desktop.run(["dunstctl", "history"]).stdout or
                        desktop.run(["dunstctl", "count", "displayed"]).stdout.strip() != "0",
                        20)
    finally:
        site.stop()


def test_a_language_chosen_in_the_menu_restarts_the_program_in_it(desktop, root):
    # The empty tray is taken before the program can put its icon there.
    before = desktop.screenshot("lang_empty.png")
    site = start(desktop, root)
    pid_file = os.path.join(site.data, "teskqvel w32daemon loaded.lock")
    try:
        assert wait_for(lambda: "desktop: tray icon through the XEmbed tray" in site.trace(), 20)
        place = find_icon(desktop, before, "lang_icon.png")
        items = open_menu(desktop, site, place)
        mark = len(site.trace())
        choose(desktop, site, items, "Language")
        assert wait_for(lambda: "Deutsch" in "".join(i[4] for i in menu_items(
            since(site, mark))), 20), since(site, mark)
        sub = menu_items(since(site, mark))
        flags = dict((i[4], i[1]) for i in sub)
        assert "c" in flags["English (United States)"] and "c" not in flags["Deutsch"]
        choose(desktop, site, sub, "Deutsch")
        assert wait_for(lambda: site.proc.poll() is not None, 30)
        assert wait_for(lambda: site.trace().count(READY) == 2, 60), site.trace()
        assert "language 1031 (Deutsch)" in site.trace()
        # The new copy's icon opens a German menu, whose "End" ends it.
        assert wait_for(lambda: site.trace().count("desktop: tray icon through") == 2, 20)
        items = []
        for _ in range(20):
            try:
                items = open_menu(desktop, site, place)
                break
            except AssertionError:
                pass  # the tray may still be placing the new icon
        assert [i[4] for i in items][1:] == expected_menu(1031, "")[1:]
        choose(desktop, site, items, string_file(1031)["end_program"])
        assert wait_for(lambda: site.trace().count("daemon window destroyed") == 2, 30)
    finally:
        site.stop()
        # The restarted copy is not our child: it ends through its window.
        try:
            with open(pid_file) as f:
                pid = int(f.read().split()[0])
            if wait_for(lambda: site.trace().count("daemon window destroyed") >= 2, 1) is False:
                os.kill(pid, signal.SIGTERM)
                wait_for(lambda: not os.path.exists("/proc/%d" % pid), 30)
        except (OSError, ValueError):
            pass


def test_a_script_balloon_is_a_notification_whose_click_opens_its_url(desktop, root):
    site = start(desktop, root)
    try:
        site.put("balloon.jss", BALLOON_PAGE)
        mark = len(site.trace())
        status, _, body = request(site, "GET", "/balloon.jss")
        assert status == 200 and body == b"shown"
        assert wait_for(lambda: "desktop: balloon shown: Build finished" in since(site, mark), 20)
        assert wait_for(lambda: desktop.run(["dunstctl", "count", "displayed"]).stdout.strip()
                        == "1", 20)
        # Its default action (a click) runs the balloon's callback.
        r = desktop.run(["dunstctl", "action", "0"])
        assert r.returncode == 0, r.stderr
        assert wait_for(lambda: os.path.exists(desktop.opened), 20), since(site, mark)
        with open(desktop.opened) as f:
            assert f.read().split() == ["http://127.0.0.1:%d/done.txt" % site.port]
        assert "tray: icon 0 balloon clicked" in since(site, mark)
        # What the daemon showed: its history holds it once it is closed.
        desktop.run(["dunstctl", "close-all"])
        assert wait_for(lambda: "All 12 steps ran" in desktop.run(["dunstctl", "history"]).stdout,
                        20)
        assert "Build finished" in desktop.run(["dunstctl", "history"]).stdout
    finally:
        site.stop()


def test_a_taken_port_is_told_in_a_box_and_its_button_ends_the_program(desktop, root):
    taken = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    taken.bind(("0.0.0.0", 0))
    taken.listen(1)
    site = Site(os.path.join(root, "site"), directives=DIRECTIVES,
                param={"server_port": taken.getsockname()[1]})
    lines = open(os.path.join(site.data, "global.ini")).read().splitlines()
    lines = [l for l in lines if not l.startswith("server_port=%d" % site.port)]
    site.write_data("global.ini", "\r\n".join(lines) + "\r\n")
    env = dict(desktop.env, XDG_DATA_HOME=site.root)
    proc = subprocess.Popen([BINARY], env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        assert wait_for(lambda: re.search(r"desktop: box \d+ button", site.trace()), 30), \
            site.trace()
        text = string_file(1033)["ipv4_bind_problem"]
        assert ("message box (style 0x0): Tesk Qvelora v3.07: " + text) in site.trace()
        m = re.search(r"desktop: box \d+ shown: (.*)", site.trace())
        assert m.group(1).strip() == "Tesk Qvelora v3.07"
        desktop.screenshot("bind_problem.png")
        b = re.search(r"desktop: box \d+ button (\d+) (\d+) \d+ \d+ (.*)", site.trace())
        assert b.group(3).strip() == "OK"
        assert proc.poll() is None  # the program waits for the person
        desktop.click(int(b.group(1)), int(b.group(2)))
        assert proc.wait(timeout=30) == 1
        assert "message box answer 1" in site.trace()
    finally:
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            proc.wait(timeout=30)
        taken.close()


def test_a_stop_signal_ends_a_box_that_waits(desktop, root):
    taken = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    taken.bind(("0.0.0.0", 0))
    taken.listen(1)
    site = Site(os.path.join(root, "site"), directives=DIRECTIVES)
    site.write_data("global.ini", "[param]\r\nserver_port=%d\r\nhttps_port=0\r\n"
                    % taken.getsockname()[1])
    env = dict(desktop.env, XDG_DATA_HOME=site.root)
    proc = subprocess.Popen([BINARY], env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        assert wait_for(lambda: "desktop: box" in site.trace(), 30), site.trace()
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=30) == 1
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=10)
        taken.close()


def test_the_server_goes_on_when_the_display_ends(desktop, root):
    site = start(desktop, root)
    try:
        assert wait_for(lambda: "desktop: tray icon through" in site.trace(), 20)
        desktop.xvfb.terminate()
        desktop.xvfb.wait(timeout=20)
        assert wait_for(lambda: "desktop: the desktop has gone" in site.trace(), 30), \
            site.trace()
        status, _, _ = request(site, "GET", "/")
        assert status in (200, 403, 404)
        assert site.proc.poll() is None
    finally:
        assert site.stop() == 0


@pytest.mark.parametrize("display,line", [
    # A display that cannot be opened: the helper says so.
    (":999", "desktop: no desktop: the display cannot be opened"),
    # No display at all: no helper, nothing said.
    ("", None),
])
def test_without_a_usable_display_the_program_is_headless(root, display, line):
    site = Site(os.path.join(root, "site"), directives=DIRECTIVES)
    site.env = dict(os.environ, XDG_DATA_HOME=site.root, DISPLAY=display)
    site.env.pop("WAYLAND_DISPLAY", None)
    site.start()
    try:
        trace = site.trace()
        if line:
            assert line in trace
        else:
            assert "desktop:" not in trace
        assert "tray: icon 0 added" in trace
        assert "desktop: shown" not in trace
    finally:
        assert site.stop() == 0


WATCHER_XML = """<node><interface name="org.kde.StatusNotifierWatcher">
<method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
<method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
<property name="RegisteredStatusNotifierItems" type="as" access="read"/>
<property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
<property name="ProtocolVersion" type="i" access="read"/>
<signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
<signal name="StatusNotifierHostRegistered"/>
</interface></node>"""


class Watcher:
    """A StatusNotifierItem host of the test's own on the private bus: it
    owns the watcher's name and records the items that register."""

    def __init__(self, address):
        try:
            import gi
            gi.require_version("Gio", "2.0")
            from gi.repository import Gio, GLib
        except (ImportError, ValueError) as e:
            pytest.fail("the watcher needs python3-gi: %s" % e)
        self.Gio, self.GLib = Gio, GLib
        self.items = []
        self.context = GLib.MainContext.new()
        self.loop = GLib.MainLoop.new(self.context, False)
        ready = threading.Event()
        self.thread = threading.Thread(target=self.serve, args=(address, ready), daemon=True)
        self.thread.start()
        assert ready.wait(20), "the watcher did not come up"

    def serve(self, address, ready):
        Gio, GLib = self.Gio, self.GLib
        self.context.push_thread_default()
        self.conn = Gio.DBusConnection.new_for_address_sync(
            address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
            Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
        node = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)
        self.conn.register_object("/StatusNotifierWatcher", node.interfaces[0], self.on_call,
                                  self.on_get, None)
        self.conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                            "org.freedesktop.DBus", "RequestName",
                            GLib.Variant("(su)", ("org.kde.StatusNotifierWatcher", 4)),
                            None, Gio.DBusCallFlags.NONE, 10000, None)
        ready.set()
        self.loop.run()

    def on_call(self, conn, sender, path, iface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            self.items.append((sender, params.unpack()[0]))
        invocation.return_value(None)

    def on_get(self, conn, sender, path, iface, name):
        GLib = self.GLib
        return {"RegisteredStatusNotifierItems": GLib.Variant("as", [i[1] for i in self.items]),
                "IsStatusNotifierHostRegistered": GLib.Variant("b", True),
                "ProtocolVersion": GLib.Variant("i", 0)}[name]

    def call(self, bus, path, iface, method, args, reply=None):
        return self.conn.call_sync(bus, path, iface, method, args,
                                   self.GLib.VariantType(reply) if reply else None,
                                   self.Gio.DBusCallFlags.NONE, 10000, None).unpack()

    def close(self):
        self.loop.quit()
        self.thread.join(10)


def layout_items(node):
    """(id, label, properties) of a dbusmenu layout's children, sub-menus flat after theirs."""
    out = []
    for child in node[2]:
        out.append((child[0], child[1].get("label", ""), child[1]))
        out.extend(layout_items(child))
    return out


def test_the_status_notifier_item_shows_the_menu_and_its_end_ends(desktop, root):
    watcher = Watcher(desktop.bus_address)
    try:
        site = start(desktop, root)
        try:
            assert wait_for(lambda: watcher.items, 20), site.trace()
            assert "desktop: tray icon through a StatusNotifierItem" in site.trace()
            bus, service = watcher.items[0]
            path = service if service.startswith("/") else "/StatusNotifierItem"
            props = watcher.call(bus, path, "org.freedesktop.DBus.Properties", "GetAll",
                                 watcher.GLib.Variant("(s)", ("org.kde.StatusNotifierItem",)))[0]
            assert props["Status"] == "Active"
            assert props["Title"] == "Tesk Qvelora v3.07"
            # The menu is there before any click: the host shows it by itself.
            got = lambda: layout_items(watcher.call(
                bus, props["Menu"], "com.canonical.dbusmenu", "GetLayout",
                watcher.GLib.Variant("(iias)", (0, -1, [])))[1])
            assert wait_for(lambda: len(got()) > 12, 20)
            items = got()
            labels = [i[1] for i in items if i[2].get("type") != "separator"]
            expected = expected_menu(1033, "")
            assert labels[0].startswith("Tesk Qvelora v3.07.")
            assert labels[1:10] == expected[1:10]  # the sub-menu's items follow "Language"
            assert labels[-1] == expected[-1]
            assert "English (United States)" in labels and "Deutsch" in labels
            by_label = dict((i[1], i) for i in items)
            assert by_label[string_file(1033)["settings"]][2].get("enabled") is False
            assert by_label["English (United States)"][2].get("toggle-state") == 1
            # Such an item has no Activate of its own: the host opens the menu.
            with pytest.raises(Exception, match="UnknownMethod|No such method"):
                watcher.call(bus, path, "org.kde.StatusNotifierItem", "Activate",
                             watcher.GLib.Variant("(ii)", (0, 0)))
            assert site.proc.poll() is None
            end = by_label[expected[-1]][0]
            watcher.call(bus, props["Menu"], "com.canonical.dbusmenu", "Event",
                         watcher.GLib.Variant("(isvu)", (end, "clicked",
                                                         watcher.GLib.Variant("i", 0), 0)))
            assert wait_for(lambda: site.proc.poll() is not None, 30), site.trace()
            assert site.proc.returncode == 0
            assert "daemon window destroyed" in site.trace()
        finally:
            site.stop()
    finally:
        watcher.close()


@pytest.mark.parametrize("item,opens,box", [
    ("show_home_dir", "/", None),
    ("current_connections", "/users/connections.htm", None),
    ("user_administration", "/users/index.htm", None),
    # The first item, the version title, shows the about box.
    (None, None, "Install directory: "),
])
def test_menu_items_open_their_pages_and_the_about_box(desktop, root, item, opens, box):
    before = desktop.screenshot("items_empty.png")
    site = start(desktop, root)
    try:
        assert wait_for(lambda: "desktop: tray icon through the XEmbed tray" in site.trace(), 20)
        place = find_icon(desktop, before, "items_icon.png")
        items = open_menu(desktop, site, place)
        mark = len(site.trace())
        choose(desktop, site, items, string_file(1033)[item] if item else items[0][4])
        if opens:
            assert wait_for(lambda: os.path.exists(desktop.opened), 20), since(site, mark)
            with open(desktop.opened) as f:
                assert f.read().split() == ["http://127.0.0.1:%d%s" % (site.port, opens)]
        else:
            assert wait_for(lambda: re.search(r"desktop: box \d+ button", since(site, mark)),
                            20), since(site, mark)
            assert box in since(site, mark)
            b = re.search(r"desktop: box \d+ button (\d+) (\d+) \d+ \d+ (.*)", since(site, mark))
            assert b.group(3).strip() == "OK"
            desktop.click(int(b.group(1)), int(b.group(2)))
            assert wait_for(lambda: "message box answer 1" in since(site, mark), 20)
        assert site.proc.poll() is None
    finally:
        assert site.stop() == 0


def test_publish_a_file_publishes_the_file_chosen_in_the_chooser(desktop, root):
    before = desktop.screenshot("publish_empty.png")
    site = start(desktop, root, param={"domain": "qvel.example"})
    source = os.path.join(root, "report 7.txt")
    with open(source, "w") as f:
        f.write("published from the tray")
    try:
        assert wait_for(lambda: "desktop: tray icon through the XEmbed tray" in site.trace(), 20)
        place = find_icon(desktop, before, "publish_icon.png")
        items = open_menu(desktop, site, place)
        mark = len(site.trace())
        title = string_file(1033)["publish_file"]
        choose(desktop, site, items, title)
        assert wait_for(lambda: re.search(r"desktop: chooser \d+ shown", since(site, mark)), 20)
        # A window that closes while xdotool walks the tree (the menu going
        # away) fails the search with BadWindow: look again until the
        # chooser is found.
        found = None

        def chooser_found():
            nonlocal found
            found = desktop.run(["xdotool", "search", "--name", re.escape(title)])
            return found.returncode == 0 and found.stdout.split()

        assert wait_for(chooser_found, 20), found.stderr
        window = found.stdout.split()[0]
        # Ctrl+L opens the chooser's location field; Return accepts the file.
        # The chooser fills its folder view while it comes up, which may take
        # the first keys: they are given again until the file is chosen.
        target = os.path.join(site.pub, "report 7.txt")
        for _ in range(5):
            r = desktop.run(["xdotool", "windowfocus", "--sync", window, "key", "ctrl+l"])
            assert r.returncode == 0, r.stderr
            time.sleep(0.5)
            desktop.run(["xdotool", "key", "ctrl+a", "BackSpace"])
            desktop.run(["xdotool", "type", "--delay", "20", source])
            time.sleep(0.5)
            desktop.run(["xdotool", "key", "Return"])
            if wait_for(lambda: os.path.exists(target), 5):
                break
        assert os.path.exists(target), since(site, mark)
        with open(target) as f:
            assert f.read() == "published from the tray"
        # The link goes to the clipboard after the copy is in place.
        clipboard = os.path.join(site.data, "clipboard.txt")
        assert wait_for(lambda: os.path.exists(clipboard), 10), since(site, mark)
        with open(clipboard) as f:
            assert f.read() == "http://qvel.example:%d/report%%207.txt" % site.port
        assert site.proc.poll() is None
    finally:
        assert site.stop() == 0
