// The live pages: a boiler (gl<address>.htm, one page for every address), the overview of
// all boilers (index.html), made for a wall screen read from across the room, and the
// engineering page (eng.htm: the fixed-read replies, the port and its time-out, keys no other
// page shows). They poll the controller's live-data route every few seconds and update the
// elements they made the first time a value appeared, so a page does not grow while it runs.
//
// The poll period can be set for a bench with "?poll=<milliseconds>".
(function () {
  "use strict";

  var K = Tovrik.keys;
  var F = Tovrik.frame;
  var U = Tovrik.util;
  var el = U.el;
  var main = F.main;
  var query = new URLSearchParams(location.search);
  var POLL_MS = Math.min(Math.max(Number(query.get("poll")) || 3000, 250), 60000);
  var DATA_TIMEOUT_MS = Math.max(POLL_MS, 5000);
  var WEATHER_MS = 60000;
  // A boiler whose last good reply is older than this is shown as not answering.
  var STALE_REPLY_S = 30;

  var boiler = F.boiler;
  var boilerName = boiler === null ? "" : boiler + "#锅炉";
  var lastDataAt = null;

  function ageText(seconds) {
    if (seconds < 0) seconds = 0;
    if (seconds < 60) return Math.floor(seconds) + "秒前";
    if (seconds < 3600) return Math.floor(seconds / 60) + "分钟前";
    if (seconds < 86400) return Math.floor(seconds / 3600) + "小时前";
    return Math.floor(seconds / 86400) + "天前";
  }

  // ---- values -------------------------------------------------------------------------------

  // A labelled value made once and updated in place.
  function Tile(parent, label, cls) {
    this.box = el("div", "tile" + (cls ? " " + cls : ""), undefined, parent);
    this.label = el("span", "label", label, this.box);
    this.value = el("span", "value", "--", this.box);
  }

  // `down`: the value's source no longer answers, so a value still shown may be out of date.
  Tile.prototype.set = function (f, title, down, alarmed) {
    var stale = down && f.state === "ok";
    this.value.textContent = f.text;
    this.box.setAttribute("data-state", stale ? "stale" : f.state);
    this.box.setAttribute("data-alarm", alarmed ? "1" : "0");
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

  // A status word or a value with an active alarm is drawn in the alarm colour.
  var alarmedKeys = {};
  Tovrik.alarms.onChange(function (a) {
    alarmedKeys = {};
    (a.active || []).forEach(function (x) {
      if (x.kind === "limit") alarmedKeys[x.key] = true;
      if (x.kind === "bpq" && x.gl) alarmedKeys[x.gl + "_bj_ztw"] = true;
    });
  });

  function isAlarmed(v) {
    if (v.def.word === "alarm") return typeof v.value === "number" && v.value !== 0;
    return !!alarmedKeys[v.key];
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
    } else if (!latest.ok || good === null || (F.now() - good) / 1000 > STALE_REPLY_S) {
      s.text = "通讯中断" + (good ? "，最后应答 " + ageText((F.now() - good) / 1000) : "");
      s.state = "disc";
    } else {
      s.text = "通讯正常，最后应答 " + ageText((F.now() - good) / 1000);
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
    U.request("GET", "../weather", null, 10000, function (status, body) {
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
    var casts = Array.isArray(w.casts) ? w.casts.slice(0, 3) : [];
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
    var right = el("div", "col devices", undefined, main);
    this.inverters = Tovrik.controls.cards(right, this.code, boilerName);
    this.trends = new Tovrik.history.Trends(main, K.CHARTS, F.now, { height: 130 });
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
      if (!tile) tile = self.tiles[v.key] = new Tile(self.groups[v.def.group].grid, v.def.label, "big");
      tile.set(K.format(v.def, v.value), rawTitle(data, v.key), down, isAlarmed(v));
      shown[v.def.group] = true;
    });
    K.GROUPS.forEach(function (g) { self.groups[g.id].box.hidden = !shown[g.id]; });
    this.inverters.update(d.inverters, down);
    this.trends.lines(d);
  };

  BoilerPage.prototype.cut = function () {
    this.inverters.cut();
  };

  // ---- all boilers, for the wall ------------------------------------------------------------

  var WALL_ENDS = ["_glgs_wd", "_glhs_wd", "_gls_ll", "_lt_wd", "_sc_gl"];
  var STATE_WORDS = { run: "运行", stop: "停止", warn: "报警", unknown: "未知", down: "未知" };

  function OverviewPage() {
    this.summary = el("p", "summary", "等待数据", main);
    this.cardsBox = el("div", "boilers", undefined, main);
    this.cards = {};
    var side = el("div", "col plant", undefined, main);
    var plant = el("section", "group", undefined, side);
    el("h2", "", "全厂", plant);
    this.plantGrid = el("div", "tiles", undefined, plant);
    this.plantTiles = {};
    this.weather = new Weather(side);
    var eng = el("a", "eng-link", "工程信息（通讯、端口、原始数据）", side);
    eng.href = "eng.htm";
  }

  OverviewPage.prototype.card = function (n) {
    var c = this.cards[n];
    if (c) return c;
    c = this.cards[n] = { box: el("article", "boiler-card", undefined, this.cardsBox), tiles: {}, blocks: {} };
    c.box.setAttribute("data-boiler", n);
    var head = el("header", "", undefined, c.box);
    var a = el("a", "", n + "#锅炉", el("h2", "", undefined, head));
    a.href = "gl" + n + ".htm";
    c.link = el("span", "link", "", head);
    c.grid = el("div", "tiles", undefined, c.box);
    c.devices = el("div", "blocks", undefined, c.box);
    c.trends = new Tovrik.history.Trends(c.box, [K.CHARTS[0]], F.now, { small: true, height: 110 });
    return c;
  };

  OverviewPage.prototype.render = function (data) {
    var self = this;
    var boilers = K.boilersIn(data);
    var answering = 0, running = 0, total = 0;
    boilers.forEach(function (n) {
      var c = self.card(n);
      var d = K.describeBoiler(data, n);
      var link = linkState(n, d.comm);
      var down = link.state === "disc";
      if (link.state === "ok") answering++;
      c.link.textContent = link.state === "ok" ? "通讯正常" : link.state === "disc" ? "通讯中断" : "等待数据";
      c.link.title = link.text;
      c.box.setAttribute("data-state", link.state);
      d.values.forEach(function (v) {
        if (!WALL_ENDS.some(function (e) { return v.key === d.code + e; })) return;
        var tile = c.tiles[v.key] || (c.tiles[v.key] = new Tile(c.grid, v.def.label, "wall"));
        tile.set(K.format(v.def, v.value), rawTitle(data, v.key), down, isAlarmed(v));
      });
      d.inverters.forEach(function (inv) {
        var b = c.blocks[inv.sbdm];
        if (!b) {
          b = c.blocks[inv.sbdm] = el("div", "block", undefined, c.devices);
          b.setAttribute("data-sbdm", inv.sbdm);
          b.nameEl = el("span", "name", "", b);
          b.stateEl = el("span", "state", "", b);
        }
        var state = down ? "down" : K.inverterState(inv);
        var zero = state === "run" && inv.pl === 0;
        total++;
        if (state === "run") running++;
        b.setAttribute("data-state", state);
        b.setAttribute("data-flag", zero ? "zero" : "");
        b.nameEl.textContent = F.inverterName(d.code, inv.sbdm);
        b.stateEl.textContent = zero ? "运行 0 Hz" : state === "run" && typeof inv.pl === "number" ?
          (inv.pl / 100).toFixed(1) + " Hz" : STATE_WORDS[state];
        b.title = down ? "通讯中断，状态未知" : "";
      });
      c.trends.lines(d);
    });
    this.summary.textContent = "锅炉 " + boilers.length + " 台，通讯正常 " + answering + " 台；变频器运行 " +
      running + "/" + total + " 台";
    this.summary.setAttribute("data-state", answering === boilers.length ? "ok" : "disc");
    K.describePlant(data).values.forEach(function (v) {
      if (v.def.eng) return;
      var tile = self.plantTiles[v.key] || (self.plantTiles[v.key] = new Tile(self.plantGrid, v.def.label));
      tile.set(K.format(v.def, v.value));
    });
  };

  OverviewPage.prototype.cut = function () {};

  // ---- engineering --------------------------------------------------------------------------

  function EngPage() {
    this.boilers = {};
    var plant = el("section", "group", undefined, main);
    el("h2", "", "通讯设置", plant);
    this.plantGrid = el("div", "tiles", undefined, plant);
    this.plantTiles = {};
    this.boilersBox = el("div", "comm-list", undefined, main);
    this.others = new OtherTable(main, "其他数据");
  }

  EngPage.prototype.render = function (data) {
    var self = this;
    K.boilersIn(data).forEach(function (n) {
      var b = self.boilers[n];
      if (!b) {
        b = self.boilers[n] = { box: el("section", "comm", undefined, self.boilersBox), cells: [] };
        b.box.setAttribute("data-boiler", n);
        el("h2", "", n + "#锅炉 固定读应答", b.box);
        var strip = el("div", "strip", undefined, b.box);
        for (var fc = 0x40; fc <= 0x47; fc++) {
          var cell = el("div", "cell", undefined, strip);
          el("span", "fc", fc.toString(16), cell);
          b.cells.push({ box: cell, age: el("span", "age", "--", cell) });
        }
        b.others = new OtherTable(b.box, "未识别的数据");
      }
      var d = K.describeBoiler(data, n);
      d.comm.forEach(function (c, i) {
        if (!c) return;
        var cell = b.cells[i];
        var t = Date.parse(c.rtime);
        var good = K.replyIsWhole(c.res);
        cell.age.textContent = isNaN(t) ? "--" : ageText((F.now() - t) / 1000);
        cell.box.setAttribute("data-state", good ? "ok" : "disc");
        cell.box.title = (good ? "应答 " : "应答不完整 ") + (c.res || "(无)") + "\n" + (c.rtime || "");
      });
      b.others.update(d.others);
    });
    var p = K.describePlant(data);
    p.values.forEach(function (v) {
      var tile = self.plantTiles[v.key] || (self.plantTiles[v.key] = new Tile(self.plantGrid, v.def.label));
      tile.set(K.format(v.def, v.value));
    });
    this.others.update(p.others);
  };

  EngPage.prototype.cut = function () {};

  // ---- polling ------------------------------------------------------------------------------

  var page = F.kind === "eng" ? new EngPage() : boiler === null ? new OverviewPage() : new BoilerPage(boiler);

  function poll() {
    U.getJson("../rtd", DATA_TIMEOUT_MS, function (data) {
      if (data && typeof data === "object") {
        lastDataAt = Date.now();
        F.showLive(lastDataAt);
        page.render(data);
      } else {
        F.showCut(lastDataAt);
        page.cut();
      }
      setTimeout(poll, POLL_MS);
    });
  }

  poll();
})();
