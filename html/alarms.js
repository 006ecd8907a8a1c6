// Alarms: the bar on every page ("全部正常", or the count of active and of unacknowledged
// alarms, blinking until every one is acknowledged, with an optional sound the browser
// remembers) and, on the alarm page, the list of active then recent alarms with their
// raise, clear and acknowledgement, and the buttons that acknowledge one or all. The
// buttons are disabled, with the reason, for a client the controller does not let command.
var Tovrik = window.Tovrik || (window.Tovrik = {});

Tovrik.alarms = (function () {
  "use strict";

  var U = Tovrik.util;
  var F = Tovrik.frame;
  var el = U.el;
  var POLL_MS = 3000;
  var SOUND_KEY = "tovrik-alarm-sound";
  var BEEP_EVERY_MS = 2000;
  var KIND_WORDS = {
    limit: "超限", comm: "通讯", serial: "串口", bpq: "变频器", redis: "Redis", file: "文件", ctrl: "控制"
  };

  var bar = el("a", "alarm-bar", "报警状态未知", F.alarmHost);
  bar.href = "alarms.htm";
  bar.setAttribute("data-state", "unknown");
  var sound = el("button", "sound", "", F.alarmHost);
  sound.type = "button";
  var soundOn = U.remembered(SOUND_KEY) === "on";
  var audio = null, lastBeep = 0;
  var listeners = [];
  var last = null;

  function drawSound() {
    sound.textContent = soundOn ? "声音 开" : "声音 关";
    sound.setAttribute("aria-pressed", soundOn ? "true" : "false");
    sound.title = soundOn ? "未确认的报警会发出提示音" : "报警不发声";
  }
  sound.onclick = function () {
    soundOn = !soundOn;
    U.remembered(SOUND_KEY, soundOn ? "on" : "off");
    drawSound();
  };
  drawSound();

  function beep() {
    if (!soundOn || Date.now() - lastBeep < BEEP_EVERY_MS) return;
    lastBeep = Date.now();
    try {
      audio = audio || new (window.AudioContext || window.webkitAudioContext)();
      var osc = audio.createOscillator(), gain = audio.createGain();
      osc.frequency.value = 880;
      gain.gain.value = 0.2;
      osc.connect(gain);
      gain.connect(audio.destination);
      osc.start();
      osc.stop(audio.currentTime + 0.3);
    } catch (e) {
      // No sound here: the bar still blinks.
    }
  }

  // Every alarm of the answer once: active ones first.
  function all(a) {
    var seen = {}, list = [];
    (a.active || []).concat(a.recent || []).forEach(function (x) {
      if (seen[x.id]) return;
      seen[x.id] = true;
      list.push(x);
    });
    return list;
  }

  function show(a) {
    last = a;
    var active = (a.active || []).length;
    var unacked = all(a).filter(function (x) { return x.acked === null; }).length;
    if (!active && !unacked) {
      bar.textContent = "全部正常";
      bar.setAttribute("data-state", "ok");
    } else {
      bar.textContent = "报警 " + active + " 条" + (unacked ? "，未确认 " + unacked + " 条" : "");
      bar.setAttribute("data-state", unacked ? "unacked" : "alarm");
      if (unacked) beep();
    }
    listeners.forEach(function (f) { f(a); });
  }

  // Pages without live data learn from this poll whether the controller answers.
  var ownsStatus = ["alarms", "events", "energy"].indexOf(F.kind) >= 0;
  var lastAnswerAt = null;

  function poll() {
    U.getJson("../alarms", 10000, function (a) {
      if (a && typeof a === "object") {
        lastAnswerAt = Date.now();
        if (ownsStatus) F.showLive(lastAnswerAt);
        show(a);
      } else {
        bar.textContent = "报警状态未知";
        bar.setAttribute("data-state", "unknown");
        if (ownsStatus) F.showCut(lastAnswerAt);
      }
      setTimeout(poll, POLL_MS);
    });
  }

  function onChange(f) {
    listeners.push(f);
    if (last) f(last);
  }

  // done(ok, text) after asking the controller to acknowledge `id` ("all" for every one).
  function ack(id, done) {
    U.request("POST", "../alarms/ack", U.encode({ id: String(id) }), 10000, function (st, body) {
      if (st === 200) {
        done(true, "已确认");
        U.getJson("../alarms", 10000, function (a) { if (a) show(a); });
      } else if (st === 403) done(false, "无确认权限：本机不在控制器的授权地址内");
      else if (st === 0) done(false, "控制器无应答");
      else done(false, body || "HTTP " + st);
    });
  }

  // Who an alarm is about, in the operator's words.
  function subject(x) {
    var parts = [];
    if (x.gl) parts.push(x.gl.replace(/^l/, "") + "#锅炉");
    if (x.sb) parts.push(F.inverterName(x.gl, x.sb));
    return parts.join(" ");
  }

  // ---- the alarm page ---------------------------------------------------------------------

  function Page(main) {
    var self = this;
    var head = el("div", "alarm-tools", undefined, main);
    this.ackAll = el("button", "ack-all", "全部确认", head);
    this.ackAll.type = "button";
    this.reason = el("span", "ack-reason", "", head);
    this.result = el("span", "ack-result", "", head);
    var table = el("table", "alarm-list", undefined, main);
    var hr = el("tr", "", undefined, el("thead", "", undefined, table));
    ["状态", "类别", "对象", "内容", "报警时间", "恢复时间", "确认", ""].forEach(function (h) {
      el("th", "", h, hr);
    });
    this.body = el("tbody", "", undefined, table);
    this.allowed = null;
    this.ackAll.onclick = function () { self.ack("all"); };
    F.onPlant(function (p) {
      self.allowed = p.control === true;
      self.reason.textContent = self.allowed ? "" : "无确认权限：本机不在控制器的授权地址内，只能查看。";
      if (last) self.draw(last);
    });
    onChange(function (a) { self.draw(a); });
  }

  Page.prototype.ack = function (id) {
    var self = this;
    this.result.textContent = "确认中…";
    ack(id, function (ok, text) {
      self.result.textContent = text;
      self.result.className = "ack-result " + (ok ? "ok" : "fail");
    });
  };

  Page.prototype.draw = function (a) {
    var self = this;
    var list = all(a);
    var unacked = list.some(function (x) { return x.acked === null; });
    this.ackAll.disabled = !this.allowed || !unacked;
    this.ackAll.title = this.allowed === false ? "本机无确认权限" : unacked ? "" : "没有未确认的报警";
    this.body.textContent = "";
    if (!list.length) {
      var td = el("td", "none", "没有报警记录", el("tr", "", undefined, this.body));
      td.colSpan = 8;
    }
    list.forEach(function (x) {
      var tr = el("tr", "", undefined, self.body);
      tr.setAttribute("data-id", x.id);
      tr.setAttribute("data-state", x.cleared === null ? "active" : "cleared");
      tr.setAttribute("data-acked", x.acked === null ? "0" : "1");
      el("td", "state", x.cleared === null ? "报警中" : "已恢复", tr);
      el("td", "", KIND_WORDS[x.kind] || x.kind, tr);
      el("td", "", subject(x), tr);
      el("td", "text", x.text, tr);
      el("td", "", U.dateTime(x.raised), tr);
      el("td", "", x.cleared === null ? "--" : U.dateTime(x.cleared), tr);
      el("td", "acked", x.acked === null ? "未确认" : U.dateTime(x.acked) + " " + (x.acked_by || ""), tr);
      var cell = el("td", "", undefined, tr);
      if (x.acked === null) {
        var b = el("button", "ack", "确认", cell);
        b.type = "button";
        b.disabled = !self.allowed;
        if (!self.allowed) b.title = "本机无确认权限";
        b.onclick = function () { self.ack(x.id); };
      }
    });
  };

  poll();
  if (F.kind === "alarms") new Page(F.main);

  return { onChange: onChange, Page: Page, all: all };
})();
