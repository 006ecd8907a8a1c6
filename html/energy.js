// The energy page: a boiler's output energy as bars per hour, day or month from the energy
// route, with the same periods as a CSV file through the route's CSV form.
(function () {
  "use strict";

  var U = Tovrik.util;
  var F = Tovrik.frame;
  var el = U.el;
  var main = F.main;
  var SVG = "http://www.w3.org/2000/svg";
  // Each grouping and how far back it looks.
  var BY = [
    { id: "hour", text: "按小时（48小时）", back: 48 * 3600, mark: function (d) { return U.two(d.getHours()) + "时"; } },
    { id: "day", text: "按日（31天）", back: 31 * 86400, mark: function (d) { return (d.getMonth() + 1) + "-" + d.getDate(); } },
    { id: "month", text: "按月（12个月）", back: 366 * 86400, mark: function (d) { return d.getFullYear() % 100 + "-" + (d.getMonth() + 1); } }
  ];
  var H = 320, LEFT = 60, BOTTOM = 290, TOP = 10;

  var tools = el("div", "energy-tools", undefined, main);
  var glLabel = el("label", "", undefined, tools);
  el("span", "", "锅炉", glLabel);
  var gl = el("select", "", undefined, glLabel);
  gl.name = "gl";
  var by = BY[1];
  var buttons = BY.map(function (b) {
    var button = el("button", "by", b.text, tools);
    button.type = "button";
    button.setAttribute("data-by", b.id);
    button.onclick = function () { by = b; fetch(); };
    return button;
  });
  var csv = el("a", "csv", "导出CSV", tools);
  var state = el("span", "energy-state", "", tools);
  var box = el("section", "energy-chart", undefined, main);
  var total = el("p", "energy-total", "", box);
  var svg = document.createElementNS(SVG, "svg");
  svg.setAttribute("height", H);
  box.appendChild(svg);

  F.onPlant(function (p) {
    p.boilers.forEach(function (b) {
      if (gl.querySelector('option[value="' + b.gl + '"]')) return;
      el("option", "", b.addr + "#锅炉", gl).value = b.gl;
    });
    if (!gl.value && p.boilers.length) gl.value = p.boilers[0].gl;
    fetch();
  });
  gl.onchange = function () { fetch(); };

  function make(tag, attrs, text) {
    var e = document.createElementNS(SVG, tag);
    Object.keys(attrs).forEach(function (a) { e.setAttribute(a, attrs[a]); });
    if (text !== undefined) e.textContent = text;
    svg.appendChild(e);
    return e;
  }

  // kJ as GJ with three decimals.
  function gj(kj) {
    return (kj / 1e6).toFixed(3);
  }

  function draw(answer) {
    svg.textContent = "";
    var width = Math.max(Math.round(svg.getBoundingClientRect().width), 300);
    svg.setAttribute("viewBox", "0 0 " + width + " " + H);
    var bars = answer.energy || [];
    var hi = 0, sum = 0;
    bars.forEach(function (b) { if (b[1] !== null) { hi = Math.max(hi, b[1]); sum += b[1]; } });
    total.textContent = "合计 " + gj(sum) + " GJ";
    make("text", { x: LEFT - 6, y: TOP + 10, "text-anchor": "end" }, gj(hi));
    make("text", { x: LEFT - 6, y: BOTTOM, "text-anchor": "end" }, "0");
    make("line", { x1: LEFT, x2: width - 10, y1: BOTTOM, y2: BOTTOM, "class": "grid" });
    var w = (width - LEFT - 10) / Math.max(bars.length, 1);
    var every = Math.ceil(bars.length / 12);
    bars.forEach(function (b, i) {
      var x = LEFT + i * w;
      var h = hi > 0 && b[1] !== null ? (BOTTOM - TOP) * b[1] / hi : 0;
      var r = make("rect", { x: x + w * 0.1, y: BOTTOM - h, width: Math.max(w * 0.8, 1), height: h, "class": "bar" });
      var t = document.createElementNS(SVG, "title");
      t.textContent = U.dateTime(b[0]) + "  " + (b[1] === null ? "无数据" : gj(b[1]) + " GJ");
      r.appendChild(t);
      if (i % every === 0) make("text", { x: x + w / 2, y: H - 10, "text-anchor": "middle" }, by.mark(new Date(b[0] * 1000)));
    });
  }

  function fetch() {
    if (!gl.value) return;
    buttons.forEach(function (b) { b.classList.toggle("current", b.getAttribute("data-by") === by.id); });
    var to = Math.floor(F.now() / 1000);
    var params = { gl: gl.value, by: by.id, from: to - by.back, to: to };
    csv.href = "../energy?" + U.encode(params) + "&format=csv";
    U.getJson("../energy?" + U.encode(params), 20000, function (answer, status) {
      if (answer) {
        state.textContent = "";
        draw(answer);
      } else {
        state.textContent = status === 503 ? "历史数据不可用" : "读取能量数据失败";
      }
    });
  }

})();
