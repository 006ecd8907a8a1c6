// Small helpers the display's scripts share: making elements, asking the controller, times.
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

  // done(value) with the parsed JSON of a 200 answer, or done(null, status).
  function getJson(url, timeout, done) {
    request("GET", url, null, timeout, function (status, body) {
      var v = null;
      if (status === 200) {
        try {
          v = JSON.parse(body);
        } catch (e) {
          v = null;
        }
      }
      done(v, status);
    });
  }

  function encode(params) {
    return Object.keys(params).map(function (k) {
      return encodeURIComponent(k) + "=" + encodeURIComponent(params[k]);
    }).join("&");
  }

  function two(n) {
    return (n < 10 ? "0" : "") + n;
  }

  function timeOfDay(ms) {
    var d = new Date(ms);
    return two(d.getHours()) + ":" + two(d.getMinutes()) + ":" + two(d.getSeconds());
  }

  function dateText(ms) {
    var d = new Date(ms);
    return d.getFullYear() + "-" + two(d.getMonth() + 1) + "-" + two(d.getDate());
  }

  // "2024-01-15 09:30:00" of unix seconds.
  function dateTime(s) {
    return dateText(s * 1000) + " " + timeOfDay(s * 1000);
  }

  // The browser's own settings (alarm sound, chosen range) where it keeps them.
  function remembered(key, value) {
    try {
      if (value === undefined) return localStorage.getItem(key);
      localStorage.setItem(key, value);
    } catch (e) {
      // No storage: the setting lasts as long as the page.
    }
    return null;
  }

  return {
    el: el, request: request, getJson: getJson, encode: encode, two: two,
    timeOfDay: timeOfDay, dateText: dateText, dateTime: dateTime, remembered: remembered
  };
})();
