// The plant display: one page per boiler (gl<address>.htm) and an overview of all boilers
// (index.html). Both poll the controller's live-data route every few seconds and update the
// elements they made the first time a value appeared, so the page does not grow while it
// runs. A boiler page shows its grouped values, inverter cards with controls, the age of
// every fixed-read reply and trends of the last hour; both pages show the weather while the
// controller has some, and a banner while the data route does not answer.
//
// The poll period can be set for a bench with "?poll=<milliseconds>".
(function () {
  "use strict";

  var K = Tovrik.keys;
  var el = Tovrik.util.el;
  var query = new URLSearchParams(location.search);
  var POLL_MS = Math.min(Math.max(Number(query.get("poll")) || 3000, 250), 60000);
  var DATA_TIMEOUT_MS = Math.max(POLL_MS, 5000);
  var CLOCK_CHECK_MS = 60000;
  var WEATHER_MS = 60000;
  // A boiler whose last good reply is older than this is shown as not answering.
  var STALE_REPLY_S = 30;

  var match = /gl(\d+)\.htm$/.exec(location.pathname);
  var boiler = match ? Number(match[1]) : null;
  var boilerName = boiler === null ? "" : boiler + "#锅炉";

  var lastData = null;
  var lastDataAt = null;
  var clockOffsetMs = 0;  // the controller's clock minus this machine's

  function get(url, timeout, done) {
    Tovrik.util.request("GET", url, null, timeout, done);
  }

  function now() {
    return Date.now() + clockOffsetMs;
  }

  function two(n) {
    return (n < 10 ? "0" : "") + n;
  }

  function timeOfDay(ms) {
    var d = new Date(ms);
    return two(d.getHours()) + ":" + two(d.getMinutes()) + ":" + two(d.getSeconds());
  }

  function ageText(seconds) {
    if (seconds < 0) seconds = 0;
    if (seconds < 60) return Math.floor(seconds) + "秒前";
    if (seconds < 3600) return Math.floor(seconds / 60) + "分钟前";
    if (seconds < 86400) return Math.floor(seconds / 3600) + "小时前";
    return Math.floor(seconds / 86400) + "天前";
  }

  // ---- page frame: title, navigation, status, banner -------------------------------------

  document.title = (boiler === null ? "锅炉房总览" : boilerName + " 实时数据");
  var top = el("header", "top", undefined, document.body);
  el("h1", "", boiler === null ? "锅炉房总览" : boilerName, top);
  var nav = el("nav", "", undefined, top);
  var status = el("div", "status", "正在连接控制器…", top);
  var clock = el("div", "clock", "", top);
  var banner = el("div", "banner", "", document.body);
  banner.setAttribute("role", "alert");
  banner.hidden = true;
  var main = el("main", boiler === null ? "overview" : "boiler", undefined, document.body);

  var navBoilers = "";
  function updateNav(boilers) {
    var sig = boilers.join(",");
    if (sig === navBoilers) return;
    navBoilers = sig;
    nav.textContent = "";
    var links = [{ href: "index.html", text: "总览", current: boiler === null }];
    boilers.forEach(function (n) {
      links.push({ href: "gl" + n + ".htm", text: n + "#锅炉", current: n === boiler });
    });
    links.forEach(function (l) {
      var a = el("a", l.current ? "current" : "", l.text, nav);
      a.href = l.href;
      if (l.current) a.setAttribute("aria-current", "page");
    });
  }

  function showCut() {
    banner.textContent = "无法从控制器读取数据" +
      (lastDataAt ? "，下面是 " + timeOfDay(lastDataAt) + " 的数据，可能已过时" : "");
    banner.hidden = false;
    document.body.classList.add("stale");
    status.textContent = "数据中断";
    status.className = "status bad";
  }

  function showLive() {
    banner.hidden = true;
    document.body.classList.remove("stale");
    status.textContent = "数据更新于 " + timeOfDay(lastDataAt);
    status.className = "status";
  }

  // ---- values -------------------------------------------------------------------------------

  // A labelled value made once and updated in place.
  function Tile(parent, label, big) {
    this.box = el("div", big ? "tile big" : "tile", undefined, parent);
    this.label = el("span", "label", label, this.box);
    this.value = el("span", "value", "--", this.box);
  }

  // `down`: the value's source no longer answers, so a value still shown may be out of date.
  Tile.prototype.set = function (f, title, down) {
    var stale = down && f.state === "ok";
    this.value.textContent = f.text;
    this.box.setAttribute("data-state", stale ? "stale" : f.state);
    if (stale) title = "通讯中断，这是最后收到的数值" + (title ? "\n" + title : "");
    if (title) this.box.title = title; else this.box.removeAttribute("title");
  };

  // Raw values behind a corrected one, for the tooltip.
  function rawTitle(data, key) {
    var parts = [];
    if (key + ":0" in data) parts.push("原始值 " + data[key + ":0"]);
    if (key + ":1" in data) parts.push("换算前 " + data[key + ":1"]);
    return parts.join("，");
  }

  // A table of keys with their values as stored, for the keys no other part of the page shows.
  function OtherTable(parent, title) {
    this.box = el("details", "others", undefined, parent);
    this.summary = el("summary", "", title, this.box);
    this.title = title;
    this.body = el("tbody", "", undefined, el("table", "", undefined, this.box));
    this.rows = {};
    this.box.hidden = true;
  }

  OtherTable.prototype.update = function (items) {
    var self = this;
    items.forEach(function (it) {
      var row = self.rows[it.key];
      if (!row) {
        var tr = el("tr", "", undefined, self.body);
        el("th", "", it.key, tr);
        row = self.rows[it.key] = el("td", "", "", tr);
      }
      var f = K.format(null, it.value);
      row.textContent = f.text;
      row.className = f.state;
    });
    this.summary.textContent = this.title + " (" + Object.keys(this.rows).length + ")";
    this.box.hidden = !items.length;
  };

  // The last good reply of each boiler seen by this page: once every code has failed, the
  // store no longer tells when the boiler last answered.
  var lastGoodSeen = {};

  // The link to boiler `n` from its fixed-read attempts: when the last good reply came and
  // whether the latest attempt failed.
  function linkState(n, comm) {
    var latest = null, good = lastGoodSeen[n] || null;
    comm.forEach(function (c) {
      if (!c || typeof c.rtime !== "string") return;
      var t = Date.parse(c.rtime);
      if (isNaN(t)) return;
      if (!latest || t > latest.t) latest = { t: t, ok: K.replyIsWhole(c.res) };
      if (K.replyIsWhole(c.res) && (!good || t > good)) good = t;
    });
    if (good) lastGoodSeen[n] = good;
    var s = {};
    if (!latest) {
      s.text = "等待数据";
      s.state = "none";
    } else if (!latest.ok || good === null || (now() - good) / 1000 > STALE_REPLY_S) {
      s.text = "通讯中断" + (good ? "，最后应答 " + ageText((now() - good) / 1000) : "");
      s.state = "disc";
    } else {
      s.text = "通讯正常，最后应答 " + ageText((now() - good) / 1000);
      s.state = "ok";
    }
    return s;
  }

  // ---- weather ------------------------------------------------------------------------------

  function Weather(parent) {
    this.box = el("section", "weather", undefined, parent);
    this.box.hidden = true;
    el("h2", "", "天气", this.box);
    this.live = el("p", "live", "", this.box);
    this.casts = el("ul", "casts", undefined, this.box);
    this.time = el("p", "reported", "", this.box);
    this.castItems = [];
    this.fetch();
  }

  Weather.prototype.fetch = function () {
    var self = this;
    get("../weather", 10000, function (status, body) {
      if (status === 200) self.show(body);
      setTimeout(function () { self.fetch(); }, WEATHER_MS);
    });
  };

  function text(v) {
    return typeof v === "string" || typeof v === "number" ? String(v) : "";
  }

  Weather.prototype.show = function (body) {
    var w = null;
    try {
      w = body ? JSON.parse(body) : null;
    } catch (e) {
      w = null;
    }
    if (!w || typeof w !== "object") {
      this.box.hidden = true;
      return;
    }
    this.box.hidden = false;
    var parts = [text(w.weather)];
    if (text(w.temperature)) parts.push(text(w.temperature) + " °C");
    if (text(w.humidity)) parts.push("湿度 " + text(w.humidity) + "%");
    if (text(w.winddirection)) parts.push(text(w.winddirection) + "风 " + text(w.windpower) + "级");
    this.live.textContent = parts.filter(Boolean).join("  ");
    this.time.textContent = text(w.reporttime) ? "发布于 " + text(w.reporttime) : "";
    var casts = Array.isArray(w.casts) ? w.casts.slice(0, 4) : [];
    while (this.castItems.length < casts.length) this.castItems.push(el("li", "", "", this.casts));
    this.castItems.forEach(function (li, i) {
      var c = casts[i];
      li.hidden = !c;
      if (!c) return;
      li.textContent = text(c.date).slice(5) + " " + text(c.dayweather) +
        (text(c.nightweather) && c.nightweather !== c.dayweather ? "转" + text(c.nightweather) : "") +
        " " + text(c.nighttemp) + "~" + text(c.daytemp) + " °C";
    });
  };

  // ---- trends --------------------------------------------------------------------------------

  // The trend samples of every boiler this page has seen. They outlive the page within the
  // browser tab, so going from the overview to a boiler's page and back keeps the hour.
  var trends = {
    buffers: {},
    storageKey: function (n) { return "tovrik-trend-l" + n; },
    get: function (n) {
      if (!this.buffers[n]) {
        var saved = null;
        try {
          saved = sessionStorage.getItem(this.storageKey(n));
        } catch (e) {
          saved = null;
        }
        this.buffers[n] = saved ? Tovrik.trend.Buffer.load(saved, now()) : new Tovrik.trend.Buffer();
      }
      return this.buffers[n];
    },
    // Adds the trend values of a boiler described by describeBoiler; returns its lines by chart.
    sample: function (n, d, t) {
      var sample = {};
      var lines = { temp: [], flow: [], power: [] };
      d.values.forEach(function (v) {
        if (!v.def.trend) return;
        sample[v.key] = v.value;
        lines[v.def.trend].push({ key: v.key, label: v.def.label });
      });
      this.get(n).push(t, sample);
      return lines;
    },
    save: function () {
      var self = this;
      Object.keys(this.buffers).forEach(function (n) {
        try {
          sessionStorage.setItem(self.storageKey(n), self.buffers[n].save());
        } catch (e) {
          // No storage in this browser: the trends start afresh on the next page.
        }
      });
    }
  };
  window.addEventListener("pagehide", function () { trends.save(); });

  // ---- one boiler ---------------------------------------------------------------------------

  function BoilerPage(n) {
    var self = this;
    this.n = n;
    this.code = "l" + n;
    this.link = el("p", "link", "等待数据", main);
    var left = el("div", "col values", undefined, main);
    this.groups = {};
    K.GROUPS.forEach(function (g) {
      var box = el("section", "group", undefined, left);
      box.setAttribute("data-group", g.id);
      el("h2", "", g.title, box);
      self.groups[g.id] = { box: box, grid: el("div", "tiles", undefined, box) };
      box.hidden = true;
    });
    this.tiles = {};
    this.weather = new Weather(left);

    var right = el("div", "col devices", undefined, main);
    el("h2", "", "变频器", right);
    this.inverters = Tovrik.controls.cards(right, this.code, boilerName);

    var trends = el("div", "trends", undefined, main);
    this.charts = {
      temp: { chart: new Tovrik.trend.Chart(trends, "温度", "°C"), scale: 10 },
      flow: { chart: new Tovrik.trend.Chart(trends, "流量", "t/h"), scale: 10 },
      power: { chart: new Tovrik.trend.Chart(trends, "输出功率", "kW"), scale: 1 }
    };

    var comm = el("section", "comm", undefined, main);
    el("h2", "", "通讯 (固定读应答)", comm);
    var strip = el("div", "strip", undefined, comm);
    this.commCells = [];
    for (var fc = 0x40; fc <= 0x47; fc++) {
      var cell = el("div", "cell", undefined, strip);
      el("span", "fc", fc.toString(16), cell);
      this.commCells.push({ box: cell, age: el("span", "age", "--", cell) });
    }
    this.others = new OtherTable(main, "其他数据");
  }

  BoilerPage.prototype.render = function (data) {
    var self = this;
    var d = K.describeBoiler(data, this.n);

    var link = linkState(this.n, d.comm);
    var down = link.state === "disc";
    this.link.textContent = link.text;
    this.link.setAttribute("data-state", link.state);

    var shown = {};
    d.values.forEach(function (v) {
      var tile = self.tiles[v.key];
      if (!tile) tile = self.tiles[v.key] = new Tile(self.groups[v.def.group].grid, v.def.label, true);
      tile.set(K.format(v.def, v.value), rawTitle(data, v.key), down);
      shown[v.def.group] = true;
    });
    K.GROUPS.forEach(function (g) { self.groups[g.id].box.hidden = !shown[g.id]; });

    this.inverters.update(d.inverters, down);

    d.comm.forEach(function (c, i) {
      if (!c) return;
      var cell = self.commCells[i];
      var t = Date.parse(c.rtime);
      var good = K.replyIsWhole(c.res);
      cell.age.textContent = isNaN(t) ? "--" : ageText((now() - t) / 1000);
      cell.box.setAttribute("data-state", good ? "ok" : "disc");
      cell.box.title = (good ? "应答 " : "应答不完整 ") + (c.res || "(无)") + "\n" + (c.rtime || "");
    });

    this.others.update(d.others);
    this.trend(d);
  };

  BoilerPage.prototype.trend = function (d) {
    var self = this;
    var t = now();
    var lines = trends.sample(this.n, d, t);
    Object.keys(this.charts).forEach(function (id) {
      var c = self.charts[id];
      c.chart.show(lines[id]);
      c.chart.draw(trends.get(self.n), t, c.scale);
    });
  };

  // ---- all boilers --------------------------------------------------------------------------

  var OVERVIEW_ENDS = ["_glgs_wd", "_glhs_wd", "_gls_ll", "_sc_gl", "_sc_nl", "_zsc_nl", "_lt_wd", "_lt_yl"];

  function OverviewPage() {
    this.cardsBox = el("div", "boilers", undefined, main);
    this.cards = {};
    var side = el("div", "col plant", undefined, main);
    var plant = el("section", "group", undefined, side);
    el("h2", "", "全厂", plant);
    this.plantGrid = el("div", "tiles", undefined, plant);
    this.plantTiles = {};
    this.weather = new Weather(side);
    this.others = new OtherTable(side, "其他数据");
  }

  OverviewPage.prototype.card = function (n) {
    var c = this.cards[n];
    if (c) return c;
    c = this.cards[n] = { box: el("article", "boiler-card", undefined, this.cardsBox), tiles: {} };
    c.box.setAttribute("data-boiler", n);
    var head = el("header", "", undefined, c.box);
    var a = el("a", "", n + "#锅炉", el("h2", "", undefined, head));
    a.href = "gl" + n + ".htm";
    c.link = el("span", "link", "", head);
    c.grid = el("div", "tiles", undefined, c.box);
    c.devices = el("p", "devices", "", c.box);
    return c;
  };

  OverviewPage.prototype.render = function (data) {
    var self = this;
    K.boilersIn(data).forEach(function (n) {
      var c = self.card(n);
      var d = K.describeBoiler(data, n);
      trends.sample(n, d, now());
      var link = linkState(n, d.comm);
      var down = link.state === "disc";
      c.link.textContent = link.state === "ok" ? "通讯正常" : link.state === "disc" ? "通讯中断" : "等待数据";
      c.link.title = link.text;
      c.box.setAttribute("data-state", link.state);
      d.values.forEach(function (v) {
        var wanted = OVERVIEW_ENDS.some(function (e) { return v.key === d.code + e; }) || v.def.word;
        if (!wanted) return;
        var tile = c.tiles[v.key] || (c.tiles[v.key] = new Tile(c.grid, v.def.label, false));
        tile.set(K.format(v.def, v.value), rawTitle(data, v.key), down);
      });
      var count = { run: 0, stop: 0, warn: 0, unknown: 0 };
      d.inverters.forEach(function (inv) { count[K.inverterState(inv)]++; });
      c.devices.textContent = down ? "变频器状态未知（通讯中断）" : d.inverters.length ?
        "变频器 " + d.inverters.length + " 台：运行 " + count.run + "，停止 " + count.stop +
          (count.warn ? "，报警 " + count.warn : "") + (count.unknown ? "，未知 " + count.unknown : "") :
        "无变频器";
      c.devices.setAttribute("data-warn", count.warn ? "1" : "0");
    });
    var p = K.describePlant(data);
    p.values.forEach(function (v) {
      var tile = self.plantTiles[v.key] || (self.plantTiles[v.key] = new Tile(self.plantGrid, v.def.label, false));
      tile.set(K.format(v.def, v.value));
    });
    this.others.update(p.others);
  };

  // ---- polling ------------------------------------------------------------------------------

  var page = boiler === null ? new OverviewPage() : new BoilerPage(boiler);

  function render() {
    updateNav(K.boilersIn(lastData));
    page.render(lastData);
  }

  function poll() {
    get("../rtd", DATA_TIMEOUT_MS, function (status, body) {
      var data = null;
      if (status === 200) {
        try {
          data = JSON.parse(body);
        } catch (e) {
          data = null;
        }
      }
      if (data && typeof data === "object") {
        lastData = data;
        lastDataAt = Date.now();
        showLive();
        render();
      } else {
        showCut();
      }
      setTimeout(poll, POLL_MS);
    });
  }

  // Ages are reckoned on the controller's clock, which a phone's need not agree with.
  function checkClock() {
    var sent = Date.now();
    get("../health/time/unix", 10000, function (status, body) {
      var seconds = Number(body);
      if (status === 200 && body && isFinite(seconds)) {
        clockOffsetMs = seconds * 1000 - (sent + Date.now()) / 2;
        // Whole seconds only: ignore an offset below the rounding.
        if (Math.abs(clockOffsetMs) < 1500) clockOffsetMs = 0;
      }
      setTimeout(checkClock, CLOCK_CHECK_MS);
    });
  }

  function tick() {
    clock.textContent = timeOfDay(now());
  }

  tick();
  setInterval(tick, 1000);
  checkClock();
  poll();
})();
