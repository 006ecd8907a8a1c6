// Live values of one boiler: polls the data route every few seconds and shows the boiler's
// keys (those starting with its code) and the plant-wide ones in a table. The boiler comes
// from the page name, gl<address>.htm; three failed polls in a row mark the data as cut off.
(function () {
  "use strict";
  var POLL_MS = 3000;
  var FAILS_FOR_CUT = 3;

  var m = /gl(\d+)\.htm/.exec(location.pathname);
  var code = "l" + (m ? m[1] : "1");
  var prefix = code + "_";
  var fails = 0;

  var title = document.getElementById("title");
  var state = document.getElementById("state");
  var body = document.getElementById("values");
  var others = document.getElementById("others");
  title.textContent = (m ? m[1] : "1") + "#锅炉 实时数据 (" + code + ")";
  document.title = title.textContent;

  function isPlantKey(k) {
    return !/^l\d+_/.test(k);
  }

  function show(data) {
    var keys = Object.keys(data).filter(function (k) {
      return k.indexOf(prefix) === 0 || isPlantKey(k);
    });
    keys.sort();
    body.textContent = "";
    keys.forEach(function (k) {
      var tr = document.createElement("tr");
      var name = document.createElement("td");
      var value = document.createElement("td");
      name.textContent = k;
      value.textContent = String(data[k]);
      if (data[k] === "-X-" || data[k] === "-#-") value.className = "bad";
      tr.appendChild(name);
      tr.appendChild(value);
      body.appendChild(tr);
    });
    var codes = {};
    Object.keys(data).forEach(function (k) {
      var c = /^(l(\d+))_/.exec(k);
      if (c && c[1] !== code) codes[c[2]] = true;
    });
    others.textContent = "";
    Object.keys(codes).sort().forEach(function (n) {
      var a = document.createElement("a");
      a.href = "gl" + n + ".htm";
      a.textContent = n + "#锅炉";
      others.appendChild(a);
      others.appendChild(document.createTextNode(" "));
    });
  }

  function setState(text, bad) {
    state.textContent = text;
    state.className = bad ? "bad" : "";
  }

  function poll() {
    var req = new XMLHttpRequest();
    req.open("GET", "../rtd");
    req.timeout = POLL_MS;
    req.onload = function () {
      if (req.status !== 200) return failed();
      try {
        show(JSON.parse(req.responseText));
      } catch (e) {
        return failed();
      }
      fails = 0;
      setState("更新于 " + new Date().toLocaleTimeString(), false);
    };
    req.onerror = req.ontimeout = failed;
    req.send();
  }

  function failed() {
    fails++;
    if (fails >= FAILS_FOR_CUT) setState("断线", true);
  }

  poll();
  setInterval(poll, POLL_MS);
})();
