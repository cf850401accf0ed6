"""The real program with real rig servers: rigserver in front of Hamlib's own
dummy rig (rigctld -m 1), and rig servers that end and come back."""

import base64
import faulthandler
import json
import os
import signal
import socket
import subprocess
import time
import unittest

from harness import BUILD_DIR, Desktop, post, wait_until

RIGSERVER = os.path.join(BUILD_DIR, "rigserver")
PORT = 3000

# A test that hangs shows where, before CTest's time limit ends it unseen.
faulthandler.dump_traceback_later(170, exit=True)


def listening_port(pid, timeout=20):
    """The TCP port the process `pid` listens on, read from /proc: rigctld
    is given port 0 and the system chooses."""

    def find():
        inodes = set()
        try:
            for fd in os.listdir(f"/proc/{pid}/fd"):
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
                if target.startswith("socket:["):
                    inodes.add(target[8:-1])
        except OSError:
            return None
        for table in ("tcp", "tcp6"):
            with open(f"/proc/{pid}/net/{table}") as f:
                for line in f.readlines()[1:]:
                    fields = line.split()
                    if fields[3] == "0A" and fields[9] in inodes:
                        return int(fields[1].rsplit(":", 1)[1], 16)
        return None

    return wait_until(find, timeout, f"process {pid} to listen")


class PageClosed(Exception):
    pass


class RadioPage:
    """A page's "/radio" WebSocket: reads every frame the program sends and
    sends text frames as a browser does (masked)."""

    def __init__(self, port=PORT, timeout=10):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(f"GET /radio HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                          f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n"
                          .encode())
        self.data = b""
        while b"\r\n\r\n" not in self.data:
            self._receive()
        head, self.data = self.data.split(b"\r\n\r\n", 1)
        if not head.startswith(b"HTTP/1.1 101"):
            raise AssertionError(f"no upgrade: {head!r}")
        self.greeting = json.loads(self.text())

    def _receive(self):
        try:
            chunk = self.sock.recv(4096)
        except socket.timeout:
            raise TimeoutError("no frame in time")
        except ConnectionResetError as error:
            raise PageClosed(str(error))
        if not chunk:
            raise PageClosed("the program closed the connection")
        self.data += chunk

    def _need(self, n):
        while len(self.data) < n:
            self._receive()

    def text(self):
        """The next text frame; PageClosed when the program ends the connection."""
        while True:
            self._need(2)
            opcode, length, offset = self.data[0] & 0x0F, self.data[1] & 0x7F, 2
            if length == 126:
                self._need(4)
                length, offset = int.from_bytes(self.data[2:4], "big"), 4
            elif length == 127:
                self._need(10)
                length, offset = int.from_bytes(self.data[2:10], "big"), 10
            self._need(offset + length)
            payload, self.data = self.data[offset:offset + length], self.data[offset + length:]
            if opcode == 8:
                raise PageClosed(f"close frame {payload!r}")
            if opcode == 1:
                return payload.decode()

    def wait_status(self, predicate, timeout, what):
        """Reads statuses until one satisfies `predicate`; returns it."""
        deadline = time.monotonic() + timeout
        seen = []
        while time.monotonic() < deadline:
            self.sock.settimeout(max(0.1, deadline - time.monotonic()))
            try:
                message = json.loads(self.text())
            except TimeoutError:
                continue
            except PageClosed:
                raise AssertionError(f"the page ended while waiting for {what}; it saw {seen}")
            seen.append(message)
            if "freq" in message and predicate(message):
                return message
        raise AssertionError(f"timed out waiting for {what}; the page saw {seen}")

    def send_text(self, text):
        payload = text.encode()
        assert len(payload) < 126
        mask = os.urandom(4)
        self.sock.sendall(bytes([0x81, 0x80 | len(payload)]) + mask +
                          bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

    def close(self):
        self.sock.close()


class RigServerTest(unittest.TestCase):
    def setUp(self):
        self.desktop = Desktop()
        self.addCleanup(self.desktop.close)
        self.env = self.desktop.env()

    def spawn(self, *args, **kwargs):
        proc = subprocess.Popen(list(args), env=self.env, **kwargs)
        self.desktop.processes.append(proc)
        return proc

    def start_rigctld(self, port=0):
        proc = self.spawn("rigctld", "-m", "1", "-T", "127.0.0.1", "-t", str(port),
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return proc, listening_port(proc.pid)

    def start_rigserver(self, *args):
        proc = self.spawn(RIGSERVER, *args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        line = proc.stdout.readline().decode()
        self.assertTrue(line.startswith("ready "), line)
        return proc

    def rigctl(self, port, *commands):
        return subprocess.run(["rigctl", "-m", "2", "-r", f"127.0.0.1:{port}", *commands], env=self.env,
                              capture_output=True, text=True, timeout=30, check=True).stdout.split()

    def start_program(self):
        program = self.desktop.start()
        program.wait_line("Running webapp")
        self.addCleanup(self.end_program, program)
        return program

    def end_program(self, program):
        if program.proc.poll() is None:
            self.assertEqual(post(PORT, "/exit"), 200)
            self.assertEqual(program.wait(30), 0, program.stderr_text)

    def page(self):
        page = RadioPage()
        self.addCleanup(page.close)
        return page

    def assert_no_errors(self, program):
        self.assertEqual([line for line in program.stdout_lines if "ERROR" in line], [])


class HamlibTest(RigServerTest):
    def test_page_follows_rigctld_and_its_commands_reach_the_radio(self):
        _, port = self.start_rigctld()
        self.rigctl(port, "F", "10136000", "M", "USB", "0")
        self.start_rigserver("--rigctld", f"127.0.0.1:{port}")
        program = self.start_program()
        page = self.page()
        status = page.wait_status(lambda s: s["freq"] == 10136000, 20, "rigctld's frequency")
        self.assertEqual(status, {"freq": 10136000, "status": "connected", "mode": "SSB", "current_rig": 1})

        self.rigctl(port, "M", "PKTUSB", "0")
        page.wait_status(lambda s: s["mode"] == "DIGI", 20, "rigctld's new mode")

        page.send_text('{"type":"SetModeAndFreq","mode":"CW","freq":7030}')
        page.wait_status(lambda s: s["freq"] == 7030000 and s["mode"] == "CW", 20, "the command's result")
        freq, mode = self.rigctl(port, "f", "m")[:2]
        self.assertEqual((freq, mode), ("7030000", "CW"))
        self.assert_no_errors(program)

    def test_rigctld_that_goes_away_shows_disconnected_until_it_is_back(self):
        rigctld, port = self.start_rigctld()
        self.start_rigserver("--rigctld", f"127.0.0.1:{port}")
        self.start_program()
        page = self.page()
        page.wait_status(lambda s: s["status"] == "connected", 20, "connected")

        rigctld.send_signal(signal.SIGKILL)
        rigctld.wait(10)
        page.wait_status(lambda s: s["status"] == "disconnected", 20, "disconnected")

        self.start_rigctld(port)
        page.wait_status(lambda s: s["status"] == "connected", 20, "connected again")


class RigServerLossTest(RigServerTest):
    def test_rig_server_killed_and_started_again_is_connected_for_new_pages(self):
        rigserver = self.start_rigserver("--freq", "7074000")
        self.start_program()
        page = self.page()
        page.wait_status(lambda s: s["status"] == "connected", 20, "connected")

        rigserver.send_signal(signal.SIGKILL)
        rigserver.wait(10)
        with self.assertRaises(PageClosed):
            while True:
                page.text()  # the page's next poll fails and ends it
        self.start_rigserver("--freq", "3573000")

        def connected_page():
            try:
                page = RadioPage()
            except (OSError, PageClosed, TimeoutError):
                return None
            try:
                page.sock.settimeout(10)
                message = json.loads(page.text())
                return message if message.get("status") == "connected" else None
            except (PageClosed, TimeoutError):
                return None  # polled before the retry interval had passed
            finally:
                page.close()

        started = time.monotonic()
        status = wait_until(connected_page, 30, "a new page that sees the radio")
        self.assertEqual(status, {"freq": 3573000, "status": "connected", "mode": "SSB", "current_rig": 1})
        # The retry interval is three seconds; the slack is for a loaded machine.
        self.assertLess(time.monotonic() - started, 30)

    def test_on_demand_server_survives_the_not_responding_reconnects(self):
        subprocess.run([RIGSERVER, "--register", "--status", "Rig is not responding"], env=self.env, check=True,
                       capture_output=True)
        program = self.start_program()
        page = self.page()
        page.wait_status(lambda s: s["status"] == "disconnected", 20, "the radio's status")
        # Every fifth poll reconnects, and the server the last one let go of
        # ends meanwhile. The page, polled all along, answers each command
        # with a status: no poll failed.
        for command in range(8):
            time.sleep(1)
            rig = 1 + command % 2
            page.send_text(f'{{"type":"SetRig","rig":{rig}}}')
            status = page.wait_status(lambda s: s["current_rig"] == rig, 20, "the status after a command")
            self.assertEqual(status["status"], "disconnected")
        self.assert_no_errors(program)


if __name__ == "__main__":
    unittest.main()
