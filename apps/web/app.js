// The page's loop: reads the receiver's documents once a refresh interval
// (receiver.json's "refresh", 1 s), keeps the selection, the trails and the
// settings (kept in the browser), and redraws map, table, details and plots.
// When the program stops answering, the page clears what it showed, says
// so and keeps retrying.
"use strict";

Vardo.app = (function () {
  var state = { aircraft: [], now: 0, selected: null, trails: {}, rx: null, refresh: 1000, ok: 0, down: null };
  var settings = { units: "nautical", trails: "selected", dark: false };
  var selftest = /[?&]selftest\b/.test(location.search), problems = [];

  function getJson(path) {
    return fetch(path, { cache: "no-store" }).then(function (r) {
      if (!r.ok) throw new Error(path + ": HTTP " + r.status);
      return r.json();
    });
  }

  function loadSettings() {
    try {
      var s = JSON.parse(localStorage.getItem("vardo-adsb-settings") || "{}");
      Object.keys(settings).forEach(function (k) { if (s[k] !== undefined) settings[k] = s[k]; });
    } catch (e) { /* settings of another version: the defaults */ }
    applySettings();
    document.getElementById("units").value = settings.units;
    document.getElementById("trails").value = settings.trails;
    document.getElementById("dark").checked = settings.dark;
    ["units", "trails", "dark"].forEach(function (id) {
      document.getElementById(id).addEventListener("change", function (e) {
        settings[id] = e.target.type === "checkbox" ? e.target.checked : e.target.value;
        localStorage.setItem("vardo-adsb-settings", JSON.stringify(settings));
        applySettings();
        Vardo.map.redraw();
        render();
      });
    });
  }

  function applySettings() {
    Vardo.units.system = settings.units;
    document.body.classList.toggle("dark", !!settings.dark);
  }

  function select(hex) {
    state.selected = hex;
    if (hex) Vardo.map.focus(hex);
    render();
  }

  function addTrailPoints() {
    var keep = {};
    state.aircraft.forEach(function (a) {
      keep[a.hex] = true;
      if (typeof a.lat !== "number") return;
      var t = state.now - a.seen_pos, pts = state.trails[a.hex] || (state.trails[a.hex] = []);
      var last = pts[pts.length - 1];
      if (last && (last[3] === t || t - last[3] < 4)) return;
      pts.push([a.lat, a.lon, a.alt_baro, t]);
      if (pts.length > 240) pts.shift();
    });
    Object.keys(state.trails).forEach(function (h) { if (!keep[h]) delete state.trails[h]; });
  }

  function render() {
    var sel = null;
    state.aircraft.forEach(function (a) { if (a.hex === state.selected) sel = a; });
    if (!sel) state.selected = null;
    Vardo.map.update(state.aircraft, state.selected);
    Vardo.map.drawTrails(state.trails, settings.trails, state.selected);
    Vardo.table.render(state.aircraft, state.selected);
    Vardo.table.details(sel);
  }

  function summary(stats) {
    var placed = state.aircraft.filter(function (a) { return typeof a.lat === "number"; }).length;
    var t = new Date(state.now * 1000).toISOString().substr(11, 8);
    document.getElementById("summary").textContent = t + " UTC   " + state.aircraft.length + " aircraft (" + placed +
      " with position)   " + (stats ? stats.last1min.messages_per_s.toFixed(1) + " msg/s" : "");
  }

  function lost(e) {
    if (!state.down) {
      state.down = new Date();
      console.warn("vardo-adsb is not answering: " + e);
    }
    state.aircraft = [];
    state.trails = {};
    state.ok = 0;
    Vardo.map.clear();
    render();
    var s = document.getElementById("status");
    s.hidden = false;
    s.textContent = "vardo-adsb is not answering since " + state.down.toTimeString().substr(0, 8) + ": retrying";
  }

  function refresh() {
    var first = state.ok === 0;
    var docs = [getJson("data/aircraft.json"), getJson("data/stats.json")];
    if (first) docs.push(getJson("data/receiver.json"), getJson("data/trails.json"));
    Promise.all(docs).then(function (r) {
      var ac = r[0], stats = r[1];
      if (first) {
        var rx = r[2];
        state.refresh = Math.max(250, rx.refresh || 1000);
        var tr = r[3];
        state.trails = {};
        Object.keys(tr.aircraft).forEach(function (h) {
          state.trails[h] = tr.aircraft[h].map(function (p) { return [p[0], p[1], p[2], tr.now - p[3]]; });
        });
      }
      document.getElementById("status").hidden = true;
      state.down = null;
      state.now = ac.now;
      if (ac.receiver) {
        state.rx = ac.receiver;
        Vardo.map.setReceiver(ac.receiver.lat, ac.receiver.lon);
      }
      ac.aircraft.forEach(function (a) {
        if (state.rx && typeof a.lat === "number") {
          var db = Vardo.distanceBearing(state.rx.lat, state.rx.lon, a.lat, a.lon);
          a.distance = db.distance;
          a.bearing = db.bearing;
        }
      });
      state.aircraft = ac.aircraft;
      addTrailPoints();
      render();
      summary(stats);
      state.ok++;
      if (state.ok % 5 === 1) getJson("data/plots.json").then(plots).catch(function () {});
      return getJson("data/spectrum.json").then(Vardo.plots.spectrum);
    }).catch(lost).then(function () {
      if (selftest) Vardo.selftest.step(state);
      setTimeout(refresh, state.down ? 2000 : state.refresh);
    });
  }

  function plots(p) {
    Vardo.plots.rate(p);
    Vardo.plots.signal(p);
    Vardo.plots.coverage(p);
  }

  function start() {
    if (selftest) {
      window.addEventListener("error", function (e) { problems.push("error: " + e.message); });
      var ce = console.error;
      console.error = function () { problems.push("console.error: " + Array.prototype.join.call(arguments, " ")); ce.apply(console, arguments); };
    }
    loadSettings();
    Vardo.map.init(select);
    Vardo.table.init(select);
    refresh();
  }

  return { start: start, render: render, select: select, state: state, problems: problems, settings: settings };
})();

// The browser test's view of the page (?selftest): after a few refreshes
// with aircraft on the map it clicks a table row, then a marker, and writes
// what the page shows into #selftest as JSON.
Vardo.selftest = (function () {
  var done = false, report = { steps: [] };

  function markerReport(m) {
    var box = m._icon.getBoundingClientRect(), map = document.getElementById("map").getBoundingClientRect();
    var a = m.vardo;
    return { hex: a.hex, x: box.left + box.width / 2 - map.left, y: box.top + box.height / 2 - map.top,
             lat: a.lat, lon: a.lon, seen_pos: a.seen_pos };
  }

  function step(state) {
    if (done || state.ok < 4) return;
    var markers = Vardo.map.markers(), hexes = Object.keys(markers);
    if (hexes.length < 2) return;
    done = true;
    var L = Vardo.map.leaflet(), zoom = L.getZoom();
    var origin = L.project(L.containerPointToLatLng([0, 0]), zoom);
    report.now = state.now;
    report.zoom = zoom;
    report.origin = [origin.x, origin.y];
    report.markers = hexes.map(function (h) { return markerReport(markers[h]); });
    report.rows = Array.prototype.map.call(document.querySelectorAll("#table tbody tr"), function (tr) { return tr.dataset.hex; });
    // A click on a table row selects the aircraft on the map ...
    var row = document.querySelector("#table tbody tr[data-hex='" + hexes[0] + "']");
    row.click();
    report.row_click = { selected: state.selected, marker_selected: markers[hexes[0]]._icon.classList.contains("selected"),
                         details: document.querySelectorAll("#fields dd").length };
    // ... and a click on a marker selects its row.
    markers[hexes[1]]._icon.dispatchEvent(new MouseEvent("click", { bubbles: true }));
    var selRow = document.querySelector("#table tbody tr.selected");
    report.marker_click = { selected: state.selected, row: selRow ? selRow.dataset.hex : null,
                            details: document.querySelectorAll("#fields dd").length };
    report.plots = Vardo.plots.counts();
    report.problems = Vardo.app.problems;
    report.resources = performance.getEntriesByType("resource").map(function (e) { return e.name; });
    report.page = location.href;
    var out = document.getElementById("selftest");
    out.textContent = JSON.stringify(report);
    out.dataset.done = "1";
  }

  return { step: step };
})();

Vardo.app.start();
