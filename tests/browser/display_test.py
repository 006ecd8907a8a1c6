"""The plant display in headless chromium against the built controller, the board simulator
and a real redis-server: values with units and named inverters, commands whose results show
in words and reach the event log seen from a second browser, alarms raised, acknowledged and
refused, trends from the history route, a client outside the allowlist, a board and then the
controller that stop answering, the page on a phone. Screenshots go to TOVRIK_SCREENSHOT_DIR.

Run one class with: display_test.py LivePlant (or Disconnection). Exits 77 when chromium
cannot start here, so ctest reports the tests as skipped."""

import json
import os
import re
import sys
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from plant import BrowserUnavailable, Plant, browser, screenshot, wait_for  # noqa: E402

from selenium.webdriver.common.by import By  # noqa: E402

# The text of the tile labelled `label`, or null.
TILE_JS = """
var tiles = document.querySelectorAll('.tile');
for (var i = 0; i < tiles.length; i++) {
  var t = tiles[i];
  if (t.querySelector('.label').textContent === arguments[0] &&
      (!arguments[1] || t.closest(arguments[1]))) return t.querySelector('.value').textContent;
}
return null;
"""

# The history requests the page made: [[from, to, keys], ...].
HISTORY_ASKED_JS = """
return window.tovrikAsked.filter(function (a) { return a.indexOf('/history?') >= 0; })
  .map(function (a) {
    var q = new URL(a.split(' ')[1]).searchParams;
    return [Number(q.get('from')), Number(q.get('to')), q.get('keys')];
  });
"""


class DisplayCase(unittest.TestCase):
    """A plant and a browser shared by the tests of one class."""

    driver = None
    plant = None

    @classmethod
    def setUpClass(cls):
        try:
            cls.driver = browser()
        except BrowserUnavailable as e:
            raise unittest.SkipTest(str(e))
        try:
            cls.plant = Plant(**cls.plant_options())
        except BaseException:
            cls.driver.quit()
            raise

    @classmethod
    def plant_options(cls):
        return {}

    @classmethod
    def tearDownClass(cls):
        if cls.driver:
            cls.driver.quit()
        if cls.plant:
            cls.plant.close()

    def setUp(self):
        self.driver.get_log("browser")  # what earlier tests left

    def console_errors(self, driver=None, allowed=()):
        entries = (driver or self.driver).get_log("browser")
        return [e["message"] for e in entries
                if e["level"] == "SEVERE" and not any(a in e["message"] for a in allowed)]

    def open(self, page, base=None, driver=None):
        driver = driver or self.driver
        driver.get((base or self.plant.base) + "/html/" + page)
        self.wait(lambda: driver.find_element(By.CSS_SELECTOR, ".status").text.startswith("数据更新于"),
                  "the page never got data", driver)

    def wait(self, condition, what, driver=None, timeout=60):
        driver = driver or self.driver
        if not wait_for(condition, timeout, 0.2):
            screenshot(driver, "failed-" + self.id().split(".")[-1])
            self.fail(what() if callable(what) else what)

    def tile(self, label, within=None, driver=None):
        return (driver or self.driver).execute_script(TILE_JS, label, within)

    def card(self, sbdm, driver=None):
        return (driver or self.driver).find_element(By.CSS_SELECTOR, '.inverter[data-sbdm="%s"]' % sbdm)

    def fact(self, sbdm, kind):
        return self.card(sbdm).find_element(By.CSS_SELECTOR, 'dd[data-kind="%s"]' % kind).text

    def dialog(self):
        return self.driver.find_element(By.CSS_SELECTOR, ".modal")

    def bar(self, driver=None):
        b = (driver or self.driver).find_element(By.CSS_SELECTOR, ".alarm-bar")
        return b.get_attribute("data-state"), b.text

    def confirm(self, button):
        button.click()
        self.dialog().find_element(By.CSS_SELECTOR, "button.confirm").click()

    def no_vertical_scroll(self, driver=None):
        return (driver or self.driver).execute_script(
            "return document.documentElement.scrollHeight - document.documentElement.clientHeight")


class LivePlant(DisplayCase):
    """Boiler 1's inverters named in the configuration (the third left without a name), and a
    limit on boiler 2's supply temperature that the simulated board always crosses."""

    @classmethod
    def plant_options(cls):
        return {"extra_ini": "[alarm]\ndelay = 1\nl2_glgs_wd = ..10\n",
                "inverter_names": {1: "循环泵,鼓风机"}}

    def test_boiler_page_values_names_and_one_page_for_every_address(self):
        self.open("gl1.htm")
        expected = {
            "供水温度": r"^\d+\.\d °C$",
            "回水温度": r"^\d+\.\d °C$",
            "循环流量": r"^\d+\.\d t/h$",
            "炉膛温度": r"^\d+\.\d °C$",
            "炉膛压力": r"^\d+ Pa$",
            "热电偶温度 t1": r"^\d+\.\d °C$",
            "变频器运行": r"(全部停止|运行)$",
            "变频器报警": r"^无报警$",
        }
        self.wait(lambda: all(re.search(p, self.tile(l) or "") for l, p in expected.items()),
                  lambda: "values with units: %r" % {l: self.tile(l) for l in expected})
        # The board's limit registers hold 0xF4 (upper) and 0xFF (lower) until written.
        self.wait(lambda: all(self.fact(s, "sxpl") == "50.00 Hz" and self.fact(s, "xxpl") == "25.50 Hz"
                              for s in ("1", "2", "3")), "limits of inverters 1 to 3 in hertz")
        names = [self.card(s).find_element(By.CSS_SELECTOR, "h3").text for s in ("1", "2", "3")]
        self.assertEqual(names, ["循环泵", "鼓风机", "变频器 3"])
        for s in ("1", "2", "3"):
            self.assertRegex(self.fact(s, "pl"), r"^\d+\.\d\d Hz$")
            self.assertIn(self.card(s).find_element(By.CSS_SELECTOR, ".badge").text, ("运行", "停止", "运行 0 Hz"))
        self.assertTrue(self.driver.find_element(By.CSS_SELECTOR, "p.link").text.startswith("通讯正常"))
        # Engineering details are not on the operator's page, but one link away.
        self.assertEqual(self.driver.find_elements(By.CSS_SELECTOR, ".comm .cell"), [])
        nav = [a.text for a in self.driver.find_elements(By.CSS_SELECTOR, "nav a")]
        self.wait(lambda: [a.text for a in self.driver.find_elements(By.CSS_SELECTOR, "nav a")]
                  == ["总览", "1#锅炉", "2#锅炉", "报警", "事件", "能量"], "navigation: %r" % nav)
        self.assertEqual(self.console_errors(), [])

        # Every address has its page under its old name; the root still leads to the first.
        self.open("gl2.htm")
        self.assertEqual(self.driver.find_element(By.TAG_NAME, "h1").text, "2#锅炉")
        self.wait(lambda: [c.get_attribute("data-sbdm") for c in self.driver.find_elements(By.CSS_SELECTOR, ".inverter")]
                  == ["1", "2"], "boiler 2's two inverters")
        self.assertEqual([c.find_element(By.CSS_SELECTOR, "h3").text for c in self.driver.find_elements(By.CSS_SELECTOR, ".inverter")],
                         ["变频器 1", "变频器 2"])
        page = self.plant.get("/html/boiler.htm")
        self.assertEqual(page[0], 200)
        for name in ("gl1.htm", "gl9.htm", "gl12.htm", "gl255.htm"):
            self.assertEqual(self.plant.get("/html/" + name), page, name)
        for name in ("gl0.htm", "gl256.htm", "gl01.htm"):
            self.assertEqual(self.plant.get("/html/" + name)[0], 404, name)
        self.driver.get("http://127.0.0.1:%d/" % self.plant.http_port)
        self.wait(lambda: self.driver.current_url.endswith("/gl/html/gl1.htm"), "root leads to gl1.htm")

        self.open("eng.htm")
        self.wait(lambda: len(self.driver.find_elements(By.CSS_SELECTOR, '.comm .cell[data-state="ok"]')) == 16,
                  "all eight fixed reads of both boilers answered")
        self.assertEqual(self.tile("通讯端口"), "COM1")
        self.assertEqual(self.console_errors(), [])

    def test_commands_answer_in_words_and_reach_the_event_log_of_another_screen(self):
        self.open("gl1.htm")
        card = self.card("1")
        start = card.find_element(By.CSS_SELECTOR, "button.start")
        self.wait(lambda: start.is_enabled() and card.get_attribute("data-state") == "stop",
                  "inverter 1 stopped, controls enabled")
        start.click()
        self.assertIn("1#锅炉 循环泵：启动", self.dialog().text)
        self.dialog().find_element(By.CSS_SELECTOR, "button.cancel").click()
        self.assertFalse(self.dialog().is_displayed())
        self.confirm(start)
        reply = card.find_element(By.CSS_SELECTOR, ".reply")
        self.wait(lambda: reply.text == "已启动", lambda: "result in words: " + reply.text)
        self.assertIn("starting l1 1\nok", reply.get_attribute("title"))
        self.wait(lambda: "启停:00000000 -> 10000000" in self.plant.board.text(), "run word on the bus")
        self.wait(lambda: card.get_attribute("data-state") == "run", "inverter 1 running")
        self.assertEqual(len(re.findall(r",l1,1,start\n", self.plant.journal())), 1)

        # Out of range: refused in the page, nothing to confirm; then a frequency that goes out.
        other = self.card("2")
        sdpl = other.find_element(By.NAME, "sdpl")
        for text in ("60", "abc", "35.555"):
            sdpl.clear()
            sdpl.send_keys(text)
            other.find_element(By.CSS_SELECTOR, "button.set-sdpl").click()
            self.assertFalse(self.dialog().is_displayed(), text)
            self.assertEqual(other.find_element(By.CSS_SELECTOR, ".reply").text, "设定频率须在 0.00 至 50.00 Hz 之间")
        sdpl.clear()
        sdpl.send_keys("30.5")
        self.confirm(other.find_element(By.CSS_SELECTOR, "button.set-sdpl"))
        self.wait(lambda: other.find_element(By.CSS_SELECTOR, ".reply").text == "频率已设为 30.50 Hz",
                  lambda: "set frequency in words: " + other.find_element(By.CSS_SELECTOR, ".reply").text)
        self.wait(lambda: self.fact("2", "sdpl") == "30.50 Hz", "new set frequency shown")

        # At 1280x800 the page holds the reply, the trends and all without scrolling.
        screenshot(self.driver, "boiler-1280x800-reply")
        self.assertLessEqual(self.no_vertical_scroll(), 0)

        # A second screen sees who did what in its event log, and a failure in red.
        status, body = self.plant.get("/bpq?" + urllib.parse.urlencode({"gl": "l1", "sb": "9", "dz": "qd"}))
        self.assertEqual((status, body), (200, "starting l1 9\n无此设备:9"))
        second = browser()
        try:
            self.open("events.htm", driver=second)
            # The list is redrawn as events arrive: it is read in the page in one go, since rows
            # fetched one element at a time can be replaced under the test.
            rows = lambda: second.execute_script(  # noqa: E731
                "return [...document.querySelectorAll('.event-list tbody tr')]"
                ".map(tr => [...tr.querySelectorAll('td')].map(td => td.innerText.trim()));")
            self.wait(lambda: any(r[1:] == ["127.0.0.1", "1#锅炉", "循环泵", "启动", "", "已启动"] for r in rows()),
                      lambda: "start in the event log: %r" % rows(), driver=second)
            self.assertTrue(any(r[1:] == ["127.0.0.1", "1#锅炉", "鼓风机", "设定频率", "30.50 Hz", "频率已设为 30.50 Hz"]
                                for r in rows()), rows())
            # The failed command's row, by the colour its result is drawn in.
            failed = second.execute_script(
                "return [...document.querySelectorAll('.event-list tr[data-result=\"fail\"]')]"
                ".filter(tr => tr.innerText.includes('无此设备:9'))"
                ".map(tr => getComputedStyle(tr.querySelector('td.result')).color);")
            self.assertEqual(failed, ["rgb(201, 42, 42)"], rows())
            self.assertTrue(any(r[1:5] == ["控制器", "", "", "控制器启动"] for r in rows()), rows())
            # The boiler filter asks for boiler 2 only: none of boiler 1's commands remain.
            second.find_element(By.CSS_SELECTOR, 'select[name="gl"] option[value="l2"]').click()
            self.wait(lambda: not any(r[2] == "1#锅炉" for r in rows()), "boiler 1 filtered out", driver=second)
            screenshot(second, "events")
            self.assertEqual(self.console_errors(driver=second), [])
        finally:
            second.quit()
        self.assertEqual(self.console_errors(), [])

    def test_replies_in_words(self):
        self.open("gl1.htm")
        qd = {"gl": "l1", "sb": "1", "dz": "qd"}
        tz = {"gl": "l1", "sb": "1", "dz": "tz"}
        chg = {"gl": "l1", "sb": "1", "dz": "chg", "sdpln": "3550", "sxpln": "4500"}
        cases = [
            (qd, 200, "starting l1 1\nok", True, "已启动"),
            (qd, 200, "starting l1 1\n启停过于频繁，请稍后再试", False, "启停过于频繁"),
            (qd, 200, "starting l1 1\nTxSize:响应字节数不足", False, "控制板无应答"),
            (qd, 200, "starting l1 1\n", False, "应答不完整"),
            (tz, 200, "stoping l1 1\n", True, "已停止"),
            (tz, 200, "stoping l1 1\nTxErr:stopWithNoYxzt", False, "停止失败：未读到运行状态"),
            (chg, 200, "sdpl 3550\nsxpl 4500\n", True, "频率已设为 35.50 Hz，上限已设为 45.00 Hz"),
            (chg, 200, "sdpl 3550\nTxSize:响应字节数不足\nsxpl 4500\n", False, "控制板无应答"),
            (chg, 200, "sdpl 3550\n频率值错误", False, "频率值错误"),
            (qd, 400, "锅炉代码错误：l1", False, "锅炉代码错误：l1"),
            (qd, 503, "", False, "HTTP 503"),
            (qd, 0, "", False, "控制器无应答"),
            (qd, 403, "您的IP【10.0.0.9】未授权此操作，请联系管理员", False, "无控制权限"),
        ]
        for params, status, body, ok, text in cases:
            r = self.driver.execute_script(
                "return Tovrik.words.classifyReply(arguments[0], arguments[1], arguments[2]);",
                params, status, body)
            self.assertEqual((r["ok"], r["text"]), (ok, text), (params["dz"], status, body))

    def test_alarms_raised_refused_and_acknowledged(self):
        self.open("index.html")
        self.wait(lambda: self.bar()[0] == "unacked", lambda: "alarm bar: %r" % (self.bar(),))
        state, text = self.bar()
        self.assertRegex(text, r"^报警 \d+ 条，未确认 \d+ 条$")
        bar = self.driver.find_element(By.CSS_SELECTOR, ".alarm-bar")
        self.assertNotEqual(bar.value_of_css_property("animation-name"), "none")
        # Boiler 2's supply temperature is drawn in the alarm colour on the wall view.
        self.wait(lambda: self.driver.find_elements(By.CSS_SELECTOR, '[data-boiler="2"] .tile[data-alarm="1"]'),
                  "boiler 2's supply temperature in the alarm colour")
        self.assertEqual(self.driver.find_element(By.CSS_SELECTOR, '[data-boiler="2"] .tile[data-alarm="1"] .label').text,
                         "供水温度")
        self.assertEqual(self.driver.find_elements(By.CSS_SELECTOR, '[data-boiler="1"] .tile[data-alarm="1"]'), [])
        screenshot(self.driver, "overview-1280x800")

        # A client outside the allowlist sees the buttons disabled, with the reason.
        foreign = browser()
        try:
            self.open("alarms.htm", base=self.plant.foreign_entry(), driver=foreign)
            self.wait(lambda: foreign.find_elements(By.CSS_SELECTOR, ".alarm-list button.ack")
                      and "无确认权限" in foreign.find_element(By.CSS_SELECTOR, ".ack-reason").text,
                      "refusal shown", driver=foreign)
            buttons = foreign.find_elements(By.CSS_SELECTOR, ".alarm-list button.ack, button.ack-all")
            self.assertEqual([b for b in buttons if b.is_enabled()], [])
            screenshot(foreign, "alarms-foreign-client")
            self.assertEqual(self.console_errors(driver=foreign), [])
        finally:
            foreign.quit()

        # The allowed client acknowledges everything: the blinking stops while the alarm stays.
        self.open("alarms.htm")
        rows = self.driver.find_elements(By.CSS_SELECTOR, '.alarm-list tr[data-state="active"]')
        self.assertTrue(any("2#锅炉" in r.text for r in rows), [r.text for r in rows])
        self.wait(lambda: self.driver.find_element(By.CSS_SELECTOR, "button.ack-all").is_enabled(), "ack enabled")
        self.driver.find_element(By.CSS_SELECTOR, "button.ack-all").click()
        self.wait(lambda: self.bar()[0] == "alarm", lambda: "alarm bar after ack: %r" % (self.bar(),))
        self.assertNotIn("未确认", self.bar()[1])
        self.assertEqual(self.driver.find_element(By.CSS_SELECTOR, ".alarm-bar").value_of_css_property("animation-name"),
                         "none")
        self.wait(lambda: self.driver.find_elements(By.CSS_SELECTOR, '.alarm-list tr[data-acked="1"]'), "acked rows")
        self.assertIn("127.0.0.1", self.driver.find_element(By.CSS_SELECTOR, '.alarm-list tr[data-acked="1"] .acked').text)
        screenshot(self.driver, "alarms")
        # Recorded: the event log holds the acknowledgement and who made it.
        events = self.plant.get("/events")
        self.assertEqual(events[0], 200)
        self.assertRegex(events[1], r'"action":"ack","gl":"l2","result":"ok","sb":null,"source":"127\.0\.0\.1"')
        # The sound toggle is off by default and remembered by the browser.
        sound = self.driver.find_element(By.CSS_SELECTOR, ".alarm-host .sound")
        self.assertEqual(sound.text, "声音 关")
        sound.click()
        self.open("alarms.htm")
        self.assertEqual(self.driver.find_element(By.CSS_SELECTOR, ".alarm-host .sound").text, "声音 开")
        self.driver.find_element(By.CSS_SELECTOR, ".alarm-host .sound").click()
        self.assertEqual(self.console_errors(), [])

    def test_trends_come_from_the_history(self):
        # Let the controller record a couple of minutes before the page is opened.
        time.sleep(max(0, 150 - (time.monotonic() - self.plant.started)))
        self.open("gl1.htm?poll=60000")
        opened = time.time()
        line = '.trend path.line[data-key="l1_glgs_wd"]'
        # The history keeps runs of one value as their first and last time.
        self.wait(lambda: (self.driver.find_element(By.CSS_SELECTOR, line).get_attribute("d") or "").count("L") >= 1,
                  "supply temperature drawn from the history")
        asked = self.driver.execute_script(HISTORY_ASKED_JS)
        frm, to, keys = asked[0]
        self.assertEqual(to - frm, 3600)
        self.assertLessEqual(abs(to - opened), 10)
        self.assertIn("l1_glgs_wd", keys.split(","))
        self.assertIn("l1_lt_wd", keys.split(","))
        # What was drawn is what the route answers: its points span minutes before the page
        # came, placed by their time (x of the first point, on a chart of one hour). The page
        # asks again every few seconds: the last span asked is the one drawn.
        d = self.driver.find_element(By.CSS_SELECTOR, line).get_attribute("d")
        frm, to, _ = self.driver.execute_script(HISTORY_ASKED_JS)[-1]
        status, body = self.plant.get("/history?" + urllib.parse.urlencode({"keys": "l1_glgs_wd", "from": frm, "to": to}))
        self.assertEqual(status, 200)
        points = json.loads(body)["series"]["l1_glgs_wd"]
        self.assertGreaterEqual(points[-1][0] - points[0][0], 100)
        drawn = len(re.findall(r"[ML]", d))
        # The samples of the last second may have reached the database only after the page
        # asked.
        self.assertIn(drawn, range(len(points) - 2, len(points) + 1))
        width = self.driver.execute_script(
            "return document.querySelector(arguments[0]).ownerSVGElement.viewBox.baseVal.width", line)
        first_x = float(re.match(r"M([\d.]+)", d).group(1))
        expected_x = 44 + (width - 54) * (points[0][0] - frm) / 3600.0
        self.assertAlmostEqual(first_x, expected_x, delta=1.0)
        # Water and furnace temperatures on charts of their own.
        water = self.driver.find_elements(By.CSS_SELECTOR, ".trend")[0]
        self.assertEqual(sorted(p.get_attribute("data-key") for p in water.find_elements(By.CSS_SELECTOR, "path.line")),
                         ["l1_glgs_wd", "l1_glhs_wd"])
        # Hover shows the time and the value.
        from selenium.webdriver.common.action_chains import ActionChains
        svg = water.find_element(By.TAG_NAME, "svg")
        ActionChains(self.driver).move_to_element_with_offset(svg, svg.size["width"] // 2 - 20, 0).perform()
        tip = water.find_element(By.CSS_SELECTOR, ".tip")
        self.wait(lambda: tip.is_displayed() and re.search(r"\d\d:\d\d:\d\d\s+供水温度 \d+\.\d °C", tip.text),
                  lambda: "hover text: " + tip.text)

        # The range picker asks for its span; a chosen day ends the span at that day's end.
        spans = {"8h": 8 * 3600, "24h": 86400, "7d": 7 * 86400, "30d": 30 * 86400, "1h": 3600}
        for rid, span in spans.items():
            n = len(self.driver.execute_script(HISTORY_ASKED_JS))
            self.driver.find_element(By.CSS_SELECTOR, 'button.range[data-range="%s"]' % rid).click()
            self.wait(lambda: len(self.driver.execute_script(HISTORY_ASKED_JS)) > n, "asked for " + rid)
            frm, to, _ = self.driver.execute_script(HISTORY_ASKED_JS)[n]
            self.assertEqual(to - frm, span, rid)
            self.assertLessEqual(abs(to - time.time()), 10, rid)
        n = len(self.driver.execute_script(HISTORY_ASKED_JS))
        self.driver.execute_script("var i = document.querySelector('.day input'); i.value = '2024-01-15';"
                                   "i.dispatchEvent(new Event('change'));")
        self.wait(lambda: len(self.driver.execute_script(HISTORY_ASKED_JS)) > n, "asked for a day")
        frm, to, _ = self.driver.execute_script(HISTORY_ASKED_JS)[n]
        end = self.driver.execute_script("return new Date('2024-01-16T00:00:00').getTime() / 1000")
        self.assertEqual((frm, to), (end - 3600, end))
        self.wait(lambda: self.driver.find_element(By.CSS_SELECTOR, line).get_attribute("d") == "", "nothing on that day")
        self.assertEqual(self.console_errors(), [])

    def test_phone_layout_fits_the_screen(self):
        try:
            phone = browser(390, 844, phone=True)
        except BrowserUnavailable as e:
            self.skipTest(str(e))
        try:
            for page in ("gl1.htm", "index.html"):
                self.open(page, driver=phone)
                self.wait(lambda: re.search(r"°C$", self.tile("供水温度", driver=phone) or ""),
                          "values on the phone", driver=phone)
                self.assertEqual(phone.execute_script("return window.innerWidth"), 390)
                overflow = phone.execute_script(
                    "return document.documentElement.scrollWidth - document.documentElement.clientWidth")
                self.assertLessEqual(overflow, 0, page)
                screenshot(phone, "phone-" + page.split(".")[0])
            self.assertEqual(self.console_errors(driver=phone), [])
        finally:
            phone.quit()

    def test_polling_keeps_the_page_bounded(self):
        self.open("gl1.htm?poll=250")
        self.wait(lambda: self.fact("3", "sxpl") != "--" and self.driver.find_elements(By.CSS_SELECTOR, ".trend path.line[d^='M']"),
                  "a whole cycle of reads")
        count = "return document.getElementsByTagName('*').length"
        polls = "return window.tovrikAsked.filter(function (a) { return /\\/rtd$/.test(a); }).length"
        nodes, before = self.driver.execute_script(count), self.driver.execute_script(polls)
        self.wait(lambda: self.driver.execute_script(polls) >= before + 20, "twenty more polls")
        self.assertEqual(self.driver.execute_script(count), nodes)
        self.assertEqual(self.console_errors(), [])


class Disconnection(DisplayCase):

    @classmethod
    def plant_options(cls):
        return {"tx_err_max_times": 1}

    def test_silent_board_then_silent_controller(self):
        self.open("gl1.htm")
        self.wait(lambda: re.search(r"°C$", self.tile("供水温度") or ""), "values")
        self.wait(lambda: self.bar() == ("ok", "全部正常"), lambda: "calm alarm bar: %r" % (self.bar(),))
        self.assertEqual(self.driver.find_element(By.CSS_SELECTOR, ".alarm-bar").value_of_css_property("background-color"),
                         "rgba(47, 158, 68, 1)")
        start = self.card("1").find_element(By.CSS_SELECTOR, "button.start")
        self.wait(start.is_enabled, "controls enabled while the board answers")

        self.plant.board.stop()
        self.wait(lambda: all(self.tile(l) == "断线" for l in ("供水温度", "回水温度", "循环流量", "热电偶温度 t1"))
                  and self.fact("1", "pl") == "断线", "values shown as disconnected")
        self.assertTrue(self.driver.find_element(By.CSS_SELECTOR, "p.link").text.startswith("通讯中断，最后应答 "))
        self.assertEqual([c.get_attribute("data-state") for c in self.driver.find_elements(By.CSS_SELECTOR, ".inverter")],
                         ["down"] * 3)
        # Controls off, with the reason.
        controls = self.driver.find_elements(By.CSS_SELECTOR, ".inverter button, .inverter input")
        self.assertGreaterEqual(len(controls), 3 * 6)
        self.assertEqual([c for c in controls if c.is_enabled()], [])
        notice = self.driver.find_element(By.CSS_SELECTOR, ".access-notice")
        self.assertEqual(notice.text, "控制板无应答，暂不能操作")
        self.assertEqual(start.get_attribute("title"), "控制板无应答，暂不能操作")
        # The alarm bar turns red and blinks: the boards' silence is an alarm.
        self.wait(lambda: self.bar()[0] == "unacked", lambda: "alarm bar: %r" % (self.bar(),))
        self.assertRegex(self.bar()[1], r"^报警 [12] 条，未确认 [12] 条$")
        screenshot(self.driver, "boiler-disconnected")
        self.assertEqual(self.console_errors(), [])

        self.open("index.html")
        self.wait(lambda: [c.get_attribute("data-state")
                           for c in self.driver.find_elements(By.CSS_SELECTOR, ".boiler-card")] == ["disc", "disc"],
                  "both boilers shown as not answering")
        self.assertEqual(self.tile("供水温度", '[data-boiler="1"]'), "断线")
        self.assertEqual({b.text for b in self.driver.find_elements(By.CSS_SELECTOR, ".block .state")}, {"未知"})
        self.assertIn("通讯正常 0 台", self.driver.find_element(By.CSS_SELECTOR, ".summary").text)

        self.open("gl1.htm")
        self.plant.controller.stop()
        banner = self.driver.find_element(By.CSS_SELECTOR, ".banner")
        self.wait(lambda: banner.is_displayed(), "banner once the data route is gone")
        self.assertIn("无法从控制器读取数据", banner.text)
        self.assertIn("stale", self.driver.find_element(By.TAG_NAME, "body").get_attribute("class"))
        self.wait(lambda: self.driver.find_element(By.CSS_SELECTOR, ".access-notice").text == "控制器无应答，暂不能操作",
                  "controls off while the controller is gone")
        self.assertEqual([c for c in self.driver.find_elements(By.CSS_SELECTOR, ".inverter button") if c.is_enabled()], [])
        screenshot(self.driver, "boiler-controller-gone")
        # Only the refused connections of the polls.
        self.assertEqual(self.console_errors(allowed=("ERR_CONNECTION_REFUSED",)), [])


if __name__ == "__main__":
    program = unittest.main(exit=False, verbosity=2)
    result = program.result
    if not result.wasSuccessful():
        sys.exit(1)
    sys.exit(77 if result.skipped and result.testsRun <= len(result.skipped) else 0)
