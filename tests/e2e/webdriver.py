"""The few WebDriver calls the window tests make, over plain HTTP (W3C WebDriver protocol)."""
import json
import urllib.error
import urllib.request


class WebDriverError(Exception):
    pass


class Session:
    def __init__(self, port, capabilities, timeout=180):
        self.base = f"http://127.0.0.1:{port}"
        self.timeout = timeout
        answer = self._send("POST", "/session", {"capabilities": {"alwaysMatch": capabilities}})
        self.id = answer["sessionId"]

    def _send(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=self.timeout) as response:
                return json.loads(response.read() or b"{}").get("value")
        except urllib.error.HTTPError as error:
            detail = error.read().decode(errors="replace")
            raise WebDriverError(f"{method} {path}: {error.code} {detail}") from None

    def call(self, method, path, body=None):
        return self._send(method, f"/session/{self.id}{path}", body)

    def title(self):
        return self.call("GET", "/title")

    def url(self):
        return self.call("GET", "/url")

    def navigate(self, url):
        return self.call("POST", "/url", {"url": url})

    def execute(self, script, *args):
        return self.call("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args):
        return self.call("POST", "/execute/async", {"script": script, "args": list(args)})

    def set_window_rect(self, width, height):
        return self.call("POST", "/window/rect", {"width": width, "height": height})

    def close(self):
        try:
            self._send("DELETE", f"/session/{self.id}")
        except Exception:  # the window may already be gone
            pass
