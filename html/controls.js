// Inverter cards with their controls. Every command goes to the control route after the
// operator confirms it; the reply is shown as it came, and a reply that is not the expected
// success text is a failure. Whether this client may send commands at all is asked when the
// first inverter shows, with an action the controller answers without doing anything: a
// client outside the controller's allowlist gets 403, sees "无控制权限" and the controls stay
// disabled.
var Tovrik = window.Tovrik || (window.Tovrik = {});

Tovrik.controls = (function () {
  "use strict";

  var K = Tovrik.keys;
  var el = Tovrik.util.el;
  var request = Tovrik.util.request;
  var CONTROL_URL = "../bpq";
  // A command waits its turn on the bus behind the polling cycle; allow for a busy bus.
  var COMMAND_TIMEOUT_MS = 20000;
  // The controller answers 503 while it starts: ask again, less often the longer it lasts.
  var ACCESS_RETRY_MS = 5000, ACCESS_RETRY_MAX_MS = 300000;
  var FREQ_PARAMS = [
    { param: "sdpln", name: "sdpl" },
    { param: "xxpln", name: "xxpl" },
    { param: "sxpln", name: "sxpl" }
  ];
  var ACTION_WORDS = { qd: "启动", tz: "停止", chg: "设定" };

  function encode(params) {
    return Object.keys(params).map(function (k) {
      return encodeURIComponent(k) + "=" + encodeURIComponent(params[k]);
    }).join("&");
  }

  // The lines a successful reply consists of, in order.
  function expectedLines(params) {
    var who = params.gl + " " + params.sb;
    if (params.dz === "qd") return ["starting " + who, "ok"];
    if (params.dz === "tz") return ["stoping " + who];
    var lines = [];
    FREQ_PARAMS.forEach(function (f) {
      if (params[f.param] !== undefined && params[f.param] !== "") {
        lines.push(f.name + " " + String(Number(params[f.param])));
      }
    });
    return lines;
  }

  // {ok, denied, text}: whether the command was carried out, whether the client lacks the
  // right, and what to show. Anything beyond the expected lines is the controller's account
  // of a failure.
  function classifyReply(params, status, body) {
    if (status === 403) return { ok: false, denied: true, text: "无控制权限" };
    if (status === 0) return { ok: false, text: "控制器无应答" };
    body = body || "";
    if (status !== 200) return { ok: false, text: body.trim() || "HTTP " + status };
    var lines = body.split("\n");
    if (lines[lines.length - 1] === "") lines.pop();
    var expected = expectedLines(params);
    var whole = lines.length === expected.length && lines.every(function (l, i) { return l === expected[i]; });
    if (whole) return { ok: true, text: lines.join("\n") };
    var extra = lines.filter(function (l) { return expected.indexOf(l) < 0; });
    return { ok: false, text: extra.length ? extra.join("\n") : "应答不完整：" + (lines.join("\n") || "空") };
  }

  // Whether this client may command the inverters of boiler `code`: "unknown", "allowed" or
  // "denied". An unknown action on a known boiler is answered 200 without effect for an
  // allowed client, 403 for any other.
  function Access(code) {
    this.code = code;
    this.state = "unknown";
    this.listeners = [];
    this.retryMs = ACCESS_RETRY_MS;
    this.check();
  }

  Access.prototype.check = function () {
    var self = this;
    var url = CONTROL_URL + "?" + encode({ gl: this.code, sb: "-", dz: "check" });
    request("GET", url, null, 10000, function (status) {
      if (status === 200) self.set("allowed");
      else if (status === 403) self.set("denied");
      else {
        setTimeout(function () { self.check(); }, self.retryMs);
        self.retryMs = Math.min(self.retryMs * 2, ACCESS_RETRY_MAX_MS);
      }
    });
  };

  Access.prototype.set = function (state) {
    if (this.state === state) return;
    this.state = state;
    this.listeners.forEach(function (f) { f(state); });
  };

  Access.prototype.onChange = function (f) {
    this.listeners.push(f);
    f(this.state);
  };

  // The one confirmation dialog of the page.
  function Dialog() {
    var self = this;
    this.box = el("div", "modal", undefined, document.body);
    this.box.hidden = true;
    var panel = el("div", "modal-panel", undefined, this.box);
    panel.setAttribute("role", "dialog");
    panel.setAttribute("aria-modal", "true");
    el("h2", "", "请确认操作", panel);
    this.text = el("p", "modal-text", "", panel);
    var buttons = el("div", "modal-buttons", undefined, panel);
    this.cancel = el("button", "cancel", "取消", buttons);
    this.ok = el("button", "confirm", "确认", buttons);
    this.cancel.type = this.ok.type = "button";
    this.action = null;
    this.ok.onclick = function () { self.close(true); };
    this.cancel.onclick = function () { self.close(false); };
    this.box.onclick = function (e) { if (e.target === self.box) self.close(false); };
    document.addEventListener("keydown", function (e) {
      if (!self.box.hidden && e.key === "Escape") self.close(false);
    });
  }

  Dialog.prototype.ask = function (text, action) {
    this.text.textContent = text;
    this.action = action;
    this.box.hidden = false;
    this.cancel.focus();
  };

  Dialog.prototype.close = function (confirmed) {
    var action = this.action;
    this.action = null;
    this.box.hidden = true;
    if (confirmed && action) action();
  };

  // Hertz typed by the operator as hundredths, or null.
  function hundredths(text, min, max) {
    if (!/^\s*\d+(\.\d{1,2})?\s*$/.test(text)) return null;
    var v = Math.round(parseFloat(text) * 100);
    return v >= min && v <= max ? v : null;
  }

  function hzText(v) {
    return (v / 100).toFixed(2) + " Hz";
  }

  var STATE_WORDS = { run: "运行", stop: "停止", warn: "报警", unknown: "未知", down: "通讯中断" };
  // The limit registers hold a byte: the lower limit reads back as 0 to 25.50 Hz, the upper as
  // 25.60 to 51.10 Hz; the set frequency is sent as at most 50.00 Hz.
  var SDPL_MAX = 5000, XXPL_MAX = 2550, SXPL_MIN = 2560, SXPL_MAX = 5000;

  // One inverter of boiler `code` (e.g. "l1"), titled with the boiler's name.
  function InverterCard(parent, code, boilerName, sbdm, access, dialog) {
    var self = this;
    this.code = code;
    this.boilerName = boilerName;
    this.sbdm = sbdm;
    this.dialog = dialog;
    this.access = access;
    this.busy = false;
    this.allowed = false;

    this.box = el("article", "inverter", undefined, parent);
    this.box.setAttribute("data-sbdm", sbdm);
    var head = el("header", "", undefined, this.box);
    el("h3", "", "变频器 " + sbdm, head);
    this.badge = el("span", "badge", "", head);

    var facts = el("dl", "freqs", undefined, this.box);
    this.present = this.fact(facts, "当前频率", "pl");
    this.set = this.fact(facts, "设定频率", "sdpl");
    this.lower = this.fact(facts, "下限", "xxpl");
    this.upper = this.fact(facts, "上限", "sxpl");

    this.controls = [];
    var run = el("div", "ctl run", undefined, this.box);
    this.button(run, "启动", "start", function () { self.confirm({ dz: "qd" }, "启动"); });
    this.button(run, "停止", "stop", function () { self.confirm({ dz: "tz" }, "停止"); });
    this.sdplInput = this.input(run, "设定频率", "sdpl", "Hz");
    this.button(run, "设定", "set-sdpl", function () { self.askFrequency(); });

    var limits = el("div", "ctl limits", undefined, this.box);
    this.xxplInput = this.input(limits, "下限", "xxpl");
    this.sxplInput = this.input(limits, "上限", "sxpl", "Hz");
    this.button(limits, "设定上下限", "set-limits", function () { self.askLimits(); });

    this.reply = el("p", "reply", "", this.box);
    this.reply.setAttribute("aria-live", "polite");

    access.onChange(function (state) {
      self.allowed = state === "allowed";
      self.box.classList.toggle("denied", state === "denied");
      if (state === "denied") self.show(false, "无控制权限");
      self.enable();
    });
  }

  InverterCard.prototype.fact = function (dl, label, kind) {
    el("dt", "", label, dl);
    var dd = el("dd", "", "--", dl);
    dd.setAttribute("data-kind", kind);
    return dd;
  };

  InverterCard.prototype.button = function (parent, text, cls, onclick) {
    var b = el("button", cls, text, parent);
    b.type = "button";
    b.onclick = onclick;
    this.controls.push(b);
    return b;
  };

  InverterCard.prototype.input = function (parent, label, name, unit) {
    var l = el("label", "", undefined, parent);
    el("span", "", label, l);
    var i = el("input", "", undefined, l);
    i.type = "text";
    i.inputMode = "decimal";
    i.name = name;
    i.autocomplete = "off";
    if (unit) el("span", "unit", unit, l);
    this.controls.push(i);
    return i;
  };

  InverterCard.prototype.enable = function () {
    var on = this.allowed && !this.busy;
    this.controls.forEach(function (c) { c.disabled = !on; });
  };

  // `down`: the boiler does not answer, so its last reported state may no longer hold.
  InverterCard.prototype.update = function (inv, down) {
    var state = down ? "down" : K.inverterState(inv);
    this.box.setAttribute("data-state", state);
    this.badge.textContent = STATE_WORDS[state];
    var facts = [[this.present, inv.pl], [this.set, inv.sdpl], [this.lower, inv.xxpl], [this.upper, inv.sxpl]];
    facts.forEach(function (f) {
      var v = K.hz(f[1]);
      f[0].textContent = v.text;
      f[0].className = v.state;
    });
    // What is in force shows in the empty fields, never over what the operator types.
    if (typeof inv.sdpl === "number") this.sdplInput.placeholder = (inv.sdpl / 100).toFixed(2);
    if (typeof inv.xxpl === "number") this.xxplInput.placeholder = (inv.xxpl / 100).toFixed(2);
    if (typeof inv.sxpl === "number") this.sxplInput.placeholder = (inv.sxpl / 100).toFixed(2);
  };

  InverterCard.prototype.show = function (ok, text) {
    this.reply.textContent = text;
    this.reply.className = "reply " + (ok ? "ok" : "fail");
  };

  InverterCard.prototype.askFrequency = function () {
    var v = hundredths(this.sdplInput.value, 0, SDPL_MAX);
    if (v === null) return this.show(false, "设定频率须在 0.00 至 50.00 Hz 之间");
    this.confirm({ dz: "chg", sdpln: String(v) }, "设定频率为 " + hzText(v));
  };

  InverterCard.prototype.askLimits = function () {
    var lowText = this.xxplInput.value.trim(), highText = this.sxplInput.value.trim();
    if (!lowText && !highText) return this.show(false, "请填写下限或上限");
    var params = { dz: "chg" }, what = [];
    if (lowText) {
      var low = hundredths(lowText, 0, XXPL_MAX);
      if (low === null) return this.show(false, "下限须在 0.00 至 25.50 Hz 之间");
      params.xxpln = String(low);
      what.push("下限 " + hzText(low));
    }
    if (highText) {
      var high = hundredths(highText, SXPL_MIN, SXPL_MAX);
      if (high === null) return this.show(false, "上限须在 25.60 至 50.00 Hz 之间");
      params.sxpln = String(high);
      what.push("上限 " + hzText(high));
    }
    this.confirm(params, "设定" + what.join("，"));
  };

  InverterCard.prototype.confirm = function (params, what) {
    var self = this;
    if (!this.allowed || this.busy) return;
    params.gl = this.code;
    params.sb = this.sbdm;
    this.dialog.ask(this.boilerName + " 变频器 " + this.sbdm + "：" + what + "？", function () {
      self.send(params, what);
    });
  };

  InverterCard.prototype.send = function (params, what) {
    var self = this;
    this.busy = true;
    this.enable();
    this.show(true, what + "：发送中…");
    this.reply.className = "reply pending";
    request("POST", CONTROL_URL, encode(params), COMMAND_TIMEOUT_MS, function (status, body) {
      self.busy = false;
      var r = classifyReply(params, status, body);
      var word = ACTION_WORDS[params.dz];
      self.show(r.ok, (r.ok ? word + "成功\n" : word + "失败：") + r.text);
      if (r.denied) self.access.set("denied");
      else self.enable();
      if (r.ok && params.dz === "chg") {
        self.sdplInput.value = self.xxplInput.value = self.sxplInput.value = "";
      }
    });
  };

  // The inverter cards of boiler `code`. The right to command them is asked for when the first
  // inverter shows up, so a page of a boiler the controller does not poll asks nothing.
  function cards(parent, code, boilerName) {
    var access = null;
    var dialog = new Dialog();
    var byCode = {};
    var notice = el("p", "access-notice", "", parent);
    notice.hidden = true;
    var grid = el("div", "inverter-grid", undefined, parent);
    return {
      update: function (inverters, down) {
        if (!access && inverters.length) {
          access = new Access(code);
          access.onChange(function (state) {
            notice.textContent = state === "denied" ? "无控制权限：本机不在控制器的授权地址内，只能查看。" :
              state === "unknown" ? "正在确认控制权限…" : "";
            notice.hidden = state === "allowed";
          });
        }
        inverters.forEach(function (inv) {
          var card = byCode[inv.sbdm];
          if (!card) card = byCode[inv.sbdm] = new InverterCard(grid, code, boilerName, inv.sbdm, access, dialog);
          card.update(inv, down);
        });
      }
    };
  }

  return { classifyReply: classifyReply, cards: cards, hundredths: hundredths };
})();
