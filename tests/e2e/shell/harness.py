"""A desktop for one end-to-end test: its own Xvfb display with the trayer
system tray, a temporary home with XDG folders, and a default browser that
records every URL it is asked to open. Runs build/tunelink in it."""

import base64
import fcntl
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import uuid

BUILD_DIR = os.environ.get("TUNELINK_BUILD_DIR", os.path.join(os.path.dirname(__file__), "../../../build"))
SOURCE_DIR = os.environ.get("TUNELINK_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "../../.."))
BINARY = os.path.join(BUILD_DIR, "tunelink")
ARTIFACTS = os.path.join(BUILD_DIR, "test-artifacts")
LSAN_SUPPRESSIONS = os.path.join(SOURCE_DIR, "tests/e2e/shell/lsan.supp")

# Every process a test starts, and everything those start in turn (a rig
# server started on demand detaches into a session of its own), carries this
# variable: "<build folder>:<one desktop's id>". It is how the cleanup finds
# what would otherwise survive the test.
TAG_VARIABLE = "TUNELINK_E2E_TAG"


def soak(test):
    """Marks a soak-length test: list_cases.py gives it the CTest label
    "soak", which the everyday run and the sanitizer pass leave out."""
    return test


def tagged_processes(prefix):
    """The live processes tagged `prefix` or below it (all of a build's when
    it ends with ":"), as (pid, command line)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                environ = f.read().split(b"\0")
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                command = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
        except OSError:
            continue  # gone, or not ours to read
        if any(_tag_matches(item, prefix) for item in environ):
            found.append((int(entry), command))
    return found


def _tag_matches(item, prefix):
    """Whether an environment entry is the tag `prefix`, or one below it."""
    marker = f"{TAG_VARIABLE}={prefix}".encode()
    if not item.startswith(marker):
        return False
    return prefix.endswith(":") or len(item) == len(marker) or item[len(marker):len(marker) + 1] == b":"


def end_processes(processes, timeout=10):
    """Kills every pid of `processes` and waits until none of them is left."""
    for pid, _ in processes:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    deadline = time.monotonic() + timeout
    left = processes
    while left and time.monotonic() < deadline:
        time.sleep(0.05)
        left = [(pid, command) for pid, command in left if _alive(pid)]
    return left


def _alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def wait_until(predicate, timeout, what):
    """Polls `predicate` until it returns something true; fails after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.05)


class Desktop:
    """Everything it starts runs in a process group of its own and carries
    its tag; close() ends all of it, whatever failed, and fails only when
    something could not be ended."""

    def __init__(self, with_tray=True):
        self.root = tempfile.mkdtemp(prefix="tl-e2e-")
        self.tag = f"{os.environ.get(TAG_VARIABLE) or os.path.realpath(BUILD_DIR)}:{uuid.uuid4().hex}"
        self.processes = []
        self.home = self._folder("home")
        self.data = self._folder("data")
        self.config = self._folder("config")
        self.cache = self._folder("cache")
        self.runtime = self._folder("runtime")
        os.chmod(self.runtime, 0o700)
        self.url_file = os.path.join(self.root, "urls.txt")
        self.tray = None
        try:
            self._install_browser()
            self.display = self._start_xvfb()
            if with_tray:
                self.start_tray()
        except BaseException:
            self.close()
            raise

    def _folder(self, name):
        path = os.path.join(self.root, name)
        os.makedirs(path)
        return path

    def _install_browser(self):
        recorder = os.path.join(self.root, "record-url")
        with open(recorder, "w") as f:
            f.write(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{self.url_file}"\n')
        os.chmod(recorder, 0o755)
        apps = os.path.join(self.data, "applications")
        os.makedirs(apps)
        with open(os.path.join(apps, "recorder.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Recorder\n"
                    f"Exec={recorder} %u\n"
                    "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n")
        with open(os.path.join(self.config, "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\n"
                    "x-scheme-handler/http=recorder.desktop\nx-scheme-handler/https=recorder.desktop\n")

    def _reserve_display(self):
        """A display number no other desktop of these tests uses meanwhile.
        Xvfb's own choice (-displayfd alone) is unique only among servers
        that share a network namespace; tests in namespaces of their own
        would all pick :0 and share its socket file in /tmp/.X11-unix."""
        folder = os.path.join(tempfile.gettempdir(), "tunelink-e2e-displays")
        os.makedirs(folder, exist_ok=True)
        for number in random.sample(range(100, 1000), 900):
            if os.path.exists(f"/tmp/.X{number}-lock") or os.path.exists(f"/tmp/.X11-unix/X{number}"):
                continue
            lock = open(os.path.join(folder, str(number)), "w")
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError:
                lock.close()
                continue
            self.display_lock = lock  # held until this process ends
            return number
        raise AssertionError("no free display number")

    def _start_xvfb(self):
        number = self._reserve_display()
        read_end, write_end = os.pipe()
        xvfb = self.popen(["Xvfb", f":{number}", "-displayfd", str(write_end), "-screen", "0", "1024x768x24",
                           "-nolisten", "tcp"], env=self.tagged(os.environ), pass_fds=(write_end,),
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        self.xvfb = xvfb
        number = b""
        with os.fdopen(read_end, "rb") as pipe:
            while not number.endswith(b"\n"):
                chunk = pipe.read(1)
                if not chunk:
                    raise AssertionError("Xvfb did not start")
                number += chunk
        display = ":" + number.decode().strip()
        env = dict(os.environ, DISPLAY=display)
        wait_until(lambda: subprocess.run(["xdpyinfo"], env=env, capture_output=True).returncode == 0, 30,
                   "the display to take clients")
        return display

    def start_tray(self, height=32):
        errors = os.path.join(self.root, "trayer.err")
        # In parallel runs trayer now and then ends at once with "cannot open
        # display" on a display that takes other clients; it is started
        # again, at most three times.
        for _ in range(3):
            with open(errors, "ab") as err:
                self.tray = self.popen(["trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel",
                                        "--width", "200", "--heighttype", "pixel", "--height", str(height)],
                                       env=self.x_env(), stdout=subprocess.DEVNULL, stderr=err)
            panel = wait_until(lambda: self.find_windows(r'"panel"') or self.tray.poll() is not None, 30,
                               "the tray panel")
            if panel is not True:
                return
        with open(errors, errors="replace") as f:
            raise AssertionError(f"trayer ended three times without a panel: {f.read()!r}")

    def stop_tray(self):
        self.tray.terminate()
        self.tray.wait(10)

    def tagged(self, env):
        env = dict(env)
        env[TAG_VARIABLE] = self.tag
        return env

    def popen(self, command, **kwargs):
        """Starts `command` in a new process group, with this desktop's tag,
        and ends it in close()."""
        kwargs["env"] = self.tagged(kwargs.get("env") or self.env())
        proc = subprocess.Popen(command, start_new_session=True, **kwargs)
        self.processes.append(proc)
        return proc

    def x_env(self):
        env = self.tagged(os.environ)
        env["DISPLAY"] = self.display
        return env

    def env(self):
        env = self.x_env()
        env.update({
            "HOME": self.home,
            "XDG_DATA_HOME": self.data,
            "XDG_CONFIG_HOME": self.config,
            "XDG_CACHE_HOME": self.cache,
            "XDG_RUNTIME_DIR": self.runtime,
            "NO_COLOR": "1",
            # Without it GTK's accessibility bridge looks for its bus at start-up,
            # which with no session bus holds up the GUI thread for seconds.
            "NO_AT_BRIDGE": "1",
            "LSAN_OPTIONS": f"suppressions={LSAN_SUPPRESSIONS}:print_suppressions=0",
        })
        # No session bus from outside: a StatusNotifierWatcher on it would
        # take the icon from the tray these tests drive.
        for name in ("TUNELINK_LOG", "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
                     "DBUS_SESSION_BUS_ADDRESS"):
            env.pop(name, None)
        return env

    def start(self, *args, env=None):
        return Program(self, args, env)

    def log_text(self):
        path = os.path.join(self.data, "vexa/quillbeacon/cache/debug.log")
        try:
            with open(path) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def urls(self):
        try:
            with open(self.url_file) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def wait_urls(self, count, timeout=20):
        return wait_until(lambda: self.urls() if len(self.urls()) >= count else None, timeout,
                          f"{count} browser launches")

    # The X window tree, one (id, name, width, height, x, y) per window.
    def windows(self):
        out = subprocess.run(["xwininfo", "-root", "-tree"], env=self.x_env(), capture_output=True,
                             text=True).stdout
        found = []
        for line in out.splitlines():
            m = re.match(r'\s*(0x[0-9a-f]+) (".*?"|\(has no name\)).*?\s(\d+)x(\d+)\+(-?\d+)\+(-?\d+)\s+'
                         r'\+(-?\d+)\+(-?\d+)', line)
            if m:
                found.append((m.group(1), m.group(2).strip('"'), int(m.group(3)), int(m.group(4)),
                              int(m.group(7)), int(m.group(8))))
        return found

    def find_windows(self, pattern):
        return [w for w in self.windows() if re.search(pattern, f'"{w[1]}"')]

    def viewable(self, window_id):
        out = subprocess.run(["xwininfo", "-id", window_id], env=self.x_env(), capture_output=True,
                             text=True).stdout
        return "IsViewable" in out

    def tray_icon(self, timeout=20):
        """The icon's window in the tray, named after its title."""
        return wait_until(lambda: next(iter(self.find_windows(r'^"Quill Beacon')), None), timeout,
                          "the tray icon")

    def window_type(self, window_id):
        out = subprocess.run(["xprop", "-id", window_id, "_NET_WM_WINDOW_TYPE"], env=self.x_env(),
                             capture_output=True, text=True).stdout
        return out.rsplit("_NET_WM_WINDOW_TYPE_", 1)[-1].strip() if "_NET_WM_WINDOW_TYPE_" in out else ""

    def popups(self, kind):
        """The program's shown pop-up windows of one kind: "POPUP_MENU" or "TOOLTIP"."""
        return [w for w in self.find_windows(r'^"tunelink"$')
                if w[2] > 20 and w[3] > 20 and self.viewable(w[0]) and self.window_type(w[0]) == kind]

    def open_menus(self):
        return self.popups("POPUP_MENU")

    def click(self, window, button, x=None, y=None):
        x = window[2] // 2 if x is None else x
        y = window[3] // 2 if y is None else y
        subprocess.run(["xdotool", "mousemove", "--window", window[0], str(x), str(y)],
                       env=self.x_env(), check=True)
        subprocess.run(["xdotool", "click", str(button)], env=self.x_env(), check=True)

    def open_menu(self, button):
        self.click(self.tray_icon(), button)
        return wait_until(lambda: next(iter(self.open_menus()), None), 20, "the tray menu")

    def choose(self, item):
        """Opens the menu with the right button and clicks "Open" (0) or "Quit" (1)."""
        menu = self.open_menu(3)
        self.click(menu, 1, menu[2] // 2, menu[3] * (1 + 2 * item) // 4)

    def started_by_programs(self):
        """Live processes of this desktop that it did not start itself: what
        the programs under test started and left behind."""
        own = {proc.pid for proc in self.processes}
        return [(pid, command) for pid, command in tagged_processes(self.tag) if pid not in own]

    def descriptors(self, pid):
        """The open files of process `pid` as (device, inode) pairs; /dev/null
        and the anonymous inodes (eventfd, epoll...: one inode for them all)
        are left out."""
        found = set()
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
                if target == "/dev/null" or target.startswith("anon_inode:"):
                    continue
                info = os.stat(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue  # closed meanwhile
            found.add((info.st_dev, info.st_ino))
        return found

    def screenshot(self, name):
        os.makedirs(ARTIFACTS, exist_ok=True)
        path = os.path.join(ARTIFACTS, name)
        subprocess.run(["import", "-window", "root", path], env=self.x_env(), check=True)
        return path

    def close(self):
        # Each started process and its group: the program's children (the
        # browser stand-in) share it.
        for proc in reversed(self.processes):
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except OSError:
                try:
                    proc.kill()  # started outside popen(): not a group of its own
                except OSError:
                    pass
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                pass
        # What left the groups: a rig server started on demand, anything
        # that detached.
        survivors = tagged_processes(self.tag)
        left = end_processes(survivors)
        shutil.rmtree(self.root, ignore_errors=True)
        if getattr(self, "display_lock", None):
            # A killed Xvfb leaves its socket and lock file behind, and
            # _reserve_display skips a number whose files exist: without
            # this, the numbers run out after some hundred tests.
            number = self.display_lock.name.rsplit("/", 1)[-1]
            for path in (f"/tmp/.X11-unix/X{number}", f"/tmp/.X{number}-lock"):
                try:
                    os.unlink(path)
                except FileNotFoundError:
                    pass
            self.display_lock.close()
        if left:
            raise AssertionError(f"processes that could not be ended: {left}")


class Program:
    def __init__(self, desktop, args, env):
        self.proc = desktop.popen([BINARY, *args], env=env or desktop.env(), stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE)
        self.pid = self.proc.pid
        self._lock = threading.Condition()
        self.stdout_lines = []
        self.stderr_text = ""
        self._readers = [threading.Thread(target=self._read_stdout, daemon=True),
                         threading.Thread(target=self._read_stderr, daemon=True)]
        for reader in self._readers:
            reader.start()

    def _read_stdout(self):
        for raw in self.proc.stdout:
            with self._lock:
                self.stdout_lines.append(raw.decode(errors="replace").rstrip("\n"))
                self._lock.notify_all()

    def _read_stderr(self):
        for raw in self.proc.stderr:
            with self._lock:
                self.stderr_text += raw.decode(errors="replace")
                self._lock.notify_all()

    def wait_line(self, part, timeout=20):
        """The first standard-output line that contains `part`."""
        with self._lock:
            ok = self._lock.wait_for(lambda: any(part in line for line in self.stdout_lines), timeout)
            if not ok:
                raise AssertionError(f"no line with {part!r} in {self.stdout_lines}")
            return next(line for line in self.stdout_lines if part in line)

    def wait(self, timeout=30):
        code = self.proc.wait(timeout)
        for reader in self._readers:
            reader.join(10)
        return code

    def messages(self):
        """The messages of the standard-output lines (after the target)."""
        with self._lock:
            return [line.split(": ", 1)[1] if ": " in line else line for line in self.stdout_lines]


def post(port, path, timeout=10):
    """POSTs an empty body; returns the status code."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Length: 0\r\n"
                  "Connection: close\r\n\r\n".encode())
        reply = b""
        while b"\r\n" not in reply:
            chunk = s.recv(4096)
            if not chunk:
                break
            reply += chunk
    if not reply.startswith(b"HTTP/"):
        raise AssertionError(f"no reply to POST {path}: {reply!r}")
    return int(reply.split(b" ", 2)[1])


def radio_greeting(port, timeout=10):
    """Opens the "/radio" WebSocket and returns the first text frame."""
    key = base64.b64encode(os.urandom(16)).decode()
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(f"GET /radio HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                  f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n"
                  .encode())
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(4096)
            if not chunk:
                raise AssertionError(f"connection closed during the handshake: {data!r}")
            data += chunk
        head, data = data.split(b"\r\n\r\n", 1)
        if not head.startswith(b"HTTP/1.1 101"):
            raise AssertionError(f"no upgrade: {head!r}")

        def need(n):
            nonlocal data
            while len(data) < n:
                chunk = s.recv(4096)
                if not chunk:
                    raise AssertionError("connection closed inside a frame")
                data += chunk

        need(2)
        opcode, length = data[0] & 0x0F, data[1] & 0x7F
        offset = 2
        if length == 126:
            need(4)
            length, offset = int.from_bytes(data[2:4], "big"), 4
        elif length == 127:
            need(10)
            length, offset = int.from_bytes(data[2:10], "big"), 10
        need(offset + length)
        if opcode != 1:
            raise AssertionError(f"first frame is not text: opcode {opcode}")
        text = data[offset:offset + length].decode()
        # A polite end: a masked close frame with status 1000, then wait for
        # the server's close.
        mask = os.urandom(4)
        payload = (1000).to_bytes(2, "big")
        s.sendall(bytes([0x88, 0x80 | len(payload)]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))
        try:
            while s.recv(4096):
                pass
        except OSError:
            pass
        return text


class RadioPage:
    """A page on "/radio" that reads every text frame until its socket
    ends, as a browser tab would; `ending` tells how it ended ("end of
    stream", "reset", or a frame that is no text)."""

    def __init__(self, port, timeout=20):
        key = base64.b64encode(os.urandom(16)).decode()
        self.socket = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.socket.sendall(f"GET /radio HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                            f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                            "Sec-WebSocket-Version: 13\r\n\r\n".encode())
        self._lock = threading.Condition()
        self.texts = []
        self.ending = None
        self._looked_at = 0  # texts wait_status has gone through
        self._data = b""
        while b"\r\n\r\n" not in self._data:
            chunk = self.socket.recv(4096)
            if not chunk:
                raise AssertionError(f"connection closed during the handshake: {self._data!r}")
            self._data += chunk
        head, self._data = self._data.split(b"\r\n\r\n", 1)
        if not head.startswith(b"HTTP/1.1 101"):
            raise AssertionError(f"no upgrade: {head!r}")
        self.socket.settimeout(None)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _need(self, n):
        while len(self._data) < n:
            chunk = self.socket.recv(65536)
            if not chunk:
                raise EOFError
            self._data += chunk

    def _read(self):
        ending = "end of stream"
        try:
            while True:
                self._need(2)
                opcode, length, offset = self._data[0] & 0x0F, self._data[1] & 0x7F, 2
                if length == 126:
                    self._need(4)
                    length, offset = int.from_bytes(self._data[2:4], "big"), 4
                elif length == 127:
                    self._need(10)
                    length, offset = int.from_bytes(self._data[2:10], "big"), 10
                self._need(offset + length)
                payload, self._data = self._data[offset:offset + length], self._data[offset + length:]
                if opcode != 1:
                    ending = f"frame with opcode {opcode}"
                    break
                with self._lock:
                    self.texts.append(payload.decode())
                    self._lock.notify_all()
        except EOFError:
            pass
        except OSError as error:
            ending = "reset" if isinstance(error, ConnectionResetError) else f"error {error!r}"
        with self._lock:
            self.ending = ending
            self._lock.notify_all()

    def wait_texts(self, count, timeout=20):
        """The first `count` texts, once they have come."""
        with self._lock:
            if not self._lock.wait_for(lambda: len(self.texts) >= count or self.ending, timeout):
                raise AssertionError(f"no {count} texts within {timeout} s: {self.texts}")
            if len(self.texts) < count:
                raise AssertionError(f"the page ended ({self.ending}) after {self.texts}")
            return self.texts[:count]

    def wait_end(self, timeout=20):
        """Every text the page got, once its socket has ended."""
        with self._lock:
            if not self._lock.wait_for(lambda: self.ending, timeout):
                raise AssertionError(f"the socket did not end within {timeout} s: {self.texts}")
            return list(self.texts)

    def wait_status(self, predicate, timeout, what):
        """The next status, after those already looked at, that satisfies
        `predicate`."""
        deadline = time.monotonic() + timeout
        with self._lock:
            while True:
                while self._looked_at < len(self.texts):
                    message = json.loads(self.texts[self._looked_at])
                    self._looked_at += 1
                    if "freq" in message and predicate(message):
                        return message
                if self.ending:
                    raise AssertionError(f"the page ended ({self.ending}) while waiting for {what}: {self.texts}")
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise AssertionError(f"timed out waiting for {what}; the page saw {self.texts}")
                self._lock.wait(remaining)

    def send_text(self, text):
        """Sends a text frame, masked as a browser's are."""
        payload = text.encode()
        assert len(payload) < 126
        mask = os.urandom(4)
        self.socket.sendall(bytes([0x81, 0x80 | len(payload)]) + mask +
                            bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

    def close(self):
        try:
            self.socket.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.socket.close()
        self._reader.join(10)


class SilentCopy:
    """Stands in for a running copy that holds the mutex and accepts
    connections on the port but never answers."""

    def __init__(self, desktop, mutex_name, port):
        self.lock_path = os.path.join(desktop.runtime, mutex_name + ".lock")
        self.proc = desktop.popen(
            ["python3", "-c",
             "import fcntl, os, socket, sys, time\n"
             "f = open(sys.argv[1], 'w'); fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)\n"
             "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
             "s.bind(('127.0.0.1', int(sys.argv[2]))); s.listen(8)\n"
             "print('ready', flush=True)\n"
             "held = []\n"
             "while True:\n    c, _ = s.accept(); held.append(c)\n",
             self.lock_path, str(port)], stdout=subprocess.PIPE)
        if self.proc.stdout.readline().strip() != b"ready":
            raise AssertionError("the silent copy did not start")
