"""The real program on a StatusNotifierItem desktop: a private session bus
with a StatusNotifierWatcher and an SNI host (gtk-sni-tray-standalone) on
Xvfb, and, where a case needs one, an XEmbed tray beside them."""

import os
import re
import subprocess
import unittest

from harness import Desktop, wait_until

WATCHER = "org.kde.StatusNotifierWatcher"
WATCHER_PATH = "/StatusNotifierWatcher"


class SessionBus:
    """A session bus of its own, as dbus-run-session gives a session, but
    with no activatable services: nothing starts on it that the test did
    not start. Its process ends with the desktop's."""

    def __init__(self, desktop):
        socket_path = os.path.join(desktop.root, "session-bus")
        config = os.path.join(desktop.root, "session-bus.conf")
        with open(config, "w") as f:
            f.write("<busconfig><type>session</type>"
                    f"<listen>unix:path={socket_path}</listen><auth>EXTERNAL</auth>"
                    '<policy context="default"><allow send_destination="*" eavesdrop="true"/>'
                    '<allow eavesdrop="true"/><allow own="*"/></policy></busconfig>')
        read_end, write_end = os.pipe()
        self.proc = subprocess.Popen(["dbus-daemon", "--nofork", f"--config-file={config}",
                                      f"--print-address={write_end}"], pass_fds=(write_end,),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        desktop.processes.append(self.proc)
        os.close(write_end)
        with os.fdopen(read_end, "rb") as pipe:
            self.address = pipe.readline().decode().strip()
        if not self.address:
            raise AssertionError("dbus-daemon did not start")


class SniDesktop:
    """Xvfb with a session bus; the watcher, the SNI host and trayer are
    started on demand. Every process ends in close(), whatever failed."""

    def __init__(self, watcher=True, host=True, xembed_tray=False):
        self.desktop = Desktop(with_tray=False)
        try:
            self.bus = SessionBus(self.desktop)
            self.watcher = None
            if watcher:
                self.start_watcher()
            if host:
                self.start_host()
            if xembed_tray:
                self.desktop.start_tray()
        except BaseException:
            self.desktop.close()
            raise

    def close(self):
        self.desktop.close()

    def env(self):
        env = self.desktop.x_env()
        env["DBUS_SESSION_BUS_ADDRESS"] = self.bus.address
        env["NO_AT_BRIDGE"] = "1"  # no accessibility bus to activate
        return env

    def program_env(self):
        env = self.desktop.env()
        env["DBUS_SESSION_BUS_ADDRESS"] = self.bus.address
        return env

    def _spawn(self, argv):
        proc = subprocess.Popen(argv, env=self.env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.desktop.processes.append(proc)
        return proc

    def start_watcher(self):
        self.watcher = self._spawn(["status-notifier-watcher"])
        wait_until(lambda: self.has_owner(WATCHER), 30, "the StatusNotifierWatcher")

    def stop_watcher(self):
        self.watcher.terminate()
        self.watcher.wait(10)
        wait_until(lambda: not self.has_owner(WATCHER), 10, "the watcher to leave the bus")

    def start_host(self):
        self._spawn(["gtk-sni-tray-standalone", "--top", "--beginning", "--size", "32"])
        wait_until(lambda: self.watcher_property("IsStatusNotifierHostRegistered") == "true", 30,
                   "the SNI host")
        wait_until(lambda: self.desktop.find_windows(r'^"gtk-sni-tray-standalone"$'), 30, "the host's bar")

    def start(self, *args, env=None):
        return self.desktop.start(*args, env=env or self.program_env())

    # D-Bus, through gdbus.

    def gdbus(self, *args, check=True):
        result = subprocess.run(["gdbus", *args], env=self.env(), capture_output=True, text=True, timeout=30)
        if check and result.returncode != 0:
            raise AssertionError(f"gdbus {' '.join(args)}: {result.stderr}")
        return result

    def call(self, dest, path, method, *args):
        return self.gdbus("call", "--session", "--dest", dest, "--object-path", path, "--method", method, "--",
                          *args).stdout.strip()

    def has_owner(self, name):
        out = self.gdbus("call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                         "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", name,
                         check=False).stdout
        return "true" in out

    def watcher_property(self, name):
        result = self.gdbus("call", "--session", "--dest", WATCHER, "--object-path", WATCHER_PATH, "--method",
                            "org.freedesktop.DBus.Properties.Get", WATCHER, name, check=False)
        m = re.match(r"\(<(.*)>,\)", result.stdout.strip())
        return m.group(1) if m else None

    def registered_items(self):
        """The bus names of the watcher's registered items."""
        return re.findall(r"'([^'/]+)[^']*'", self.watcher_property("RegisteredStatusNotifierItems") or "")

    def wait_item(self, timeout=20):
        return wait_until(lambda: next((n for n in self.registered_items() if "StatusNotifierItem" in n), None),
                          timeout, "the item on the watcher")

    def item_property(self, item, name):
        out = self.call(item, "/StatusNotifierItem", "org.freedesktop.DBus.Properties.Get",
                        "org.kde.StatusNotifierItem", name)
        return re.match(r"\(<(.*)>,\)", out, re.S).group(1)

    def menu_items(self, item):
        """(id, label) of the exported menu's top-level items, in order."""
        menu = re.match(r"objectpath '(.*)'", self.item_property(item, "Menu")).group(1)
        layout = self.call(item, menu, "com.canonical.dbusmenu.GetLayout", "0", "-1", "[]")
        return menu, [(int(i), label) for i, label in re.findall(r"<\((\d+), \{[^}]*'label': <'([^']*)'>", layout)]

    def click_menu_item(self, item, label):
        menu, items = self.menu_items(item)
        ident = next(i for i, text in items if text == label)
        self.call(item, menu, "com.canonical.dbusmenu.Event", str(ident), "clicked", "<0>", "0")

    # The X side.

    def shown_popups(self, window_name):
        return [w for w in self.desktop.find_windows(rf'^"{window_name}"$')
                if w[2] > 20 and w[3] > 20 and self.desktop.viewable(w[0])
                and self.desktop.window_type(w[0]) == "POPUP_MENU"]

    def host_bar(self):
        return max(self.desktop.find_windows(r'^"gtk-sni-tray-standalone"$'), key=lambda w: w[2])

    def xembed_icons(self):
        """The program's icon windows shown in the XEmbed tray."""
        return [w for w in self.desktop.find_windows(r'^"Quill Beacon') if self.desktop.viewable(w[0])]

    def escape(self):
        subprocess.run(["xdotool", "key", "Escape"], env=self.desktop.x_env(), check=True)


class SniTest(unittest.TestCase):
    world = {}

    def setUp(self):
        self.sni = SniDesktop(**self.world)
        self.addCleanup(self.sni.close)

    def assert_ends(self, program, code, timeout=30):
        self.assertEqual(program.wait(timeout), code, program.stderr_text)


class SniItemTest(SniTest):
    def test_item_registers_with_its_title_and_menu_and_the_host_drives_it(self):
        # No MIME database: the compiled-in icon still loads.
        env = self.sni.program_env()
        env["XDG_DATA_DIRS"] = self.sni.desktop._folder("empty-data-dirs")
        program = self.sni.start("--dummy", env=env)
        program.wait_line("Running webapp")
        item = self.sni.wait_item()
        self.assertEqual(self.sni.desktop.wait_urls(1), ["http://127.0.0.1:3002"])

        prop = lambda name: self.sni.item_property(item, name)  # noqa: E731
        self.assertEqual(prop("Title"), "'Quill Beacon - dummy'")
        self.assertEqual(prop("ToolTip"), "('', @a(iiay) [], 'Quill Beacon - dummy', '')")
        self.assertEqual(prop("ItemIsMenu"), "true")
        self.assertEqual(prop("Status"), "'Active'")
        # The icon's pixels, ARGB: a transparent corner, the blue of the shield.
        pixmap = prop("IconPixmap")
        self.assertTrue(pixmap.startswith("[(32, 32, [byte 0x"), pixmap[:40])
        argb = [int(b, 16) for b in re.findall(r"0x([0-9a-f]{2})", pixmap)]
        self.assertEqual(len(argb), 32 * 32 * 4)
        pixel = lambda x, y: argb[(y * 32 + x) * 4:(y * 32 + x) * 4 + 4]  # noqa: E731
        self.assertEqual(pixel(0, 0)[0], 0)
        alpha, red, _, blue = pixel(8, 16)
        self.assertEqual(alpha, 255)
        self.assertGreater(blue, red + 60)
        self.assertEqual([label for _, label in self.sni.menu_items(item)[1]], ["Open", "Quit"])
        self.assertEqual(self.sni.desktop.find_windows(r'^"Quill Beacon'), [])  # no XEmbed icon was made

        # The host draws the icon; a left press in it shows the menu, as does
        # a right one (the item says it is only a menu).
        bar = self.sni.host_bar()
        for button, picture in ((1, None), (3, "sni-menu.png")):
            with self.subTest(button=button):
                self.sni.desktop.click(bar, button, 16, 16)
                wait_until(lambda: self.sni.shown_popups("gtk-sni-tray-standalone"), 20, "the host's menu")
                if picture:
                    self.sni.desktop.screenshot(picture)
                self.sni.escape()
                wait_until(lambda: not self.sni.shown_popups("gtk-sni-tray-standalone"), 10, "the menu to close")

        # A host that activates the item (or asks for its context menu)
        # instead of showing the exported menu gets the menu at the pointer.
        for method in ("Activate", "ContextMenu"):
            with self.subTest(method=method):
                self.sni.call(item, "/StatusNotifierItem", f"org.kde.StatusNotifierItem.{method}", "16", "16")
                wait_until(lambda: self.sni.shown_popups("tunelink"), 20, f"the menu after {method}")
                self.sni.escape()
                wait_until(lambda: not self.sni.shown_popups("tunelink"), 10, "the menu to close")

        # "Open" in the host's menu opens the page again.
        self.sni.desktop.click(bar, 3, 16, 16)
        menu = wait_until(lambda: next(iter(self.sni.shown_popups("gtk-sni-tray-standalone")), None), 20,
                          "the host's menu")
        self.sni.desktop.click(menu, 1, menu[2] // 2, menu[3] // 4)
        self.assertEqual(self.sni.desktop.wait_urls(2)[1], "http://127.0.0.1:3002")

        # "Quit" ends the program with 0, and the item leaves the watcher.
        self.sni.click_menu_item(item, "Quit")
        self.assert_ends(program, 0)
        wait_until(lambda: item not in self.sni.registered_items(), 10, "the item to leave the watcher")
        self.assertNotIn("ERROR tunelink: ", self.sni.desktop.log_text())


class WatcherComesAndGoesTest(SniTest):
    world = {"xembed_tray": True}

    def test_icon_moves_to_the_xembed_tray_and_back_with_the_watcher(self):
        program = self.sni.start("--dummy")
        program.wait_line("Running webapp")
        item = self.sni.wait_item()
        self.assertEqual(self.sni.xembed_icons(), [])

        self.sni.stop_watcher()
        program.wait_line("watcher went away")
        icon = wait_until(lambda: next(iter(self.sni.xembed_icons()), None), 20, "the icon in the XEmbed tray")
        self.assertEqual(icon[1], "Quill Beacon - dummy")

        # A new watcher takes the item again, but until a host registers with
        # it nothing shows the item: the icon stays in the XEmbed tray.
        self.sni.start_watcher()
        self.assertEqual(self.sni.wait_item(), item)
        self.assertEqual(self.sni.watcher_property("IsStatusNotifierHostRegistered"), "false")
        self.assertTrue(self.sni.xembed_icons())
        self.sni.start_host()
        wait_until(lambda: not self.sni.xembed_icons(), 20, "the icon to leave the XEmbed tray")

        self.sni.click_menu_item(item, "Quit")
        self.assert_ends(program, 0)


class WatcherWithoutHostTest(SniTest):
    world = {"host": False, "xembed_tray": True}

    def test_icon_stays_in_the_xembed_tray_until_a_host_shows_the_item(self):
        # The watcher registers the item, but nothing would show it.
        program = self.sni.start("--dummy")
        program.wait_line("Running webapp")
        item = self.sni.wait_item()
        self.assertEqual(self.sni.watcher_property("IsStatusNotifierHostRegistered"), "false")
        icon = wait_until(lambda: next(iter(self.sni.xembed_icons()), None), 20, "the icon in the XEmbed tray")
        self.assertEqual(icon[1], "Quill Beacon - dummy")

        # A host that comes later takes the icon.
        self.sni.start_host()
        wait_until(lambda: not self.sni.xembed_icons(), 20, "the icon to leave the XEmbed tray")
        program.wait_line("The StatusNotifier watcher took the tray icon")
        self.sni.click_menu_item(item, "Quit")
        self.assert_ends(program, 0)


class WatcherWithoutHostNorTrayTest(SniTest):
    world = {"host": False}

    def test_start_ends_with_the_error(self):
        program = self.sni.start("--dummy")
        self.assert_ends(program, 1)
        self.assertIn("Error: Could not create the tray icon", program.stderr_text)
        self.assertIn("ERROR tunelink: Could not create the tray icon", self.sni.desktop.log_text())


class NoWatcherTest(SniTest):
    world = {"watcher": False, "host": False, "xembed_tray": True}

    def test_bus_without_watcher_puts_the_icon_in_the_xembed_tray(self):
        program = self.sni.start("--dummy")
        program.wait_line("Running webapp")
        self.assertEqual(self.sni.desktop.tray_icon()[1], "Quill Beacon - dummy")
        self.assertFalse(self.sni.has_owner(WATCHER))
        self.sni.desktop.choose(1)  # "Quit"
        self.assert_ends(program, 0)


class NoNotificationAreaTest(SniTest):
    world = {"watcher": False, "host": False}

    def test_bus_without_watcher_and_no_tray_ends_the_start(self):
        program = self.sni.start("--dummy")
        self.assert_ends(program, 1)
        self.assertIn("Error: Could not create the tray icon", program.stderr_text)
        self.assertIn("ERROR tunelink: Could not create the tray icon", self.sni.desktop.log_text())


if __name__ == "__main__":
    unittest.main()
