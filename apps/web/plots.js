// The plots: message rate over the last hour, the distribution of signal
// levels, the coverage by bearing, and the low band's spectrum and
// waterfall. Drawn on canvases, nothing but the standard DOM.
"use strict";

Vardo.plots = (function () {
  var css = function (v) { return getComputedStyle(document.body).getPropertyValue(v).trim(); };
  var counts = { rate: 0, signal: 0, coverage: 0, spectrum: 0, waterfall: 0 };

  function frame(c) {
    var g = c.getContext("2d");
    g.clearRect(0, 0, c.width, c.height);
    g.font = "10px system-ui, sans-serif";
    g.fillStyle = css("--muted");
    g.strokeStyle = css("--line");
    return g;
  }

  // A line or bar chart of values with a y axis from 0 (or lo) to the top.
  function axes(g, c, lo, hi, label) {
    g.fillText(hi.toFixed(hi < 10 ? 1 : 0) + (label ? " " + label : ""), 2, 10);
    g.fillText(lo.toFixed(0), 2, c.height - 3);
    g.beginPath();
    g.moveTo(28, c.height - 12);
    g.lineTo(c.width - 2, c.height - 12);
    g.stroke();
  }

  function rate(p) {
    var c = document.getElementById("plot-rate"), g = frame(c), v = p.rate.values;
    var hi = Math.max(1, Math.max.apply(null, v.concat([0]))) * 1.1;
    axes(g, c, 0, hi, "msg/s");
    g.fillText("-60 min", 30, c.height - 2);
    g.fillText("now", c.width - 22, c.height - 2);
    var w = c.width - 32, h = c.height - 24, n = 360;  // an hour of 10 s steps
    // One bar per 10 s step, so the first minutes show too.
    g.fillStyle = "#1f6feb";
    var bw = Math.max(1, w / n);
    v.forEach(function (y, i) {
      var x = 30 + w * (n - v.length + i) / n, bh = h * y / hi;
      g.fillRect(x, c.height - 12 - bh, bw, bh);
    });
    counts.rate = v.length;
  }

  function signal(p) {
    var c = document.getElementById("plot-signal"), g = frame(c), s = p.signal, n = s.counts.length;
    var hi = Math.max(1, Math.max.apply(null, s.counts));
    axes(g, c, 0, hi, "msgs");
    var w = (c.width - 32) / n, h = c.height - 24;
    g.fillStyle = "#2da44e";
    s.counts.forEach(function (k, i) {
      var bh = h * k / hi;
      g.fillRect(30 + i * w, c.height - 12 - bh, Math.max(1, w - 1), bh);
    });
    g.fillStyle = css("--muted");
    g.fillText(s.min_dbfs + "", 30, c.height - 2);
    g.fillText("0 dBFS", c.width - 36, c.height - 2);
    counts.signal = s.counts.reduce(function (a, b) { return a + b; }, 0);
  }

  function coverage(p) {
    var c = document.getElementById("plot-coverage"), g = frame(c), r = p.coverage.range_m;
    var max = Math.max(1, Math.max.apply(null, r)), cx = c.width / 2, cy = c.height / 2, R = c.width / 2 - 12;
    for (var k = 1; k <= 3; k++) {
      g.beginPath();
      g.arc(cx, cy, R * k / 3, 0, 2 * Math.PI);
      g.stroke();
    }
    g.fillText("N", cx - 3, 9);
    var q = Vardo.units.distance(max);
    g.fillText(q.v.toFixed(0) + " " + q.u, 2, c.height - 3);
    g.fillStyle = "rgba(31, 111, 235, 0.45)";
    g.strokeStyle = "#1f6feb";
    g.beginPath();
    var step = p.coverage.sector_deg, heard = 0;
    r.forEach(function (d, i) {
      if (d > 0) heard++;
      var a0 = (i * step - 90) * Math.PI / 180, a1 = ((i + 1) * step - 90) * Math.PI / 180, rr = R * d / max;
      g.moveTo(cx, cy);
      g.arc(cx, cy, rr, a0, a1);
      g.lineTo(cx, cy);
    });
    g.fill();
    counts.coverage = heard;
  }

  // dB to a colour from dark blue (floor) to yellow (strong).
  function heat(db, lo, hi) {
    var f = Math.max(0, Math.min(1, (db - lo) / (hi - lo)));
    return "hsl(" + (240 - 180 * f).toFixed(0) + ", 90%, " + (12 + 50 * f).toFixed(0) + "%)";
  }

  var lastSpectrum = -1;

  function spectrum(s) {
    if (!s.db.length || s.total === lastSpectrum) return;
    lastSpectrum = s.total;
    var c = document.getElementById("plot-spectrum"), g = frame(c), db = s.db;
    var lo = Math.min.apply(null, db), hi = Math.max.apply(null, db);
    lo = Math.floor(lo / 10) * 10;
    hi = Math.max(lo + 20, Math.ceil(hi / 10) * 10);
    axes(g, c, lo, hi, "dB");
    var w = c.width - 32, h = c.height - 24, mhz = function (i) { return (s.start_hz + i * s.step_hz) / 1e6; };
    g.fillText(mhz(0).toFixed(0) + " MHz", 30, c.height - 2);
    g.fillText(mhz(db.length - 1).toFixed(0) + " MHz", c.width - 44, c.height - 2);
    g.strokeStyle = "#cf222e";
    g.beginPath();
    db.forEach(function (v, i) {
      var x = 30 + w * i / (db.length - 1), y = c.height - 12 - h * (v - lo) / (hi - lo);
      if (i === 0) g.moveTo(x, y); else g.lineTo(x, y);
    });
    g.stroke();
    // Waterfall: the newest line on top, the rest scrolled down.
    var wf = document.getElementById("plot-waterfall"), wg = wf.getContext("2d");
    wg.drawImage(wf, 0, 0, wf.width, wf.height - 2, 0, 2, wf.width, wf.height - 2);
    var bw = wf.width / db.length;
    db.forEach(function (v, i) {
      wg.fillStyle = heat(v, lo, hi);
      wg.fillRect(i * bw, 0, Math.ceil(bw), 2);
    });
    counts.spectrum = db.length;
    counts.waterfall++;
  }

  return { rate: rate, signal: signal, coverage: coverage, spectrum: spectrum, counts: function () { return counts; } };
})();
