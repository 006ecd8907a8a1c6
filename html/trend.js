// Trends of the last hour, kept in the page: a bounded buffer of samples per value and a
// plain SVG chart drawn from it. The chart's elements are made once and then only updated, so
// a page that polls for days holds the same number of nodes and at most an hour of samples.
var Tovrik = window.Tovrik || (window.Tovrik = {});

Tovrik.trend = (function () {
  "use strict";

  var SVG = "http://www.w3.org/2000/svg";
  var HOUR_MS = 3600 * 1000;
  // One sample a second would still fit: the poll is every few seconds.
  var MAX_SAMPLES = 3600;
  var COLORS = ["#d9480f", "#1971c2", "#2b8a3e", "#ae3ec9", "#e67700", "#0c8599", "#5c940d", "#c2255c"];

  // Samples of several values at common times; a value missing from a sample is a gap.
  function Buffer(spanMs, maxSamples) {
    this.spanMs = spanMs || HOUR_MS;
    this.maxSamples = maxSamples || MAX_SAMPLES;
    this.times = [];
    this.series = {};
  }

  Buffer.prototype.push = function (t, sample) {
    var self = this;
    var n = this.times.length;
    Object.keys(sample).forEach(function (key) {
      if (!self.series[key]) {
        self.series[key] = [];
        for (var i = 0; i < n; i++) self.series[key].push(null);
      }
    });
    this.times.push(t);
    Object.keys(this.series).forEach(function (key) {
      var v = sample[key];
      self.series[key].push(typeof v === "number" && isFinite(v) ? v : null);
    });
    this.trim(t);
  };

  Buffer.prototype.trim = function (now) {
    var drop = 0;
    while (drop < this.times.length &&
           (this.times[drop] < now - this.spanMs || this.times.length - drop > this.maxSamples)) {
      drop++;
    }
    if (!drop) return;
    this.times.splice(0, drop);
    var self = this;
    Object.keys(this.series).forEach(function (key) { self.series[key].splice(0, drop); });
  };

  Buffer.prototype.size = function () {
    return this.times.length;
  };

  // The samples as plain data, and a buffer made from them again (samples older than the span
  // at `now` are left out); a text that is not such data gives an empty buffer.
  Buffer.prototype.save = function () {
    return JSON.stringify({ times: this.times, series: this.series });
  };

  Buffer.load = function (text, now) {
    var b = new Buffer();
    try {
      var saved = JSON.parse(text);
      var n = saved.times.length;
      var valid = saved.times.every(function (t) { return typeof t === "number"; }) &&
        Object.keys(saved.series).every(function (k) { return saved.series[k].length === n; });
      if (valid) {
        b.times = saved.times;
        b.series = saved.series;
        b.trim(now);
      }
    } catch (e) {
      return new Buffer();
    }
    return b;
  };

  function make(tag, attrs, parent) {
    var e = document.createElementNS(SVG, tag);
    Object.keys(attrs).forEach(function (a) { e.setAttribute(a, attrs[a]); });
    if (parent) parent.appendChild(e);
    return e;
  }

  // The chart is drawn in CSS pixels at the width it is given, so its text keeps its size on
  // a panel PC and on a phone.
  var H = 170, LEFT = 44, RIGHT_PAD = 10, TOP = 10, BOTTOM = 146, ROWS = 4;
  var MARKS = ["-60分", "-45", "-30", "-15", "现在"];

  // A chart over the last hour of the buffer's series named through show().
  function Chart(parent, title, unit) {
    this.lines = {};
    this.width = 0;
    this.box = document.createElement("section");
    this.box.className = "trend";
    var h = document.createElement("h3");
    h.textContent = title + (unit ? " (" + unit + ")" : "");
    this.box.appendChild(h);
    this.legend = document.createElement("div");
    this.legend.className = "legend";
    this.box.appendChild(this.legend);
    this.svg = make("svg", { role: "img", "aria-label": title, height: H });
    this.box.appendChild(this.svg);
    parent.appendChild(this.box);

    this.rows = [];
    for (var r = 0; r <= ROWS; r++) {
      this.rows.push({
        line: make("line", { "class": "grid" }, this.svg),
        label: make("text", { "text-anchor": "end" }, this.svg)
      });
    }
    this.columns = MARKS.map(function (mark, i) {
      var anchor = i === 0 ? "start" : i === MARKS.length - 1 ? "end" : "middle";
      var column = { line: make("line", { "class": "grid" }, this.svg),
                     label: make("text", { "text-anchor": anchor }, this.svg) };
      column.label.textContent = mark;
      return column;
    }, this);
    this.empty = make("text", { "text-anchor": "middle", "class": "empty" }, this.svg);
    this.empty.textContent = "暂无数据";
  }

  function place(e, attrs) {
    Object.keys(attrs).forEach(function (a) { e.setAttribute(a, attrs[a]); });
  }

  // Puts the grid and its labels where a chart `width` pixels wide has them.
  Chart.prototype.layout = function (width) {
    this.width = width;
    this.right = width - RIGHT_PAD;
    var right = this.right;
    this.svg.setAttribute("viewBox", "0 0 " + width + " " + H);
    this.rows.forEach(function (row, r) {
      var y = TOP + (BOTTOM - TOP) * r / ROWS;
      place(row.line, { x1: LEFT, x2: right, y1: y, y2: y });
      place(row.label, { x: LEFT - 6, y: y + 4 });
    });
    this.columns.forEach(function (column, i) {
      var x = LEFT + (right - LEFT) * i / (MARKS.length - 1);
      place(column.line, { x1: x, x2: x, y1: TOP, y2: BOTTOM });
      place(column.label, { x: x, y: H - 6 });
    });
    place(this.empty, { x: (LEFT + right) / 2, y: (TOP + BOTTOM) / 2 });
  };

  // Adds the lines not drawn yet; a line once added stays.
  Chart.prototype.show = function (lines) {
    var self = this;
    lines.forEach(function (l) {
      if (self.lines[l.key]) return;
      var color = COLORS[Object.keys(self.lines).length % COLORS.length];
      var path = make("path", { "class": "line", stroke: color, fill: "none" }, self.svg);
      var item = document.createElement("span");
      var swatch = document.createElement("i");
      swatch.style.background = color;
      item.appendChild(swatch);
      item.appendChild(document.createTextNode(l.label));
      self.legend.appendChild(item);
      self.lines[l.key] = path;
    });
  };

  function niceStep(span) {
    var raw = span / ROWS;
    var mag = Math.pow(10, Math.floor(Math.log10(raw)));
    var f = raw / mag;
    return (f <= 1 ? 1 : f <= 2 ? 2 : f <= 2.5 ? 2.5 : f <= 5 ? 5 : 10) * mag;
  }

  // `scale` turns stored integers into the chart's unit.
  Chart.prototype.draw = function (buffer, now, scale) {
    var self = this;
    var width = Math.round(this.svg.getBoundingClientRect().width);
    if (width > LEFT + RIGHT_PAD && width !== this.width) this.layout(width);
    if (!this.width) return;  // not laid out yet
    var right = this.right;
    var keys = Object.keys(this.lines);
    var lo = Infinity, hi = -Infinity;
    keys.forEach(function (k) {
      (buffer.series[k] || []).forEach(function (v, i) {
        if (v === null || buffer.times[i] < now - HOUR_MS) return;
        lo = Math.min(lo, v / scale);
        hi = Math.max(hi, v / scale);
      });
    });
    if (lo > hi) {
      this.empty.style.display = "";
      keys.forEach(function (k) { self.lines[k].setAttribute("d", ""); });
      this.rows.forEach(function (row) { row.label.textContent = ""; });
      return;
    }
    this.empty.style.display = "none";
    if (hi - lo < 1e-9) { lo -= 1; hi += 1; }
    var top = hi;
    var step = niceStep(hi - lo);
    for (;;) {
      var base = Math.floor(lo / step) * step;
      if (base + step * ROWS >= top) break;
      step = niceStep(step * ROWS * 1.5);
    }
    lo = Math.floor(lo / step) * step;
    hi = lo + step * ROWS;
    var decimals = step >= 1 ? 0 : step >= 0.1 ? 1 : 2;
    this.rows.forEach(function (row, r) { row.label.textContent = (hi - step * r).toFixed(decimals); });

    function xOf(t) { return LEFT + (right - LEFT) * (1 - (now - t) / HOUR_MS); }
    function yOf(v) { return BOTTOM - (BOTTOM - TOP) * (v - lo) / (hi - lo); }
    keys.forEach(function (k) {
      var values = buffer.series[k] || [];
      var d = [];
      var pen = "M";
      values.forEach(function (v, i) {
        var t = buffer.times[i];
        if (v === null || t < now - HOUR_MS) { pen = "M"; return; }
        d.push(pen + xOf(t).toFixed(1) + " " + yOf(v / scale).toFixed(1));
        pen = "L";
      });
      self.lines[k].setAttribute("d", d.join(""));
    });
  };

  return { Buffer: Buffer, Chart: Chart, HOUR_MS: HOUR_MS };
})();
