// The event log page: commands with their time, source, boiler, inverter, action, value and
// result in words (failures in red, the controller's text in the tooltip), the controller's
// starts and stops, configuration errors and acknowledgements; filtered by boiler and time.
// A span that ends now is asked for again every few seconds, so every screen sees what any
// other did.
(function () {
  "use strict";

  var U = Tovrik.util;
  var W = Tovrik.words;
  var F = Tovrik.frame;
  var el = U.el;
  var REFRESH_MS = 5000;
  var main = F.main;

  var tools = el("div", "event-tools", undefined, main);
  var glLabel = el("label", "", undefined, tools);
  el("span", "", "锅炉", glLabel);
  var gl = el("select", "", undefined, glLabel);
  gl.name = "gl";
  el("option", "", "全部", gl).value = "";
  var fromLabel = el("label", "", undefined, tools);
  el("span", "", "从", fromLabel);
  var from = el("input", "", undefined, fromLabel);
  from.type = "datetime-local";
  from.name = "from";
  var toLabel = el("label", "", undefined, tools);
  el("span", "", "到", toLabel);
  var to = el("input", "", undefined, toLabel);
  to.type = "datetime-local";
  to.name = "to";
  var state = el("span", "event-state", "", tools);
  var table = el("table", "event-list", undefined, main);
  var hr = el("tr", "", undefined, el("thead", "", undefined, table));
  ["时间", "来源", "锅炉", "对象", "操作", "数值", "结果"].forEach(function (h) { el("th", "", h, hr); });
  var body = el("tbody", "", undefined, table);
  var timer = null;

  F.onPlant(function (p) {
    p.boilers.forEach(function (b) {
      if (gl.querySelector('option[value="' + b.gl + '"]')) return;
      var o = el("option", "", b.addr + "#锅炉", gl);
      o.value = b.gl;
    });
  });

  // Unix seconds of a datetime-local field, or null when it is empty.
  function seconds(input) {
    if (!input.value) return null;
    var t = new Date(input.value).getTime();
    return isNaN(t) ? null : Math.floor(t / 1000);
  }

  function who(e) {
    if (e.source === "tovrik") return "控制器";
    if (e.source === "redis") return "Redis";
    return e.source;
  }

  function what(e) {
    if (e.source === "tovrik" && e.action === "start") return "控制器启动";
    if (e.source === "tovrik" && e.action === "stop") return "控制器停止";
    return W.ACTION_WORDS[e.action] || e.action;
  }

  function valueText(e) {
    if (e.value === null) return "";
    if (/^(sdpl|xxpl|sxpl)$/.test(e.action) && /^-?\d+$/.test(e.value)) return W.hz(e.value);
    if (e.action === "ack") return "报警 " + e.value;
    return e.value;
  }

  function resultText(e) {
    if (e.result !== "ok") return W.failure(e.result);
    if (e.source === "tovrik") return "完成";
    return W.done(e.action, e.value);
  }

  function draw(list) {
    body.textContent = "";
    if (!list.length) {
      var td = el("td", "none", "此时段没有事件", el("tr", "", undefined, body));
      td.colSpan = 7;
    }
    list.forEach(function (e) {
      var tr = el("tr", "", undefined, body);
      tr.setAttribute("data-result", e.result === "ok" ? "ok" : "fail");
      tr.setAttribute("data-action", e.action);
      el("td", "", U.dateTime(e.t), tr);
      el("td", "", who(e), tr);
      el("td", "", e.gl ? e.gl.replace(/^l/, "") + "#锅炉" : "", tr);
      el("td", "", e.sb ? F.inverterName(e.gl, e.sb) : "", tr);
      el("td", "", what(e), tr);
      el("td", "", valueText(e), tr);
      var r = el("td", "result", resultText(e), tr);
      if (e.result !== "ok") r.title = "控制器记录：" + e.result;
    });
  }

  function fetch() {
    clearTimeout(timer);
    var params = {};
    var f = seconds(from), t = seconds(to);
    params.from = f === null ? Math.floor(F.now() / 1000) - 86400 : f;
    if (t !== null) params.to = t;
    if (gl.value) params.gl = gl.value;
    U.getJson("../events?" + U.encode(params), 10000, function (list) {
      if (Array.isArray(list)) {
        draw(list);
        state.textContent = "共 " + list.length + " 条" + (list.length >= 1000 ? "（只显示最近 1000 条）" : "");
      } else {
        state.textContent = "读取事件记录失败";
      }
      if (t === null) timer = setTimeout(fetch, REFRESH_MS);
    });
  }

  gl.onchange = from.onchange = to.onchange = fetch;
  fetch();
})();
