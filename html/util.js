// Small helpers the display's scripts share: making elements, and asking the controller.
var Tovrik = window.Tovrik || (window.Tovrik = {});

Tovrik.util = (function () {
  "use strict";

  function el(tag, cls, text, parent) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    if (parent) parent.appendChild(e);
    return e;
  }

  // Calls done(status, body); status 0 when nothing answered within `timeout` ms. A body is
  // sent as a form.
  function request(method, url, body, timeout, done) {
    var req = new XMLHttpRequest();
    req.open(method, url);
    req.timeout = timeout;
    if (body !== null) req.setRequestHeader("Content-Type", "application/x-www-form-urlencoded");
    req.onload = function () { done(req.status, req.responseText); };
    req.onerror = req.ontimeout = function () { done(0, ""); };
    req.send(body);
  }

  return { el: el, request: request };
})();
