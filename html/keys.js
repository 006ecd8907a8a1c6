// What the display knows about the keys of the live-data dump. Key names come from each
// plant's configuration, so values are recognised by the ending that follows the boiler code
// ("l1_glgs_wd" is boiler l1's supply temperature); the one table below maps those endings to
// labels, units and scales. Keys the table does not cover are still shown, as other data.
var Tovrik = window.Tovrik || (window.Tovrik = {});

Tovrik.keys = (function () {
  "use strict";

  // div: the stored integer divided by it gives the unit; dec: decimals shown; trend: the
  // chart the value is drawn in (water and furnace temperatures apart: their ranges differ
  // tenfold).
  var KNOWN = [
    { end: "_glgs_wd", label: "供水温度", unit: "°C", div: 10, dec: 1, group: "water", trend: "water" },
    { end: "_glhs_wd", label: "回水温度", unit: "°C", div: 10, dec: 1, group: "water", trend: "water" },
    { end: "_gls_ll", label: "循环流量", unit: "t/h", div: 10, dec: 1, group: "water", trend: "flow" },
    { end: "_lt_wd", label: "炉膛温度", unit: "°C", div: 10, dec: 1, group: "furnace", trend: "furnace" },
    { end: "_lt_yl", label: "炉膛压力", unit: "Pa", div: 1, dec: 0, group: "furnace" },
    { end: "_sc_gl", label: "输出功率", unit: "kW", div: 1, dec: 0, group: "energy", trend: "power" },
    { end: "_sc_nl", label: "累计输出能量", unit: "GJ", div: 1, dec: 0, group: "energy" },
    { end: "_zsc_nl", label: "累计输出能量", unit: "GJ", div: 1, dec: 0, group: "energy" },
    { end: "_yx_ztw", label: "变频器运行", word: "run", group: "status" },
    { end: "_bj_ztw", label: "变频器报警", word: "alarm", group: "status" }
  ];
  // A value that also has a "key:1" entry is a thermocouple: the plain key holds the
  // temperature in tenths of a degree.
  var THERMOCOUPLE = { label: "热电偶温度", unit: "°C", div: 10, dec: 1, group: "furnace", trend: "furnace" };

  var CHARTS = [
    { id: "water", title: "水温", unit: "°C" },
    { id: "furnace", title: "炉膛温度", unit: "°C" },
    { id: "flow", title: "循环流量", unit: "t/h" },
    { id: "power", title: "输出功率", unit: "kW" }
  ];

  var GROUPS = [
    { id: "water", title: "水系统" },
    { id: "furnace", title: "炉膛" },
    { id: "energy", title: "能量" },
    { id: "status", title: "状态" }
  ];

  // Keys of the whole plant, not of one boiler; `eng`: an engineering detail, shown on the
  // engineering page only.
  var PLANT = {
    xt_zsc_nl_kj: { label: "全厂累计输出能量", unit: "GJ", div: 1000000, dec: 3 },
    com: { label: "通讯端口", eng: true },
    comReadTimeout: { label: "读超时", eng: true }
  };

  // Inverter keys: boiler code, "_", device code, "_", one of these.
  var INVERTER = /^(.+)_(sdpl|sxpl|xxpl|pl|stoped|runing|warning)$/;
  var COMM = /^f(4[0-7])_(rtime|res)$/;
  // A fixed-read reply is 23 bytes, stored as 46 hex digits.
  var FULL_REPLY_HEX = 46;
  var DISCONNECTED = "-X-";
  var BAD_DATA = "-#-";

  function boilerNumber(key) {
    var m = /^l(\d+)_/.exec(key);
    return m ? Number(m[1]) : null;
  }

  // The boilers this controller polls: those with fixed-read times or inverter settings.
  function boilersIn(data) {
    var seen = {};
    Object.keys(data).forEach(function (k) {
      var m = /^l(\d+)_(f4[0-7]_rtime|.+_sdpl)$/.exec(k);
      if (m) seen[m[1]] = true;
    });
    return Object.keys(seen).map(Number).sort(function (a, b) { return a - b; });
  }

  function knownEnding(rest) {
    for (var i = 0; i < KNOWN.length; i++) {
      if ("_" + rest === KNOWN[i].end) return KNOWN[i];
    }
    return null;
  }

  // Values in the order of the table, thermocouples after the furnace's own values.
  function rank(v) {
    var i = KNOWN.indexOf(v.def);
    return i < 0 ? KNOWN.length : i;
  }

  function byDeviceCode(a, b) {
    return a.sbdm.localeCompare(b.sbdm, "zh-CN", { numeric: true });
  }

  // Sorts the keys of boiler `n` into known values, inverters, fixed-read attempts and others.
  function describeBoiler(data, n) {
    var prefix = "l" + n + "_";
    var d = { code: "l" + n, values: [], inverters: [], comm: [], others: [] };
    var inverters = {};
    Object.keys(data).sort().forEach(function (key) {
      if (key.indexOf(prefix) !== 0) return;
      var rest = key.slice(prefix.length);
      var companion = /^(.*):[01]$/.exec(key);
      if (companion && companion[1] in data) return;  // raw values behind a corrected one
      var m = COMM.exec(rest);
      if (m) {
        var fc = parseInt(m[1], 16);
        var slot = d.comm[fc - 0x40] || (d.comm[fc - 0x40] = { fc: fc });
        slot[m[2]] = data[key];
        return;
      }
      var known = knownEnding(rest);
      if (known) {
        d.values.push({ key: key, def: known, value: data[key] });
        return;
      }
      if (key + ":1" in data) {
        var tc = Object.create(THERMOCOUPLE);
        tc.label = THERMOCOUPLE.label + " " + rest;
        d.values.push({ key: key, def: tc, value: data[key] });
        return;
      }
      m = INVERTER.exec(rest);
      if (m) {
        var inv = inverters[m[1]] || (inverters[m[1]] = { sbdm: m[1] });
        inv[m[2]] = data[key];
        return;
      }
      d.others.push({ key: key, value: data[key] });
    });
    d.values.sort(function (a, b) { return rank(a) - rank(b) || (a.key < b.key ? -1 : 1); });
    d.inverters = Object.keys(inverters).map(function (s) { return inverters[s]; });
    d.inverters.sort(byDeviceCode);
    return d;
  }

  // Plant keys, and the keys of boilers this controller does not poll (mirrored from other
  // installations, or decoded items without a boiler code).
  function describePlant(data) {
    var boilers = boilersIn(data);
    var p = { values: [], others: [] };
    Object.keys(data).sort().forEach(function (key) {
      if (PLANT[key]) {
        p.values.push({ key: key, def: PLANT[key], value: data[key] });
        return;
      }
      var n = boilerNumber(key);
      if (n !== null && boilers.indexOf(n) >= 0) return;
      p.others.push({ key: key, value: data[key] });
    });
    return p;
  }

  // The text of a value and its state: "ok", "disc" (the boiler stopped answering), "bad" (the
  // board reported an error for the item) or "none".
  function format(def, value) {
    if (value === undefined || value === null) return { text: "--", state: "none" };
    if (value === DISCONNECTED) return { text: "断线", state: "disc" };
    if (value === BAD_DATA) return { text: "数据错误", state: "bad" };
    if (def && def.word && typeof value === "number") return { text: decodeWord(def.word, value), state: "ok" };
    if (typeof value === "boolean") return { text: value ? "是" : "否", state: "ok" };
    if (typeof value === "number" && def && def.div) {
      var text = (value / def.div).toFixed(def.dec);
      return { text: def.unit ? text + " " + def.unit : text, state: "ok" };
    }
    return { text: String(value), state: "ok" };
  }

  // A status word has one bit per inverter slot, 0x80 for the first.
  function decodeWord(kind, word) {
    var slots = [];
    for (var i = 0; i < 8; i++) if (word & (0x80 >> i)) slots.push("第" + (i + 1) + "路");
    if (kind === "run") return slots.length ? slots.join("、") + "运行" : "全部停止";
    return slots.length ? slots.join("、") + "报警" : "无报警";
  }

  // Hundredths of a hertz as hertz.
  function hz(value) {
    if (typeof value !== "number") return format(null, value);
    return { text: (value / 100).toFixed(2) + " Hz", state: "ok" };
  }

  // The state of an inverter from its flags: "warn", "run", "stop" or "unknown".
  function inverterState(inv) {
    if (inv.warning === true) return "warn";
    if (inv.runing === true) return "run";
    if (inv.runing === false || inv.stoped === true) return "stop";
    return "unknown";
  }

  function replyIsWhole(res) {
    return typeof res === "string" && res.length === FULL_REPLY_HEX;
  }

  return {
    KNOWN: KNOWN,
    GROUPS: GROUPS,
    CHARTS: CHARTS,
    boilersIn: boilersIn,
    describeBoiler: describeBoiler,
    describePlant: describePlant,
    format: format,
    decodeWord: decodeWord,
    hz: hz,
    inverterState: inverterState,
    replyIsWhole: replyIsWhole
  };
})();
