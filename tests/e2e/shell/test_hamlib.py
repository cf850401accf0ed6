"""The real program with real rig servers: rigserver in front of Hamlib's own
dummy rig (rigctld -m 1), and rig servers that end and come back."""

import faulthandler
import json
import os
import signal
import socket
import subprocess
import time
import unittest

from harness import BUILD_DIR, Desktop, RadioPage, post, wait_until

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


def listeners(port):
    """The sockets listening on TCP `port` in this network namespace."""
    found = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                    found.append(fields[9])
    return found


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
        page = RadioPage(PORT)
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
        page.wait_end()  # the page's next poll fails and ends it
        self.start_rigserver("--freq", "3573000")

        started = time.monotonic()
        status = wait_until(self.connected_page, 30, "a new page that sees the radio")
        self.assertEqual(status, {"freq": 3573000, "status": "connected", "mode": "SSB", "current_rig": 1})
        # The retry interval is three seconds; the slack is for a loaded machine.
        self.assertLess(time.monotonic() - started, 30)

    def on_demand_server(self, but=None):
        """The pid of the rig server tunelink started, once there is one (other than `but`)."""
        return wait_until(lambda: next((pid for pid, command in self.desktop.started_by_programs()
                                        if "rigserver" in command and pid != but), None), 20, "the rig server")

    def assert_holds_nothing_of(self, server, program):
        shared = self.desktop.descriptors(server) & self.desktop.descriptors(program.pid)
        self.assertEqual(shared, set(), os.listdir(f"/proc/{server}/fd"))

    def test_on_demand_server_holds_nothing_of_the_program_and_the_port_is_free_at_its_end(self):
        subprocess.run([RIGSERVER, "--register"], env=self.env, check=True, capture_output=True)
        program = self.desktop.start()
        program.wait_line("Running webapp")
        page = self.page()
        page.wait_status(lambda s: s["status"] == "connected", 20, "connected")
        first = self.on_demand_server()
        self.assert_holds_nothing_of(first, program)

        # Killed, it is started again when a page's poll connects again; that
        # one is started by a worker while the web server listens.
        os.kill(first, signal.SIGKILL)
        page.wait_end()
        wait_until(self.connected_page, 30, "a page that sees the radio again")
        second = self.on_demand_server(but=first)
        self.assert_holds_nothing_of(second, program)

        # A client of its own keeps the server busy past the program's end:
        # the port is free the moment the program has ended all the same.
        holder = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(holder.close)
        holder.connect(os.path.join(self.desktop.runtime, "tunelink/rigserver.sock"))
        self.assertEqual(post(PORT, "/exit"), 200)
        self.assertEqual(program.wait(30), 0, program.stderr_text)
        self.assertTrue(os.path.exists(f"/proc/{second}"))
        self.assertEqual(listeners(PORT), [])
        probe = socket.socket()
        self.addCleanup(probe.close)
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        probe.bind(("127.0.0.1", PORT))
        probe.listen(1)

    def connected_page(self):
        try:
            page = RadioPage(PORT, timeout=10)
        except (OSError, AssertionError):
            return None
        try:
            message = json.loads(page.wait_texts(2, timeout=10)[1])  # after the greeting
            return message if message.get("status") == "connected" else None
        except AssertionError:
            return None
        finally:
            page.close()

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
