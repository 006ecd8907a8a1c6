"""A small plant for the display tests: the built controller polling the board simulator over
a socat pty pair, a private redis-server, a stand-in weather service, and headless chromium
driven through selenium. Everything runs in a temporary directory and is stopped by close().
"""

import base64
import http.server
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import urllib.error
import urllib.request

BINARY = os.environ.get("TOVRIK_BINARY", "")
SOURCE_DIR = os.environ.get("TOVRIK_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
SCREENSHOT_DIR = os.environ.get("TOVRIK_SCREENSHOT_DIR", "")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(condition, timeout=30.0, step=0.1):
    """Checks `condition` until it returns something true or `timeout` seconds have passed."""
    end = time.monotonic() + timeout
    while True:
        value = condition()
        if value or time.monotonic() > end:
            return value
        time.sleep(step)


class Process:
    """A child whose output goes to a file that can be read back while it runs."""

    def __init__(self, args, cwd, log, env=None):
        self.log = log
        self.out = open(log, "wb")
        self.proc = subprocess.Popen(args, cwd=cwd, stdout=self.out, stderr=subprocess.STDOUT,
                                     env=env, start_new_session=True)

    def text(self):
        with open(self.log, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def running(self):
        return self.proc.poll() is None

    def stop(self):
        if self.running():
            self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()
        self.out.close()


OBSERVATION = {
    "province": "黑龙江", "city": "香坊区", "adcode": "230110", "weather": "小雪",
    "temperature": "-12", "winddirection": "西北", "windpower": "≤3", "humidity": "68",
    "reporttime": "2024-01-15 09:30:00",
}
FORECAST = {
    "city": "香坊区", "adcode": "230110",
    "casts": [
        {"date": "2024-01-15", "week": "1", "dayweather": "小雪", "nightweather": "多云",
         "daytemp": "-10", "nighttemp": "-22", "daywind": "西北", "nightwind": "西北",
         "daypower": "≤3", "nightpower": "≤3"},
        {"date": "2024-01-16", "week": "2", "dayweather": "晴", "nightweather": "晴",
         "daytemp": "-8", "nighttemp": "-20", "daywind": "西", "nightwind": "西",
         "daypower": "≤3", "nightpower": "≤3"},
    ],
}


class FakeWeather:
    """Answers the controller's observation and forecast requests on a loopback port."""

    def __init__(self):
        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                if "extensions=all" in self.path:
                    body = {"status": "1", "infocode": "10000", "forecasts": [FORECAST]}
                else:
                    body = {"status": "1", "infocode": "10000", "lives": [OBSERVATION]}
                data = json.dumps(body, ensure_ascii=False).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def host(self):
        return "http://127.0.0.1:%d" % self.server.server_address[1]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Plant:
    """Two boilers (bus addresses 1 and 2) as configured in examples/two-boilers, answered by
    one simulated board, behind the controller's HTTP service on a free loopback port."""

    def __init__(self, tx_err_max_times=1, extra_ini="", inverter_names=None):
        if not BINARY or not os.access(BINARY, os.X_OK):
            raise RuntimeError("TOVRIK_BINARY does not name the built controller")
        self.dir = tempfile.mkdtemp(prefix="tovrik-display-")
        self.procs = []
        self.weather = None
        try:
            self._start(tx_err_max_times, extra_ini, inverter_names or {})
        except BaseException:
            self.close()
            raise

    def _start(self, tx_err_max_times, extra_ini, inverter_names):
        dev = os.path.join(self.dir, "dev")
        board = os.path.join(self.dir, "board")
        self.plant = os.path.join(self.dir, "plant")
        for d in (dev, board, self.plant):
            os.makedirs(d)
        env = dict(os.environ, TOVRIK_SERIAL_DIR=dev)

        self.redis_port = free_port()
        self.redis = self._spawn(["redis-server", "--port", str(self.redis_port), "--bind", "127.0.0.1",
                                  "--save", "", "--appendonly", "no", "--dir", self.dir], self.dir, "redis.log")
        self.wire = self._spawn(["socat", "pty,raw,echo=0,link=%s/COM1" % dev,
                                 "pty,raw,echo=0,link=%s/COM2" % dev], self.dir, "socat.log")
        if not wait_for(lambda: os.path.exists(dev + "/COM1") and os.path.exists(dev + "/COM2"), 10):
            raise RuntimeError("socat made no pty pair: " + self.wire.text())
        self.board = self._spawn([BINARY, "-start-kzb=COM2:1"], board, "board.log", env)
        if not wait_for(lambda: "启动控制板模拟器" in self.board.text(), 10):
            raise RuntimeError("simulator did not start: " + self.board.text())

        self.weather = FakeWeather()
        example = os.path.join(SOURCE_DIR, "examples", "two-boilers")
        with open(os.path.join(example, "formular.ini"), encoding="utf-8") as f:
            formular = f.read()
        # Names of the inverters beside their definitions: {board address: "循环泵,鼓风机"}.
        for addr, names in inverter_names.items():
            section = "[kzb:%d]\n" % addr
            formular = formular.replace(section, section + "bpqMc = %s\n" % names)
        with open(os.path.join(self.plant, "formular.ini"), "w", encoding="utf-8") as f:
            f.write(formular)
        with open(os.path.join(example, "tovrik.ini"), encoding="utf-8") as f:
            ini = f.read()
        ini = ini.replace("addr = 127.0.0.1:6379", "addr = 127.0.0.1:%d" % self.redis_port)
        ini = ini.replace("txErrMaxTimes = 5", "txErrMaxTimes = %d" % tx_err_max_times)
        ini = ini.replace("token =", "token = 0123456789abcdef0123456789abcdef\nhost = " + self.weather.host())
        with open(os.path.join(self.plant, "tovrik.ini"), "w", encoding="utf-8") as f:
            f.write(ini + "\n" + extra_ini)
        shutil.copytree(os.path.join(SOURCE_DIR, "html"), os.path.join(self.plant, "html"))

        self.http_port = free_port()
        self.base = "http://127.0.0.1:%d/gl" % self.http_port
        self.started = time.monotonic()
        self.controller = self._spawn([BINARY, "-httpd=127.0.0.1:%d/gl" % self.http_port],
                                      self.plant, "controller.log", env)
        # Ready once both boilers have answered a status read (inverter states known) and the
        # weather has come.
        def ready():
            d = self.data()
            return d and all(isinstance(d.get("l%d_yx_ztw" % n), int) and "l%d_1_runing" % n in d
                             for n in (1, 2)) and self.get("/weather")[1]
        if not wait_for(ready, 60, 0.3):
            raise RuntimeError("controller did not poll both boards: " + self.controller.text())

    def _spawn(self, args, cwd, log, env=None):
        p = Process(args, cwd, os.path.join(self.dir, log), env)
        self.procs.append(p)
        return p

    def get(self, path, timeout=5):
        """(status, body) of a GET below the context path; status 0 when nothing answers."""
        try:
            with urllib.request.urlopen(self.base + path, timeout=timeout) as r:
                return r.status, r.read().decode("utf-8")
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode("utf-8")
        except OSError:
            return 0, ""

    def data(self):
        status, body = self.get("/rtd")
        return json.loads(body) if status == 200 else None

    def journal(self):
        path = os.path.join(self.plant, "data", "pl.csv")
        if not os.path.exists(path):
            return ""
        with open(path, encoding="utf-8") as f:
            return f.read()

    def foreign_entry(self):
        """A loopback port whose connections reach the HTTP service from 127.0.0.2, an address
        outside the allowlist; returns the base URL to use instead of `base`."""
        port = free_port()
        self.forwarder = self._spawn(
            ["socat", "TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr,fork" % port,
             "TCP:127.0.0.1:%d,bind=127.0.0.2" % self.http_port], self.dir, "forwarder.log")
        def up():
            try:
                socket.create_connection(("127.0.0.1", port), 1).close()
                return True
            except OSError:
                return False
        if not wait_for(up, 10):
            raise RuntimeError("forwarder did not start: " + self.forwarder.text())
        return "http://127.0.0.1:%d/gl" % port

    def close(self):
        for p in reversed(self.procs):
            p.stop()
        self.procs = []
        if self.weather:
            self.weather.close()
            self.weather = None
        shutil.rmtree(self.dir, ignore_errors=True)


class BrowserUnavailable(Exception):
    pass


def browser(width=1280, height=800, phone=False):
    """Headless chromium through chromedriver, logging the page's console; a fresh profile
    each time. Raises BrowserUnavailable when chromium cannot start here."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    driver_path = shutil.which("chromedriver")
    if not chromium or not driver_path:
        raise BrowserUnavailable("chromium or chromedriver is not installed (scripts/deps.sh)")
    profile = tempfile.mkdtemp(prefix="tovrik-chromium-")
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--disable-dev-shm-usage", "--user-data-dir=" + profile,
                 "--window-size=%d,%d" % (width, height)):
        options.add_argument(flag)
    if phone:
        options.add_experimental_option("mobileEmulation", {
            "deviceMetrics": {"width": width, "height": height, "pixelRatio": 2.0, "touch": True}})
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    try:
        driver = webdriver.Chrome(service=Service(driver_path), options=options)
    except Exception as e:  # chromium's own start-up failure, whatever selenium wraps it in
        shutil.rmtree(profile, ignore_errors=True)
        raise BrowserUnavailable("chromium cannot start here: %s" % str(e).strip().splitlines()[0])
    driver.set_page_load_timeout(30)
    # Every request a page makes is noted in window.tovrikAsked, for the tests to see what the
    # display asked the controller for.
    driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": """
        window.tovrikAsked = [];
        (function (open) {
          XMLHttpRequest.prototype.open = function (method, url) {
            window.tovrikAsked.push(method + " " + new URL(url, location.href).href);
            return open.apply(this, arguments);
          };
        })(XMLHttpRequest.prototype.open);"""})
    if not phone:
        # The page gets exactly width x height, as on a panel PC's screen.
        driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                               {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})
    original_quit = driver.quit

    def quit():
        try:
            original_quit()
        finally:
            shutil.rmtree(profile, ignore_errors=True)
    driver.quit = quit
    return driver


def screenshot(driver, name):
    """Saves what the screen shows, and the whole page as name-full, under the build tree for
    people to look at."""
    if not SCREENSHOT_DIR:
        return
    os.makedirs(SCREENSHOT_DIR, exist_ok=True)
    driver.save_screenshot(os.path.join(SCREENSHOT_DIR, name + ".png"))
    size = driver.execute_cdp_cmd("Page.getLayoutMetrics", {})["cssContentSize"]
    shot = driver.execute_cdp_cmd("Page.captureScreenshot", {
        "captureBeyondViewport": True,
        "clip": {"x": 0, "y": 0, "width": size["width"], "height": size["height"], "scale": 1}})
    with open(os.path.join(SCREENSHOT_DIR, name + "-full.png"), "wb") as f:
        f.write(base64.b64decode(shot["data"]))
