// Command results in the operator's words: what the controller's reply to a command means
// ("已启动", "频率已设为 30.50 Hz", "控制板无应答"), with its raw text kept for a tooltip. Used
// by the inverter cards and the event log.
var Tovrik = window.Tovrik || (window.Tovrik = {});

Tovrik.words = (function () {
  "use strict";

  var SETTING_WORDS = { sdpl: "频率", xxpl: "下限", sxpl: "上限" };
  var FREQ_PARAMS = [
    { param: "sdpln", name: "sdpl" },
    { param: "xxpln", name: "xxpl" },
    { param: "sxpln", name: "sxpl" }
  ];
  var ACTION_WORDS = { start: "启动", stop: "停止", sdpl: "设定频率", xxpl: "设定下限", sxpl: "设定上限", ack: "确认报警", config: "配置错误" };

  function hz(hundredths) {
    return (Number(hundredths) / 100).toFixed(2) + " Hz";
  }

  // A failure text of the controller in words; texts it does not know stay as they are.
  function failure(text) {
    if (/TxSize|响应字节数不足/.test(text)) return "控制板无应答";
    if (/TxAddr/.test(text)) return "控制板应答地址不符";
    if (/TxDisConn|响应数据错误/.test(text)) return "控制板应答数据错误";
    if (/过于频繁/.test(text)) return "启停过于频繁";
    if (/stopWithNoYxzt/.test(text)) return "停止失败：未读到运行状态";
    if (/未授权/.test(text)) return "无控制权限";
    if (/未配置频率限值寄存器/.test(text)) return "该变频器未配置上下限";
    if (/未配置设定频率功能码/.test(text)) return "该变频器不能设定频率";
    return text;
  }

  // A success in words: the action and its value.
  function done(action, value) {
    if (action === "start") return "已启动";
    if (action === "stop") return "已停止";
    if (SETTING_WORDS[action]) return SETTING_WORDS[action] + "已设为 " + hz(value);
    if (action === "ack") return "已确认";
    return (ACTION_WORDS[action] || action) + "成功";
  }

  // The lines a successful reply to the control route consists of, in order.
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

  // {ok, denied, text, raw} of the control route's answer: whether the command was carried
  // out, whether the client lacks the right, what it means, and what came. Anything beyond
  // the expected lines is the controller's account of a failure.
  function classifyReply(params, status, body) {
    body = body || "";
    if (status === 403) return { ok: false, denied: true, text: "无控制权限", raw: body };
    if (status === 0) return { ok: false, text: "控制器无应答", raw: "" };
    if (status !== 200) return { ok: false, text: failure(body.trim()) || "HTTP " + status, raw: body };
    var lines = body.split("\n");
    if (lines[lines.length - 1] === "") lines.pop();
    var expected = expectedLines(params);
    var whole = lines.length === expected.length && lines.every(function (l, i) { return l === expected[i]; });
    if (whole) {
      var texts = params.dz === "qd" ? [done("start")] : params.dz === "tz" ? [done("stop")] :
        lines.map(function (l) { var p = l.split(" "); return done(p[0], p[1]); });
      return { ok: true, text: texts.join("，"), raw: body };
    }
    var extra = lines.filter(function (l) { return expected.indexOf(l) < 0; });
    return { ok: false, text: extra.length ? extra.map(failure).join("，") : "应答不完整", raw: body };
  }

  return { classifyReply: classifyReply, failure: failure, done: done, hz: hz, ACTION_WORDS: ACTION_WORDS };
})();
