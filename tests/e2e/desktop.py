"""A private X display with a window manager, for driving the real window in tests.

Xvfb alone does not enforce minimum window sizes; openbox does. Everything started here is
stopped when the `Desktop` context ends.
"""
import os
import shutil
import socket
import subprocess
import tempfile
import time


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def stop_process(process, timeout=10):
    """Ends `process` (SIGTERM, then SIGKILL after `timeout` seconds) and waits for it."""
    if process.poll() is not None:
        return
    process.terminate()
    try:
        process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def wait_for(check, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        result = check()
        if result:
            return result
        time.sleep(0.1)
    raise TimeoutError(f"timed out waiting for {what}")


class Desktop:
    def __init__(self, width=1600, height=1200):
        self.size = f"{width}x{height}x24"
        self.processes = []
        self.home = tempfile.mkdtemp(prefix="corvina-desktop-")
        self.env = dict(os.environ)

    def __enter__(self):
        for tool in ("Xvfb", "openbox"):
            if shutil.which(tool) is None:
                raise RuntimeError(f"{tool} is not installed (scripts/setup.sh installs it)")
        read_fd, write_fd = os.pipe()
        # -displayfd: Xvfb picks a free display number and writes it once it is ready.
        xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", self.size, "-nolisten", "tcp"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        self.processes.append(xvfb)
        with os.fdopen(read_fd) as display_file:
            number = display_file.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.env.update({
            "DISPLAY": f":{number}",
            "HOME": self.home,
            "XDG_DATA_HOME": os.path.join(self.home, "data"),
            "XDG_CONFIG_HOME": os.path.join(self.home, "config"),
            "XDG_CACHE_HOME": os.path.join(self.home, "cache"),
            "XDG_RUNTIME_DIR": self.runtime_dir(),
            "NO_AT_BRIDGE": "1",
            "WEBKIT_DISABLE_DMABUF_RENDERER": "1",
            "LIBGL_ALWAYS_SOFTWARE": "1",
        })
        self.env.pop("WAYLAND_DISPLAY", None)
        # A session bus of its own, as a desktop session has: without one, GLib starts one
        # through dbus-launch for every program, which costs the window a second at start.
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                               env=self.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                               text=True)
        self.processes.append(bus)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()
        bus.stdout.close()
        openbox = subprocess.Popen(["openbox", "--sm-disable"], env=self.env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.processes.append(openbox)
        time.sleep(0.5)
        return self

    def runtime_dir(self):
        path = os.path.join(self.home, "runtime")
        os.makedirs(path, mode=0o700, exist_ok=True)
        return path

    def start(self, args, **kwargs):
        process = subprocess.Popen(args, env=kwargs.pop("env", self.env), **kwargs)
        self.processes.append(process)
        return process

    def window_names(self):
        tree = subprocess.run(["xwininfo", "-root", "-tree"], env=self.env, capture_output=True,
                              text=True, check=False).stdout
        return tree

    def find_window(self, name_pattern):
        """The id of the first visible window whose title matches `name_pattern`."""
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", name_pattern],
                               env=self.env, capture_output=True, text=True, check=False)
        ids = found.stdout.split()
        return ids[0] if ids else None

    def screenshot(self, name_pattern, path):
        """Saves the visible window whose title matches `name_pattern` as a PNG."""
        window = self.find_window(name_pattern)
        if window is None:
            raise RuntimeError(f"no visible window named {name_pattern}")
        subprocess.run(["import", "-window", window, path], env=self.env, check=True,
                       capture_output=True, timeout=60)

    def press(self, name_pattern, key):
        """Activates the visible window whose title matches `name_pattern` and presses `key`."""
        window = self.find_window(name_pattern)
        if window is None:
            raise RuntimeError(f"no visible window named {name_pattern}")
        subprocess.run(["xdotool", "windowactivate", "--sync", window, "key", "--clearmodifiers",
                        key], env=self.env, check=True, capture_output=True, timeout=30)

    def __exit__(self, *exc):
        for process in reversed(self.processes):
            stop_process(process)
        shutil.rmtree(self.home, ignore_errors=True)
        return False
