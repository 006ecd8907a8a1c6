// Inverter cards with their controls. Every command goes to the control route after the
// operator confirms it; its result is shown in words, the controller's reply in the
// tooltip. The controls are disabled, with the reason, while this client may not command
// (the plant route says so), the board does not answer, or the controller does not.
var Tovrik = window.Tovrik || (window.Tovrik = {});

Tovrik.controls = (function () {
  "use strict";

  var K = Tovrik.keys;
  var W = Tovrik.words;
  var F = Tovrik.frame;
  var el = Tovrik.util.el;
  var request = Tovrik.util.request;
  var encode = Tovrik.util.encode;
  var CONTROL_URL = "../bpq";
  // A command waits its turn on the bus behind the polling cycle; allow for a busy bus.
  var COMMAND_TIMEOUT_MS = 20000;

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

  var STATE_WORDS = { run: "运行", stop: "停止", warn: "报警", unknown: "未知", down: "通讯中断" };
  // The limit registers hold a byte: the lower limit reads back as 0 to 25.50 Hz, the upper as
  // 25.60 to 51.10 Hz; the set frequency is sent as at most 50.00 Hz.
  var SDPL_MAX = 5000, XXPL_MAX = 2550, SXPL_MIN = 2560, SXPL_MAX = 5000;

  // One inverter of boiler `code` (e.g. "l1").
  function InverterCard(parent, code, boilerName, sbdm, shared) {
    var self = this;
    this.code = code;
    this.boilerName = boilerName;
    this.sbdm = sbdm;
    this.shared = shared;
    this.busy = false;

    this.box = el("article", "inverter", undefined, parent);
    this.box.setAttribute("data-sbdm", sbdm);
    var head = el("header", "", undefined, this.box);
    this.name = el("h3", "", F.inverterName(code, sbdm), head);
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
    this.sdplInput = this.input(run, "", "sdpl", "Hz", "设定频率");
    this.button(run, "设定", "set-sdpl", function () { self.askFrequency(); });

    var limits = el("div", "ctl limits", undefined, this.box);
    this.xxplInput = this.input(limits, "下限", "xxpl");
    this.sxplInput = this.input(limits, "上限", "sxpl", "Hz");
    this.button(limits, "设定上下限", "set-limits", function () { self.askLimits(); });

    this.reply = el("p", "reply", "", this.box);
    this.reply.setAttribute("aria-live", "polite");
  }

  InverterCard.prototype.fact = function (dl, label, kind) {
    var box = el("div", "", undefined, dl);
    el("dt", "", label, box);
    var dd = el("dd", "", "--", box);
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

  InverterCard.prototype.input = function (parent, label, name, unit, aria) {
    var l = el("label", "", undefined, parent);
    if (label) el("span", "", label, l);
    var i = el("input", "", undefined, l);
    i.type = "text";
    i.inputMode = "decimal";
    i.name = name;
    i.autocomplete = "off";
    if (aria) i.setAttribute("aria-label", aria);
    if (unit) el("span", "unit", unit, l);
    this.controls.push(i);
    return i;
  };

  // Why the controls are off, or "" when they may be used.
  InverterCard.prototype.why = function () {
    return this.shared.why();
  };

  InverterCard.prototype.enable = function () {
    var why = this.why();
    var on = !why && !this.busy;
    this.controls.forEach(function (c) {
      c.disabled = !on;
      if (why) c.title = why; else c.removeAttribute("title");
    });
  };

  // `down`: the boiler does not answer, so its last reported state may no longer hold.
  InverterCard.prototype.update = function (inv, down) {
    var state = down ? "down" : K.inverterState(inv);
    // Running at 0.00 Hz: the run bit says one thing, the frequency another.
    var zero = state === "run" && inv.pl === 0;
    this.box.setAttribute("data-state", state);
    this.box.setAttribute("data-flag", zero ? "zero" : "");
    this.badge.textContent = zero ? "运行 0 Hz" : STATE_WORDS[state];
    this.badge.title = zero ? "运行信号已给出，但当前频率为 0.00 Hz，请检查变频器" : "";
    this.name.textContent = F.inverterName(this.code, this.sbdm);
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
    this.enable();
  };

  InverterCard.prototype.show = function (ok, text, raw) {
    this.reply.textContent = text;
    this.reply.className = "reply " + (ok ? "ok" : "fail");
    if (raw) this.reply.title = "控制器应答：\n" + raw; else this.reply.removeAttribute("title");
  };

  InverterCard.prototype.askFrequency = function () {
    var v = hundredths(this.sdplInput.value, 0, SDPL_MAX);
    if (v === null) return this.show(false, "设定频率须在 0.00 至 50.00 Hz 之间");
    this.confirm({ dz: "chg", sdpln: String(v) }, "设定频率为 " + W.hz(v));
  };

  InverterCard.prototype.askLimits = function () {
    var lowText = this.xxplInput.value.trim(), highText = this.sxplInput.value.trim();
    if (!lowText && !highText) return this.show(false, "请填写下限或上限");
    var params = { dz: "chg" }, what = [];
    if (lowText) {
      var low = hundredths(lowText, 0, XXPL_MAX);
      if (low === null) return this.show(false, "下限须在 0.00 至 25.50 Hz 之间");
      params.xxpln = String(low);
      what.push("下限 " + W.hz(low));
    }
    if (highText) {
      var high = hundredths(highText, SXPL_MIN, SXPL_MAX);
      if (high === null) return this.show(false, "上限须在 25.60 至 50.00 Hz 之间");
      params.sxpln = String(high);
      what.push("上限 " + W.hz(high));
    }
    this.confirm(params, "设定" + what.join("，"));
  };

  InverterCard.prototype.confirm = function (params, what) {
    var self = this;
    if (this.why() || this.busy) return;
    params.gl = this.code;
    params.sb = this.sbdm;
    this.shared.dialog.ask(this.boilerName + " " + F.inverterName(this.code, this.sbdm) + "：" + what + "？",
                           function () { self.send(params, what); });
  };

  InverterCard.prototype.send = function (params, what) {
    var self = this;
    this.busy = true;
    this.enable();
    this.show(true, what + "：发送中…");
    this.reply.className = "reply pending";
    request("POST", CONTROL_URL, encode(params), COMMAND_TIMEOUT_MS, function (status, body) {
      self.busy = false;
      var r = W.classifyReply(params, status, body);
      self.show(r.ok, r.ok ? r.text : what + "失败：" + r.text, r.raw);
      self.enable();
      if (r.ok && params.dz === "chg") {
        self.sdplInput.value = self.xxplInput.value = self.sxplInput.value = "";
      }
    });
  };

  // The inverter cards of boiler `code`, and the notice that says why they are off.
  function cards(parent, code, boilerName) {
    var notice = el("p", "access-notice", "", parent);
    notice.hidden = true;
    var grid = el("div", "inverter-grid", undefined, parent);
    var byCode = {};
    var state = { down: false, cut: false };
    var shared = {
      dialog: new Dialog(),
      why: function () {
        var right = F.canControl();
        if (right === false) return "无控制权限：本机不在控制器的授权地址内，只能查看";
        if (state.cut) return "控制器无应答，暂不能操作";
        if (right === null) return "正在确认控制权限…";
        if (state.down) return "控制板无应答，暂不能操作";
        return "";
      }
    };
    function refresh() {
      var why = shared.why();
      notice.textContent = why;
      notice.hidden = !why;
      Object.keys(byCode).forEach(function (s) { byCode[s].enable(); });
    }
    F.onPlant(refresh);
    return {
      update: function (inverters, down) {
        state.down = down;
        state.cut = false;
        inverters.forEach(function (inv) {
          var card = byCode[inv.sbdm];
          if (!card) card = byCode[inv.sbdm] = new InverterCard(grid, code, boilerName, inv.sbdm, shared);
          card.update(inv, down);
        });
        refresh();
      },
      // The controller does not answer.
      cut: function () {
        state.cut = true;
        refresh();
      }
    };
  }

  return { cards: cards, hundredths: hundredths };
})();
