// The frame every page of the display shares: the title bar with the navigation, the data
// status and the clock; the alarm bar; the banner shown while the controller does not
// answer; what the controller says of the plant (boilers, inverter names, whether this
// client may command) and of its clock. The page's own module fills `main`.
var Tovrik = window.Tovrik || (window.Tovrik = {});

Tovrik.frame = (function () {
  "use strict";

  var U = Tovrik.util;
  var el = U.el;
  var CLOCK_CHECK_MS = 60000;
  var PLANT_RETRY_MS = 5000;

  var kind = document.body.getAttribute("data-page") || "overview";
  var match = /gl(\d+)\.htm$/.exec(location.pathname);
  var boiler = kind === "boiler" && match ? Number(match[1]) : null;
  var TITLES = {
    overview: "锅炉房总览", alarms: "报警", events: "事件记录", energy: "能量统计", eng: "工程信息"
  };
  var title = boiler !== null ? boiler + "#锅炉" : TITLES[kind] || "锅炉房";
  document.title = title;

  var clockOffsetMs = 0;  // the controller's clock minus this machine's
  var plant = null;       // the answer of the plant route
  var plantListeners = [];

  var top = el("header", "top", undefined, document.body);
  el("h1", "", title, top);
  var nav = el("nav", "", undefined, top);
  var alarmHost = el("div", "alarm-host", undefined, top);
  var status = el("div", "status", "正在连接控制器…", top);
  var clock = el("div", "clock", "", top);
  var banner = el("div", "banner", "", document.body);
  banner.setAttribute("role", "alert");
  banner.hidden = true;
  var main = el("main", kind, undefined, document.body);

  function now() {
    return Date.now() + clockOffsetMs;
  }

  function link(href, text, current) {
    var a = el("a", current ? "current" : "", text, nav);
    a.href = href;
    if (current) a.setAttribute("aria-current", "page");
  }

  function drawNav(boilers) {
    nav.textContent = "";
    link("index.html", "总览", kind === "overview");
    boilers.forEach(function (n) { link("gl" + n + ".htm", n + "#锅炉", n === boiler); });
    link("alarms.htm", "报警", kind === "alarms");
    link("events.htm", "事件", kind === "events");
    link("energy.htm", "能量", kind === "energy");
  }
  drawNav(boiler !== null ? [boiler] : []);

  // The boilers polled, their inverters' names and this client's right to command.
  function askPlant() {
    U.getJson("../plant", 10000, function (p) {
      if (!p || !Array.isArray(p.boilers) || !p.boilers.length) {
        setTimeout(askPlant, PLANT_RETRY_MS);
        if (!p) return;
      }
      plant = p;
      drawNav(p.boilers.map(function (b) { return b.addr; }));
      plantListeners.forEach(function (f) { f(p); });
    });
  }

  function onPlant(f) {
    plantListeners.push(f);
    if (plant) f(plant);
  }

  // The name of inverter `sb` of boiler `gl`: the configured one, else its number.
  function inverterName(gl, sb) {
    var name = "";
    if (plant) {
      plant.boilers.forEach(function (b) {
        if (b.gl !== gl) return;
        b.bpq.forEach(function (i) { if (i.sb === sb && i.mc) name = i.mc; });
      });
    }
    return name || "变频器 " + sb;
  }

  // `since`: when the controller last answered (ms), for the banner.
  function showCut(since) {
    banner.textContent = "无法从控制器读取数据" +
      (since ? "，下面是 " + U.timeOfDay(since) + " 的数据，可能已过时" : "");
    banner.hidden = false;
    document.body.classList.add("stale");
    status.textContent = "数据中断";
    status.className = "status bad";
  }

  function showLive(at) {
    banner.hidden = true;
    document.body.classList.remove("stale");
    status.textContent = "数据更新于 " + U.timeOfDay(at);
    status.className = "status";
  }

  // Ages are reckoned on the controller's clock, which a phone's need not agree with.
  function checkClock() {
    var sent = Date.now();
    U.request("GET", "../health/time/unix", null, 10000, function (st, body) {
      var seconds = Number(body);
      if (st === 200 && body && isFinite(seconds)) {
        clockOffsetMs = seconds * 1000 - (sent + Date.now()) / 2;
        // Whole seconds only: ignore an offset below the rounding.
        if (Math.abs(clockOffsetMs) < 1500) clockOffsetMs = 0;
      }
      setTimeout(checkClock, CLOCK_CHECK_MS);
    });
  }

  function tick() {
    clock.textContent = U.timeOfDay(now());
  }
  tick();
  setInterval(tick, 1000);
  checkClock();
  askPlant();

  return {
    kind: kind, boiler: boiler, title: title, main: main, alarmHost: alarmHost, status: status,
    now: now, onPlant: onPlant, inverterName: inverterName, showCut: showCut, showLive: showLive,
    canControl: function () { return plant ? plant.control === true : null; }
  };
})();
