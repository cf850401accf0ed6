"""The real program under Xvfb with a tray, driven like a user: tray clicks,
second starts, the control routes."""

import os
import signal
import socket
import subprocess
import threading
import time
import unittest

from harness import BUILD_DIR, Desktop, RadioPage, SilentCopy, post, radio_greeting, soak, wait_until

SERVER_HOST = os.environ.get("TUNELINK_SERVER_HOST", "app.quillbeacon.com")
STARTUP_LINES = ["Version tag: tunelink-v1.2.0", "Using production server"]


class DesktopTest(unittest.TestCase):
    with_tray = True

    def setUp(self):
        self.desktop = Desktop(with_tray=self.with_tray)
        self.addCleanup(self.desktop.close)

    def start(self, *args, **kwargs):
        return self.desktop.start(*args, **kwargs)

    def assert_ends(self, program, code, timeout=30):
        self.assertEqual(program.wait(timeout), code, program.stderr_text)

    def assert_icon_gone(self):
        wait_until(lambda: not self.desktop.find_windows(r'^"Quill Beacon'), 10, "the icon to leave the tray")


class RunningCopyTest(DesktopTest):
    def test_start_serves_and_the_tray_menu_opens_and_quits(self):
        program = self.start("--dummy")
        program.wait_line("Running webapp")
        self.assertEqual(program.messages()[:2], STARTUP_LINES)
        icon = self.desktop.tray_icon()
        self.assertEqual(icon[1], "Quill Beacon - dummy")  # the title, set to the tooltip text
        self.assertEqual(self.desktop.wait_urls(1), ["http://127.0.0.1:3002"])
        self.assertIn('"version":"tunelink-v1.2.0"', radio_greeting(3002).replace(" ", ""))

        # Resting the pointer on the icon shows the tooltip (its text is the
        # title's, checked above; the picture is kept).
        x_env = self.desktop.x_env()
        subprocess.run(["xdotool", "mousemove", "--window", icon[0], "16", "15"], env=x_env, check=True)
        subprocess.run(["xdotool", "mousemove_relative", "1", "0"], env=x_env, check=True)
        wait_until(lambda: self.desktop.popups("TOOLTIP"), 10, "the tooltip")
        self.desktop.screenshot("tray-tooltip.png")

        # A left press opens the menu, as does a right one.
        self.desktop.open_menu(1)
        subprocess.run(["xdotool", "key", "Escape"], env=self.desktop.x_env(), check=True)
        wait_until(lambda: not self.desktop.open_menus(), 10, "the menu to close")
        self.desktop.open_menu(3)
        self.desktop.screenshot("tray-menu.png")
        subprocess.run(["xdotool", "key", "Escape"], env=self.desktop.x_env(), check=True)
        wait_until(lambda: not self.desktop.open_menus(), 10, "the menu to close")

        self.desktop.choose(0)  # "Open"
        self.assertEqual(self.desktop.wait_urls(2)[1], "http://127.0.0.1:3002")
        self.desktop.choose(1)  # "Quit"
        self.assert_ends(program, 0)
        self.assert_icon_gone()
        log = self.desktop.log_text()
        self.assertIn("INFO tunelink: Version tag: tunelink-v1.2.0", log)
        self.assertNotIn("ERROR tunelink: ", log)

    def test_exit_route_ends_the_program(self):
        program = self.start("--dummy")
        program.wait_line("Running webapp")
        self.assertEqual(post(3002, "/exit"), 200)
        self.assert_ends(program, 0)
        self.assert_icon_gone()

    def test_a_burst_of_opens_leaves_it_serving(self):
        # A hundred "/open" on one connection, then a hundred in parallel,
        # each launched by the desktop: the server keeps listening and its
        # page keeps answering, on one worker as on several.
        for workers in ("1", "8"):
            env = self.desktop.env()
            env["TUNELINK_WORKER_THREADS"] = workers
            program = self.start("--dummy", env=env)
            program.wait_line("Running webapp")
            page = RadioPage(3002)
            self.addCleanup(page.close)
            page.wait_texts(2)
            request = b"POST /open HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"
            with socket.create_connection(("127.0.0.1", 3002), timeout=30) as s:
                s.sendall(request * 100)
                replies = b""
                while replies.count(b"HTTP/1.1 200 OK") < 100:
                    chunk = s.recv(65536)
                    self.assertTrue(chunk, f"closed after {replies.count(b'HTTP/1.1 200 OK')} answers")
                    replies += chunk
            statuses = []
            threads = [threading.Thread(target=lambda: statuses.append(post(3002, "/open", 30)))
                       for _ in range(100)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
            self.assertEqual(statuses, [200] * 100)
            self.assertEqual(post(3002, "/open"), 200)
            self.assertIn('"version":"tunelink-v1.2.0"', radio_greeting(3002).replace(" ", ""))
            page.send_text('{"type":"SetRig","rig":2}')
            page.wait_status(lambda status: status["current_rig"] == 2, 10, "rig 2")
            self.assertIn('{"focus":true}', page.texts)
            self.assertEqual(post(3002, "/exit"), 200)
            self.assert_ends(program, 0)
            self.assertEqual(page.wait_end()[-1], '{"close":true}')

    def test_empty_worker_variable_counts_as_unset(self):
        env = self.desktop.env()
        env["TUNELINK_WORKER_THREADS"] = ""
        program = self.start("--dummy", env=env)
        program.wait_line("Running webapp")
        self.assertEqual(post(3002, "/exit"), 200)
        self.assert_ends(program, 0)
        self.assertNotIn("Failed building the Runtime", self.desktop.log_text())

    def test_busy_port_leaves_a_tray_that_still_quits(self):
        blocker = socket.socket()
        blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        blocker.bind(("127.0.0.1", 3002))
        blocker.listen(1)
        self.addCleanup(blocker.close)
        program = self.start("--dummy")
        wait_until(lambda: " ERROR tunelink" in self.desktop.log_text(), 20, "the ERROR in debug.log")
        self.desktop.tray_icon()
        self.assertEqual(self.desktop.urls(), [])
        self.desktop.choose(0)  # "Open" with no web server: nothing happens
        self.desktop.choose(1)
        self.assert_ends(program, 0)


class SecondStartTest(DesktopTest):
    def test_second_start_opens_the_page_and_close_ends_the_first(self):
        first = self.start("--dummy")
        first.wait_line("Running webapp")
        self.desktop.wait_urls(1)

        second = self.start("--dummy")
        self.assert_ends(second, 0)
        self.assertEqual(second.messages(), STARTUP_LINES + ["Server is already running"])
        self.assertEqual(self.desktop.wait_urls(2), ["http://127.0.0.1:3002"] * 2)

        closer = self.start("--dummy", "--close")
        self.assert_ends(closer, 0)
        self.assertEqual(closer.messages(), STARTUP_LINES)
        self.assert_ends(first, 0)

        # The mutex is free again: the next "--close" finds no copy.
        again = self.start("--dummy", "--close")
        self.assert_ends(again, 0)
        self.assertIn("WARN tunelink: No running instance, not closing", again.stdout_lines[-1])

    def test_close_without_a_running_copy(self):
        closer = self.start("--dummy", "--close")
        self.assert_ends(closer, 0)
        self.assertEqual(closer.messages(), STARTUP_LINES + ["No running instance, not closing"])
        self.assertEqual(self.desktop.urls(), [])

    def test_copies_with_other_options_run_side_by_side(self):
        dummy = self.start("--dummy")
        dummy.wait_line("Running webapp")
        both = self.start("--dummy", "--local-ui")
        wait_until(lambda: self.desktop.find_windows(r'^"Quill Beacon - dummy-local_ui"'), 20,
                   "the second icon")
        self.assertTrue(self.desktop.find_windows(r'^"Quill Beacon - dummy"$'))

        self.assert_ends(self.start("--dummy", "--local-ui", "--close"), 0)
        self.assert_ends(both, 0)
        self.assertIsNone(dummy.proc.poll())
        self.assertIn('"version"', radio_greeting(3002))
        self.assert_ends(self.start("--dummy", "--close"), 0)
        self.assert_ends(dummy, 0)

    def test_running_copy_that_does_not_answer(self):
        silent = SilentCopy(self.desktop, "QuillBeacon-dummy", 3002)
        started = time.monotonic()
        second = self.start("--dummy")
        self.assert_ends(second, 1, timeout=45)
        self.assertLessEqual(time.monotonic() - started, 40)
        self.assertTrue(second.stderr_text.startswith(
            "Error: error sending request for url (http://127.0.0.1:3002/open)\n\nCaused by:\n    "),
            second.stderr_text)
        self.assertIsNone(silent.proc.poll())

    def test_second_start_with_no_listener_fails(self):
        SilentCopy(self.desktop, "QuillBeacon-dummy", 0)  # holds the mutex, listens elsewhere
        second = self.start("--dummy", "--close")
        self.assert_ends(second, 1)
        self.assertIn("Error: error sending request for url (http://127.0.0.1:3002/exit)", second.stderr_text)


class RigTest(DesktopTest):
    def test_without_rig_server_the_error_page_opens_and_the_program_ends(self):
        program = self.start()
        self.assert_ends(program, 0)
        self.assertEqual(self.desktop.wait_urls(1), [f"https://{SERVER_HOST}/omnirig-error"])
        self.assertIn("ERROR", self.desktop.log_text())

    def test_with_rig_server_it_connects(self):
        env = self.desktop.env()
        subprocess.run([os.path.join(BUILD_DIR, "rigserver"), "--register"], env=env, check=True,
                       capture_output=True)
        program = self.start(env=env)
        program.wait_line("Running webapp")
        self.assertEqual(self.desktop.tray_icon()[1], "Quill Beacon")
        self.assertIn('"version"', radio_greeting(3000))
        self.assertEqual(self.desktop.wait_urls(1), ["http://127.0.0.1:3000"])
        self.assertEqual(post(3000, "/exit"), 200)
        self.assert_ends(program, 0)
        self.assertNotIn("ERROR tunelink: ", self.desktop.log_text())


class FailureTest(DesktopTest):
    def test_error_with_two_causes_is_numbered(self):
        env = self.desktop.env()
        env["TUNELINK_LOG"] = "tunelink=loud"
        program = self.start("--dummy", env=env)
        self.assert_ends(program, 1)
        self.assertEqual(program.stderr_text,
                         "Error: Could not read the log filter in TUNELINK_LOG\n\nCaused by:\n"
                         "    0: Invalid directive \"tunelink=loud\"\n    1: unknown level \"loud\"\n")

    def test_runtime_that_cannot_be_built_leaves_a_tray_that_quits(self):
        env = self.desktop.env()
        env["TUNELINK_WORKER_THREADS"] = "many"
        program = self.start("--dummy", env=env)
        line = program.wait_line("Failed building the Runtime")
        self.assertIn("ERROR tunelink: Failed building the Runtime", line)
        self.assertIn("TUNELINK_WORKER_THREADS", line)
        self.desktop.tray_icon()
        self.assertEqual(self.desktop.urls(), [])
        self.desktop.choose(1)
        self.assert_ends(program, 0)

    def test_tray_that_goes_away_is_logged_and_exit_still_works(self):
        program = self.start("--dummy")
        program.wait_line("Running webapp")
        self.desktop.tray_icon()
        self.desktop.stop_tray()
        program.wait_line("notification area went away")
        self.desktop.start_tray()
        program.wait_line("took the tray icon again")
        self.desktop.choose(1)
        self.assert_ends(program, 0)

    def test_lost_display_is_logged_not_a_crash(self):
        program = self.start("--dummy")
        program.wait_line("Running webapp")
        self.desktop.tray_icon()
        self.desktop.xvfb.send_signal(signal.SIGKILL)
        self.assert_ends(program, 1)
        program.wait_line("Lost the connection to the display")


class QuitDeliveryTest(DesktopTest):
    """Quit, by each of its ways, with pages open: the request that asked
    for it gets its answer, every page gets {"close":true} before its socket
    ends, and the program ends with 0. Fifty times in a row, since a quit
    that races its own replies loses them only now and then."""

    ROUNDS = 50
    # Seconds CTest gives each case (list_cases.py): fifty starts of the program.
    CTEST_TIMEOUT = 900
    CLOSE = '{"close":true}'

    def open_pages(self, count=2):
        pages = [RadioPage(3002) for _ in range(count)]
        for page in pages:
            self.addCleanup(page.close)
            page.wait_texts(2)  # the greeting and the first status
        return pages

    def quit_rounds(self, quit):
        for round_ in range(self.ROUNDS):
            program = self.start("--dummy")
            program.wait_line("Running webapp")
            pages = self.open_pages()
            quit(program)
            self.assert_ends(program, 0)
            for page in pages:
                texts = page.wait_end()
                self.assertEqual((texts[-1], page.ending), (self.CLOSE, "end of stream"),
                                 f"round {round_}: {texts}")
                page.close()
        self.assertNotIn("ERROR", self.desktop.log_text())

    @soak
    def test_close_from_a_second_start_reaches_every_page(self):
        def close(program):
            closer = self.start("--dummy", "--close")
            self.assert_ends(closer, 0)
        self.quit_rounds(close)

    @soak
    def test_exit_route_answers_and_reaches_every_page(self):
        self.quit_rounds(lambda program: self.assertEqual(post(3002, "/exit"), 200))

    @soak
    def test_tray_quit_reaches_every_page(self):
        self.quit_rounds(lambda program: self.desktop.choose(1))

    def test_a_connection_that_never_lets_go_does_not_hold_the_end(self):
        # A request that never finishes keeps its HTTP connection open, and
        # the web server's graceful shutdown waits for it without a limit;
        # the program gives that shutdown a bounded time and ends anyway.
        program = self.start("--dummy")
        program.wait_line("Running webapp")
        pages = self.open_pages(1)
        stuck = socket.create_connection(("127.0.0.1", 3002))
        self.addCleanup(stuck.close)
        stuck.sendall(b"POST /open HTTP/1.1\r\nHost: 127.0.0.1:3002\r\n")
        self.assertEqual(post(3002, "/exit"), 200)
        self.assert_ends(program, 0, timeout=60)
        self.assertEqual(pages[0].wait_end()[-1], self.CLOSE)
        # The stuck connection was never answered; it ends with the process.
        stuck.settimeout(10)
        try:
            answer = stuck.recv(100)
        except ConnectionResetError:
            answer = b""
        self.assertEqual(answer, b"")


class NoSessionBusTest(DesktopTest):
    def test_nothing_the_program_starts_outlives_it(self):
        # No bus address, no $XDG_RUNTIME_DIR/bus and the accessibility
        # bridge on: what GLib, libdbus and GTK would autolaunch stays unstarted.
        env = self.desktop.env()
        env.pop("NO_AT_BRIDGE")
        # The browser gets the environment the program was started with.
        recorder = os.path.join(self.desktop.root, "record-url")
        with open(recorder, "w") as f:
            f.write(f'#!/bin/sh\nprintf "%s %s\\n" "$1" "${{DBUS_SESSION_BUS_ADDRESS-unset}}" >> '
                    f'"{self.desktop.url_file}"\n')
        program = self.start("--dummy", env=env)
        program.wait_line("Running webapp")
        self.assertEqual(self.desktop.wait_urls(1), ["http://127.0.0.1:3002 unset"])
        self.desktop.choose(1)  # "Quit"
        self.assert_ends(program, 0)
        self.assertEqual(self.desktop.started_by_programs(), [])
        self.assertNotIn("session bus", self.desktop.log_text())


class XEmbedIconSizeTest(DesktopTest):
    with_tray = False
    ICON = os.path.join(BUILD_DIR, "resources/icon-1.png")

    def differing_pixels(self, window):
        """Pixels of the icon's window unlike the whole image scaled to the
        slot, centred on the tray's background (seen in its transparent corner)."""
        shot = os.path.join(self.desktop.root, "icon.png")
        expected = os.path.join(self.desktop.root, "expected.png")
        subprocess.run(["import", "-window", window[0], shot], env=self.desktop.x_env(), check=True)
        width, height = map(int, subprocess.run(["identify", "-format", "%w %h", shot], capture_output=True,
                                                text=True, check=True).stdout.split())
        size = min(width, height)
        background = subprocess.run(["convert", shot, "-format", "%[pixel:p{0,0}]", "info:"], capture_output=True,
                                    text=True, check=True).stdout
        subprocess.run(["convert", self.ICON, "-resize", f"{size}x{size}!", "-background", background, "-flatten",
                        "-gravity", "center", "-extent", f"{width}x{height}", expected], check=True)
        result = subprocess.run(["compare", "-metric", "AE", "-fuzz", "20%", shot, expected, "null:"],
                                capture_output=True, text=True)
        return int(float(result.stderr.split()[0])), width * height

    def test_icon_is_scaled_to_the_tray(self):
        for height in (24, 32):
            with self.subTest(height=height):
                self.desktop.start_tray(height)
                program = self.start("--dummy")
                program.wait_line("Running webapp")
                window = self.desktop.tray_icon()
                self.assertLessEqual(max(window[2], window[3]), height)
                # The whole image, not one cut off at the slot's edge; a few
                # pixels differ where GTK and ImageMagick scale differently.
                wait_until(lambda: self.differing_pixels(window)[0] * 20 < window[2] * window[3], 10,
                           f"the whole image in the {height}-pixel tray: {self.differing_pixels(window)}")
                self.desktop.choose(1)
                self.assert_ends(program, 0)
                self.desktop.stop_tray()


class NoTrayTest(DesktopTest):
    with_tray = False

    def test_no_notification_area_ends_the_start(self):
        program = self.start("--dummy")
        self.assert_ends(program, 1)
        self.assertIn("Error: Could not create the tray icon", program.stderr_text)
        self.assertIn("ERROR tunelink: Could not create the tray icon", self.desktop.log_text())


if __name__ == "__main__":
    unittest.main()
