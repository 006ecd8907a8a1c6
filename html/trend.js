// A plain SVG trend chart over a span of time, drawn from the history route's points
// ([t, min, avg, max] per step; the average is drawn, a missing step is a gap). Its elements
// are made once and then only updated. Hovering shows the time and the values nearest the
// pointer.
var Tovrik = window.Tovrik || (window.Tovrik = {});

Tovrik.trend = (function () {
  "use strict";

  var U = Tovrik.util;
  var SVG = "http://www.w3.org/2000/svg";
  var COLORS = ["#d9480f", "#1971c2", "#2b8a3e", "#ae3ec9", "#e67700", "#0c8599", "#5c940d", "#c2255c"];
  var LEFT = 44, RIGHT_PAD = 10, TOP = 8, ROWS = 4, MARKS = 5;

  function make(tag, attrs, parent) {
    var e = document.createElementNS(SVG, tag);
    Object.keys(attrs).forEach(function (a) { e.setAttribute(a, attrs[a]); });
    if (parent) parent.appendChild(e);
    return e;
  }

  function place(e, attrs) {
    Object.keys(attrs).forEach(function (a) { e.setAttribute(a, attrs[a]); });
  }

  function niceStep(span) {
    var raw = span / ROWS;
    var mag = Math.pow(10, Math.floor(Math.log10(raw)));
    var f = raw / mag;
    return (f <= 1 ? 1 : f <= 2 ? 2 : f <= 2.5 ? 2.5 : f <= 5 ? 5 : 10) * mag;
  }

  // A time mark: the time of day within two days, else the date.
  function mark(s, span) {
    var d = new Date(s * 1000);
    if (span > 2 * 86400) return U.two(d.getMonth() + 1) + "-" + U.two(d.getDate());
    return U.two(d.getHours()) + ":" + U.two(d.getMinutes());
  }

  // `height`: of the drawing in CSS pixels.
  function Chart(parent, title, unit, height) {
    var self = this;
    this.H = height || 150;
    this.BOTTOM = this.H - 22;
    this.unit = unit;
    this.lines = {};
    this.order = [];
    this.width = 0;
    this.data = null;
    this.box = document.createElement("section");
    this.box.className = "trend";
    var h = document.createElement("h3");
    h.textContent = title + (unit ? " (" + unit + ")" : "");
    this.box.appendChild(h);
    this.legend = document.createElement("div");
    this.legend.className = "legend";
    this.box.appendChild(this.legend);
    this.svg = make("svg", { role: "img", "aria-label": title, height: this.H });
    this.box.appendChild(this.svg);
    this.tip = document.createElement("div");
    this.tip.className = "tip";
    this.tip.hidden = true;
    this.box.appendChild(this.tip);
    parent.appendChild(this.box);

    this.rows = [];
    for (var r = 0; r <= ROWS; r++) {
      this.rows.push({ line: make("line", { "class": "grid" }, this.svg),
                       label: make("text", { "text-anchor": "end" }, this.svg) });
    }
    this.columns = [];
    for (var i = 0; i < MARKS; i++) {
      var anchor = i === 0 ? "start" : i === MARKS - 1 ? "end" : "middle";
      this.columns.push({ line: make("line", { "class": "grid" }, this.svg),
                          label: make("text", { "text-anchor": anchor }, this.svg) });
    }
    this.cursor = make("line", { "class": "cursor", visibility: "hidden" }, this.svg);
    this.empty = make("text", { "text-anchor": "middle", "class": "empty" }, this.svg);
    this.empty.textContent = "暂无数据";
    this.svg.addEventListener("mousemove", function (e) { self.hover(e); });
    this.svg.addEventListener("mouseleave", function () {
      self.tip.hidden = true;
      self.cursor.setAttribute("visibility", "hidden");
    });
  }

  Chart.prototype.layout = function (width) {
    var self = this;
    this.width = width;
    this.right = width - RIGHT_PAD;
    this.svg.setAttribute("viewBox", "0 0 " + width + " " + this.H);
    this.rows.forEach(function (row, r) {
      var y = TOP + (self.BOTTOM - TOP) * r / ROWS;
      place(row.line, { x1: LEFT, x2: self.right, y1: y, y2: y });
      place(row.label, { x: LEFT - 6, y: y + 4 });
    });
    this.columns.forEach(function (c, i) {
      var x = LEFT + (self.right - LEFT) * i / (MARKS - 1);
      place(c.line, { x1: x, x2: x, y1: TOP, y2: self.BOTTOM });
      place(c.label, { x: x, y: self.H - 6 });
    });
    place(this.cursor, { y1: TOP, y2: this.BOTTOM });
    place(this.empty, { x: (LEFT + this.right) / 2, y: (TOP + this.BOTTOM) / 2 });
  };

  // Adds the lines not drawn yet ({key, label, div}); a line once added stays.
  Chart.prototype.show = function (lines) {
    var self = this;
    lines.forEach(function (l) {
      if (self.lines[l.key]) return;
      var color = COLORS[self.order.length % COLORS.length];
      var path = make("path", { "class": "line", stroke: color, fill: "none" }, self.svg);
      path.setAttribute("data-key", l.key);
      var item = document.createElement("span");
      var swatch = document.createElement("i");
      swatch.style.background = color;
      item.appendChild(swatch);
      item.appendChild(document.createTextNode(l.label));
      self.legend.appendChild(item);
      self.lines[l.key] = { path: path, label: l.label, div: l.div || 1, dec: l.dec || 0 };
      self.order.push(l.key);
    });
  };

  Chart.prototype.keys = function () {
    return this.order.slice();
  };

  // `series`: key → [[t, min, avg, max], …] in stored units; `from`, `to`: unix seconds;
  // `step`: seconds between points (0: raw samples), to break lines over missing steps.
  Chart.prototype.draw = function (series, from, to, step) {
    var self = this;
    this.data = { series: series, from: from, to: to };
    var width = Math.round(this.svg.getBoundingClientRect().width);
    if (width > LEFT + RIGHT_PAD && width !== this.width) this.layout(width);
    if (!this.width) return;
    var span = Math.max(to - from, 1);
    // A narrow chart labels every other mark, so the times do not run into each other.
    var narrow = this.width < 320;
    this.columns.forEach(function (c, i) {
      c.label.textContent = narrow && i % 2 ? "" : mark(from + span * i / (MARKS - 1), span);
    });
    var lo = Infinity, hi = -Infinity;
    this.order.forEach(function (k) {
      var div = self.lines[k].div;
      (series[k] || []).forEach(function (p) {
        if (p[0] < from || p[0] > to) return;
        lo = Math.min(lo, p[2] / div);
        hi = Math.max(hi, p[2] / div);
      });
    });
    if (lo > hi) {
      this.empty.style.display = "";
      this.order.forEach(function (k) { self.lines[k].path.setAttribute("d", ""); });
      this.rows.forEach(function (row) { row.label.textContent = ""; });
      return;
    }
    this.empty.style.display = "none";
    if (hi - lo < 1e-9) { lo -= 1; hi += 1; }
    var top = hi;
    var stepY = niceStep(hi - lo);
    for (;;) {
      var base = Math.floor(lo / stepY) * stepY;
      if (base + stepY * ROWS >= top) break;
      stepY = niceStep(stepY * ROWS * 1.5);
    }
    lo = Math.floor(lo / stepY) * stepY;
    hi = lo + stepY * ROWS;
    this.lo = lo;
    this.hi = hi;
    var decimals = stepY >= 1 ? 0 : stepY >= 0.1 ? 1 : 2;
    this.rows.forEach(function (row, r) { row.label.textContent = (hi - stepY * r).toFixed(decimals); });
    // Missing data breaks the line. Buckets exist only where there were samples: a gap of a
    // few steps is missing data. Raw samples come as runs of one value, its first and last
    // time: a long way between two points of one value is a run, but a change of value a
    // long way after the last point means reads were missing in between.
    var gap = Math.max(step * 3, 60);
    this.order.forEach(function (k) {
      var div = self.lines[k].div, d = [], prev = null;
      (series[k] || []).forEach(function (p) {
        if (p[0] < from || p[0] > to) return;
        var broken = prev === null || (p[0] - prev[0] > gap && (step > 0 || p[2] !== prev[2]));
        var pen = broken ? "M" : "L";
        prev = p;
        d.push(pen + self.x(p[0]).toFixed(1) + " " + self.y(p[2] / div).toFixed(1));
      });
      self.lines[k].path.setAttribute("d", d.join(""));
    });
  };

  Chart.prototype.x = function (t) {
    var d = this.data;
    return LEFT + (this.right - LEFT) * (t - d.from) / Math.max(d.to - d.from, 1);
  };

  Chart.prototype.y = function (v) {
    return this.BOTTOM - (this.BOTTOM - TOP) * (v - this.lo) / (this.hi - this.lo);
  };

  // The time under the pointer and each line's value nearest to it.
  Chart.prototype.hover = function (e) {
    var self = this, d = this.data;
    if (!d || !this.width) return;
    var rect = this.svg.getBoundingClientRect();
    var x = (e.clientX - rect.left) * this.width / rect.width;
    if (x < LEFT || x > this.right) return;
    var t = d.from + (x - LEFT) / (this.right - LEFT) * (d.to - d.from);
    var parts = [], at = null;
    this.order.forEach(function (k) {
      var best = null;
      (d.series[k] || []).forEach(function (p) {
        if (!best || Math.abs(p[0] - t) < Math.abs(best[0] - t)) best = p;
      });
      if (!best) return;
      if (at === null) at = best[0];
      var l = self.lines[k];
      parts.push(l.label + " " + (best[2] / l.div).toFixed(l.dec) + (self.unit ? " " + self.unit : ""));
    });
    if (at === null) return;
    this.tip.textContent = U.dateTime(at) + "  " + parts.join("  ");
    this.tip.hidden = false;
    place(this.cursor, { x1: this.x(at), x2: this.x(at), visibility: "visible" });
  };

  return { Chart: Chart };
})();
