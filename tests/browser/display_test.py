"""The plant display in headless chromium against the built controller, the board simulator
and a real redis-server: values with units, inverter commands that reach the board, a client
outside the allowlist, a board and then the controller that stop answering (and a command the
silent board fails), the page on a phone, and a page that polls without growing. Screenshots go to TOVRIK_SCREENSHOT_DIR.

Run one class with: display_test.py LivePlant (or Disconnection). Exits 77 when chromium
cannot start here, so ctest reports the tests as skipped."""

import os
import re
import sys
import unittest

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
            self.fail(what)

    def tile(self, label, within=None, driver=None):
        return (driver or self.driver).execute_script(TILE_JS, label, within)

    def card(self, sbdm, driver=None):
        return (driver or self.driver).find_element(By.CSS_SELECTOR, '.inverter[data-sbdm="%s"]' % sbdm)

    def fact(self, sbdm, kind):
        return self.card(sbdm).find_element(By.CSS_SELECTOR, 'dd[data-kind="%s"]' % kind).text

    def dialog(self):
        return self.driver.find_element(By.CSS_SELECTOR, ".modal")


class LivePlant(DisplayCase):

    def test_boiler_page_shows_grouped_values_with_units(self):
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
                  "values with units: %r" % {l: self.tile(l) for l in expected})
        # The board's limit registers hold 0xF4 (upper) and 0xFF (lower) until written.
        self.wait(lambda: all(self.fact(s, "sxpl") == "50.00 Hz" and self.fact(s, "xxpl") == "25.50 Hz"
                              for s in ("1", "2", "3")), "limits of inverters 1 to 3 in hertz")
        for s in ("1", "2", "3"):
            self.assertRegex(self.fact(s, "pl"), r"^\d+\.\d\d Hz$")
            self.assertRegex(self.fact(s, "sdpl"), r"^\d+\.\d\d Hz$")
            self.assertIn(self.card(s).find_element(By.CSS_SELECTOR, ".badge").text, ("运行", "停止"))
        # Every fixed-read code has answered, and its age is shown.
        self.wait(lambda: len(self.driver.find_elements(By.CSS_SELECTOR, '.comm .cell[data-state="ok"]')) == 8,
                  "all eight fixed reads answered")
        for cell in self.driver.find_elements(By.CSS_SELECTOR, ".comm .cell .age"):
            self.assertRegex(cell.text, r"^\d+(秒|分钟)前$")
        self.assertTrue(self.driver.find_element(By.CSS_SELECTOR, "p.link").text.startswith("通讯正常"))
        # Weather from the controller's cache, and the way to the other pages.
        weather = self.driver.find_element(By.CSS_SELECTOR, ".weather")
        self.assertTrue(weather.is_displayed())
        self.assertIn("小雪", weather.text)
        self.assertIn("-12 °C", weather.text)
        nav = [a.text for a in self.driver.find_elements(By.CSS_SELECTOR, "nav a")]
        self.assertEqual(nav, ["总览", "1#锅炉", "2#锅炉"])
        self.wait(lambda: self.driver.find_elements(By.CSS_SELECTOR, ".trend path.line[d^='M']"),
                  "trend lines drawn")
        screenshot(self.driver, "boiler-1280x800")
        self.assertEqual(self.console_errors(), [])

    def test_overview_shows_every_boiler_and_leads_to_its_page(self):
        self.open("index.html")
        self.wait(lambda: [c.get_attribute("data-state")
                           for c in self.driver.find_elements(By.CSS_SELECTOR, ".boiler-card")] == ["ok", "ok"],
                  "two boilers answering")
        for n in (1, 2):
            self.assertRegex(self.tile("供水温度", '[data-boiler="%d"]' % n), r"^\d+\.\d °C$")
            self.assertRegex(self.tile("循环流量", '[data-boiler="%d"]' % n), r"t/h$")
        self.assertEqual(self.tile("通讯端口"), "COM1")
        self.assertIn("变频器 2 台", self.driver.find_element(By.CSS_SELECTOR, '[data-boiler="2"] .devices').text)
        screenshot(self.driver, "overview-1280x800")
        self.driver.find_element(By.LINK_TEXT, "2#锅炉").click()
        self.wait(lambda: self.driver.current_url.endswith("/gl/html/gl2.htm")
                  and self.driver.find_elements(By.CSS_SELECTOR, ".inverter"), "boiler 2's page")
        self.assertEqual(self.driver.find_element(By.TAG_NAME, "h1").text, "2#锅炉")
        self.wait(lambda: [c.get_attribute("data-sbdm") for c in self.driver.find_elements(By.CSS_SELECTOR, ".inverter")]
                  == ["1", "2"], "boiler 2's two inverters")
        # The samples of the pages before are drawn at the first poll of the next one (with a
        # poll period far longer than the test, so that poll is the only one).
        self.open("gl2.htm?poll=60000")
        points = "return document.querySelector('.trend path.line').getAttribute('d').split('L').length"
        self.wait(lambda: self.driver.execute_script(points) >= 3, "trend carried over", timeout=10)
        self.assertEqual(self.console_errors(), [])

    def test_start_is_confirmed_then_reaches_the_board(self):
        self.open("gl1.htm")
        start = self.card("1").find_element(By.CSS_SELECTOR, "button.start")
        self.wait(lambda: start.is_enabled() and self.card("1").get_attribute("data-state") == "stop",
                  "inverter 1 stopped, controls enabled")

        start.click()
        self.assertTrue(self.dialog().is_displayed())
        self.assertIn("1#锅炉 变频器 1：启动", self.dialog().text)
        self.dialog().find_element(By.CSS_SELECTOR, "button.cancel").click()
        self.assertFalse(self.dialog().is_displayed())

        start.click()
        self.dialog().find_element(By.CSS_SELECTOR, "button.confirm").click()
        reply = self.card("1").find_element(By.CSS_SELECTOR, ".reply")
        self.wait(lambda: reply.text.startswith("启动成功"), "success shown: " + reply.text)
        self.assertIn("starting l1 1", reply.text)
        # The board got the run word with slot 0 set, and reports it back.
        self.wait(lambda: "启停:00000000 -> 10000000" in self.plant.board.text(), "run word on the bus")
        self.wait(lambda: self.card("1").get_attribute("data-state") == "run", "inverter 1 running")
        self.assertEqual(self.tile("变频器运行"), "第1路运行")
        # Only the confirmed request was sent.
        self.assertEqual(self.plant.board.text().count("启停:"), 1)
        self.assertEqual(len(re.findall(r",l1,1,start\n", self.plant.journal())), 1)
        self.assertEqual(self.console_errors(), [])

    def test_frequencies_are_checked_confirmed_and_applied(self):
        self.open("gl1.htm")
        card = self.card("2")
        reply = card.find_element(By.CSS_SELECTOR, ".reply")
        sdpl = card.find_element(By.NAME, "sdpl")
        self.wait(sdpl.is_enabled, "controls enabled")
        # Out of range: refused in the page, nothing to confirm.
        for text in ("60", "abc", "-1", "35.555"):
            sdpl.clear()
            sdpl.send_keys(text)
            card.find_element(By.CSS_SELECTOR, "button.set-sdpl").click()
            self.assertFalse(self.dialog().is_displayed(), text)
            self.assertIn("设定频率须在 0.00 至 50.00 Hz 之间", reply.text, text)
        sdpl.clear()
        sdpl.send_keys("35.5")
        card.find_element(By.CSS_SELECTOR, "button.set-sdpl").click()
        self.assertIn("设定频率为 35.50 Hz", self.dialog().text)
        self.dialog().find_element(By.CSS_SELECTOR, "button.confirm").click()
        self.wait(lambda: reply.text == "设定成功\nsdpl 3550", "set frequency applied: " + reply.text)
        self.wait(lambda: self.fact("2", "sdpl") == "35.50 Hz", "new set frequency shown")

        card.find_element(By.NAME, "xxpl").send_keys("20")
        card.find_element(By.NAME, "sxpl").send_keys("45")
        card.find_element(By.CSS_SELECTOR, "button.set-limits").click()
        self.dialog().find_element(By.CSS_SELECTOR, "button.confirm").click()
        self.wait(lambda: reply.text == "设定成功\nxxpl 2000\nsxpl 4500", "limits applied: " + reply.text)
        journal = self.plant.journal()
        for record in (",l1,2,sdpl,3550\n", ",l1,2,xxpl,2000\n", ",l1,2,sxpl,4500\n"):
            self.assertIn(record, journal)
        # The limits read back from the board's registers.
        self.wait(lambda: self.fact("2", "sxpl") == "45.00 Hz" and self.fact("2", "xxpl") == "20.00 Hz",
                  "limits read back", timeout=30)
        self.assertEqual(self.console_errors(), [])

    def test_replies_that_are_not_the_success_text_are_failures(self):
        self.open("gl1.htm")
        qd = {"gl": "l1", "sb": "1", "dz": "qd"}
        tz = {"gl": "l1", "sb": "1", "dz": "tz"}
        chg = {"gl": "l1", "sb": "1", "dz": "chg", "sdpln": "3550", "sxpln": "4500"}
        cases = [
            (qd, 200, "starting l1 1\nok", True, "starting l1 1\nok"),
            (qd, 200, "starting l1 1\n启停过于频繁，请稍后再试", False, "启停过于频繁，请稍后再试"),
            (qd, 200, "starting l1 1\n", False, "应答不完整：starting l1 1"),
            (qd, 200, "", False, "应答不完整：空"),
            (tz, 200, "stoping l1 1\n", True, "stoping l1 1"),
            (tz, 200, "stoping l1 1\nTxErr:stopWithNoYxzt", False, "TxErr:stopWithNoYxzt"),
            (chg, 200, "sdpl 3550\nsxpl 4500\n", True, "sdpl 3550\nsxpl 4500"),
            (chg, 200, "sdpl 3550\nTxSize:响应字节数不足\nsxpl 4500\n", False, "TxSize:响应字节数不足"),
            (chg, 200, "sdpl 3550\n频率值错误", False, "频率值错误"),
            (qd, 400, "锅炉代码错误：l1", False, "锅炉代码错误：l1"),
            (qd, 503, "", False, "HTTP 503"),
            (qd, 0, "", False, "控制器无应答"),
        ]
        for params, status, body, ok, text in cases:
            r = self.driver.execute_script(
                "return Tovrik.controls.classifyReply(arguments[0], arguments[1], arguments[2]);",
                params, status, body)
            self.assertEqual((r["ok"], r["text"]), (ok, text), (params["dz"], status, body))
        denied = self.driver.execute_script(
            "return Tovrik.controls.classifyReply(arguments[0], 403, 'x');", qd)
        self.assertEqual((denied["ok"], denied["denied"], denied["text"]), (False, True, "无控制权限"))

    def test_client_outside_the_allowlist_sees_controls_disabled(self):
        base = self.plant.foreign_entry()
        self.open("gl1.htm", base=base)
        notice = self.driver.find_element(By.CSS_SELECTOR, ".access-notice")
        self.wait(lambda: notice.is_displayed() and "无控制权限" in notice.text, "no-right notice")
        controls = self.driver.find_elements(By.CSS_SELECTOR, ".inverter button, .inverter input")
        self.assertGreaterEqual(len(controls), 3 * 6)
        self.assertEqual([c for c in controls if c.is_enabled()], [])
        for s in ("1", "2", "3"):
            self.assertEqual(self.card(s).find_element(By.CSS_SELECTOR, ".reply").text, "无控制权限")
        screenshot(self.driver, "boiler-foreign-client")
        # The controller itself refused: the browser saw its 403, and nothing else went wrong.
        errors = self.console_errors()
        self.assertTrue(errors and all("bpq" in e and "403" in e for e in errors), errors)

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

    def test_polling_keeps_the_page_and_the_trends_bounded(self):
        self.open("gl1.htm?poll=250")
        self.wait(lambda: self.driver.find_elements(By.CSS_SELECTOR, ".trend path.line[d^='M']"), "trends")
        count = "return document.getElementsByTagName('*').length"
        points = "return document.querySelector('.trend path.line').getAttribute('d').split('L').length"
        # Every value has appeared once.
        self.wait(lambda: len(self.driver.find_elements(By.CSS_SELECTOR, '.comm .cell[data-state="ok"]')) == 8
                  and self.fact("3", "sxpl") != "--", "a whole cycle of reads")
        nodes, before = self.driver.execute_script(count), self.driver.execute_script(points)
        self.wait(lambda: self.driver.execute_script(points) >= before + 20, "twenty more polls")
        self.assertEqual(self.driver.execute_script(count), nodes)
        # Two hours of samples keep the last hour; samples closer than a second keep 3600.
        kept = self.driver.execute_script("""
            return [2000, 500].map(function (step) {
              var b = new Tovrik.trend.Buffer();
              for (var t = 0; t <= 7200 * 1000; t += step) b.push(t, {v: t});
              return [b.size(), b.times[0], b.series.v[0]];
            });""")
        self.assertEqual(kept, [[1801, 3600 * 1000, 3600 * 1000], [3600, 5400500, 5400500]])
        self.assertEqual(self.console_errors(), [])


class Disconnection(DisplayCase):

    @classmethod
    def plant_options(cls):
        return {"tx_err_max_times": 1}

    def test_silent_board_then_silent_controller(self):
        self.open("gl1.htm")
        self.wait(lambda: re.search(r"°C$", self.tile("供水温度") or ""), "values")
        self.plant.board.stop()
        self.wait(lambda: all(self.tile(l) == "断线" for l in ("供水温度", "回水温度", "循环流量", "热电偶温度 t1"))
                  and self.fact("1", "pl") == "断线", "values shown as disconnected")
        self.assertTrue(self.driver.find_element(By.CSS_SELECTOR, "p.link").text.startswith("通讯中断，最后应答 "))
        # The inverters' last reported states no longer hold.
        self.assertEqual([c.get_attribute("data-state") for c in self.driver.find_elements(By.CSS_SELECTOR, ".inverter")],
                         ["down"] * 3)
        self.wait(lambda: self.driver.find_elements(By.CSS_SELECTOR, '.comm .cell[data-state="disc"]'),
                  "failed reads marked")
        # A command the board never acknowledges comes back as a failure with the reason.
        self.card("1").find_element(By.CSS_SELECTOR, "button.start").click()
        self.dialog().find_element(By.CSS_SELECTOR, "button.confirm").click()
        reply = self.card("1").find_element(By.CSS_SELECTOR, ".reply")
        self.wait(lambda: reply.text.startswith("启动失败："), "failure shown: " + reply.text)
        self.assertEqual(reply.get_attribute("class"), "reply fail")
        self.assertIn("TxSize:响应字节数不足", reply.text)
        screenshot(self.driver, "boiler-disconnected")

        self.open("index.html")
        self.wait(lambda: [c.get_attribute("data-state")
                           for c in self.driver.find_elements(By.CSS_SELECTOR, ".boiler-card")] == ["disc", "disc"],
                  "both boilers shown as not answering")
        self.assertEqual(self.tile("供水温度", '[data-boiler="1"]'), "断线")
        self.assertEqual(self.console_errors(), [])

        self.plant.controller.stop()
        banner = self.driver.find_element(By.CSS_SELECTOR, ".banner")
        self.wait(lambda: banner.is_displayed(), "banner once the data route is gone")
        self.assertIn("无法从控制器读取数据", banner.text)
        self.assertIn("stale", self.driver.find_element(By.TAG_NAME, "body").get_attribute("class"))
        screenshot(self.driver, "overview-controller-gone")
        # Only the refused connections of the polls.
        self.assertEqual(self.console_errors(allowed=("ERR_CONNECTION_REFUSED",)), [])


if __name__ == "__main__":
    program = unittest.main(exit=False, verbosity=2)
    result = program.result
    if not result.wasSuccessful():
        sys.exit(1)
    sys.exit(77 if result.skipped and result.testsRun <= len(result.skipped) else 0)
