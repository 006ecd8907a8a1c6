// Trends from the controller's history: a page shows the last hour at once, however long it
// has been open. A range picker (1 h to 30 d) and a date picker choose the span, which ends
// now or at the end of the chosen day; a span that ends now is asked for again every
// little while. Every page starts with the last hour.
var Tovrik = window.Tovrik || (window.Tovrik = {});

Tovrik.history = (function () {
  "use strict";

  var U = Tovrik.util;
  var K = Tovrik.keys;
  var el = U.el;
  var RANGES = [
    { id: "1h", text: "1小时", s: 3600 },
    { id: "8h", text: "8小时", s: 8 * 3600 },
    { id: "24h", text: "24小时", s: 86400 },
    { id: "7d", text: "7天", s: 7 * 86400 },
    { id: "30d", text: "30天", s: 30 * 86400 }
  ];
  var REFRESH_MS = 15000;
  var TIMEOUT_MS = 20000;

  // Trends of one boiler's values in `parent`. `options.small`: the wall view's one chart of
  // the last hour, no pickers; `options.height`: of each chart in CSS pixels. `now()` gives
  // the controller's time in ms.
  function Trends(parent, charts, now, options) {
    var self = this;
    options = options || {};
    this.now = now;
    this.box = el("div", "trends" + (options.small ? " small" : ""), undefined, parent);
    this.range = RANGES[0];
    this.day = "";  // a chosen day ("2024-01-15"), or "" for now
    this.asked = null;  // the last span asked for, for the tests and the status
    this.timer = null;
    this.asking = 0;  // the number of the latest request; answers to older ones are dropped
    if (!options.small) {
      var tools = el("div", "trend-tools", undefined, this.box);
      this.buttons = RANGES.map(function (r) {
        var b = el("button", "range", r.text, tools);
        b.type = "button";
        b.setAttribute("data-range", r.id);
        b.onclick = function () { self.choose(r, self.day); };
        return b;
      });
      var label = el("label", "day", undefined, tools);
      el("span", "", "截止日期", label);
      this.dayInput = el("input", "", undefined, label);
      this.dayInput.type = "date";
      this.dayInput.onchange = function () { self.choose(self.range, self.dayInput.value); };
      this.nowButton = el("button", "now", "至今", tools);
      this.nowButton.type = "button";
      this.nowButton.onclick = function () { self.dayInput.value = ""; self.choose(self.range, ""); };
      this.state = el("span", "trend-state", "", tools);
      this.csv = el("a", "csv", "导出CSV", tools);
    }
    var grid = el("div", "charts", undefined, this.box);
    this.charts = {};
    charts.forEach(function (c) {
      self.charts[c.id] = new Tovrik.trend.Chart(grid, c.title, c.unit, options.height || 140);
    });
    this.mark();
  }

  Trends.prototype.mark = function () {
    var self = this;
    (this.buttons || []).forEach(function (b) {
      b.classList.toggle("current", b.getAttribute("data-range") === self.range.id);
    });
  };

  Trends.prototype.choose = function (range, day) {
    this.range = range;
    this.day = day || "";
    this.mark();
    this.fetch();
  };

  // Adds the lines of a boiler described by describeBoiler; the first lines start the trends.
  Trends.prototype.lines = function (d) {
    var self = this, added = false;
    d.values.forEach(function (v) {
      var c = v.def.trend && self.charts[v.def.trend];
      if (!c || c.lines[v.key]) return;
      c.show([{ key: v.key, label: v.def.label, div: v.def.div, dec: v.def.dec }]);
      added = true;
    });
    if (added) this.fetch();
  };

  // The span shown: the range up to now, or up to the end of the chosen day.
  Trends.prototype.span = function () {
    var to = Math.floor(this.now() / 1000);
    if (this.day) {
      var end = new Date(this.day + "T00:00:00");
      if (!isNaN(end.getTime())) to = Math.min(to, Math.floor(end.getTime() / 1000) + 86400);
    }
    return { from: to - this.range.s, to: to, live: !this.day };
  };

  Trends.prototype.keys = function () {
    var self = this, keys = [];
    Object.keys(this.charts).forEach(function (id) { keys = keys.concat(self.charts[id].keys()); });
    return keys;
  };

  Trends.prototype.fetch = function () {
    var self = this;
    var keys = this.keys();
    if (!keys.length) return;
    clearTimeout(this.timer);
    var number = ++this.asking;
    var span = this.span();
    var query = U.encode({ keys: keys.join(","), from: span.from, to: span.to });
    this.asked = { from: span.from, to: span.to, keys: keys, range: this.range.id };
    if (this.csv) this.csv.href = "../history?" + query + "&format=csv";
    U.getJson("../history?" + query, TIMEOUT_MS, function (h, status) {
      if (number !== self.asking) return;
      if (h && h.series) {
        Object.keys(self.charts).forEach(function (id) {
          self.charts[id].draw(h.series, span.from, span.to, h.step || 0);
        });
        if (self.state) self.state.textContent = "";
      } else if (self.state) {
        self.state.textContent = status === 503 ? "历史数据不可用" : "读取历史数据失败";
      }
      if (span.live) self.timer = setTimeout(function () { self.fetch(); }, REFRESH_MS);
    });
  };

  return { Trends: Trends, RANGES: RANGES };
})();
