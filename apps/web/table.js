// The aircraft table (the columns of the terminal view, sortable) and the
// details panel of the selected aircraft.
"use strict";

Vardo.table = (function () {
  var body, sortKey = "hex", sortDesc = false, onSelect = null;

  function value(a, key) {
    switch (key) {
      case "alt": return a.alt_baro === "ground" ? -1 : a.alt_baro;
      case "rate": return a.baro_rate !== undefined ? a.baro_rate : a.geom_rate;
      default: return a[key];
    }
  }

  function cells(a) {
    var U = Vardo.units;
    var alt = a.alt_baro === "ground" ? "ground" : typeof a.alt_baro === "number" ? U.altitude(a.alt_baro).v.toFixed(0) : "";
    var rate = value(a, "rate");
    return [
      a.hex, a.flight || "", a.squawk || "", alt,
      a.gs !== undefined ? U.speed(a.gs).v.toFixed(0) : "",
      a.track !== undefined ? a.track.toFixed(0) : "",
      rate !== undefined ? U.rate(rate).v.toFixed(0) : "",
      a.distance !== undefined ? U.distance(a.distance).v.toFixed(1) : "",
      a.lat !== undefined ? a.lat.toFixed(4) : "", a.lon !== undefined ? a.lon.toFixed(4) : "",
      a.messages, a.seen.toFixed(0), a.rssi.toFixed(1)
    ];
  }

  function init(select) {
    onSelect = select;
    body = document.querySelector("#table tbody");
    document.querySelectorAll("#table th").forEach(function (th) {
      th.addEventListener("click", function () {
        var k = th.dataset.key;
        sortDesc = k === sortKey ? !sortDesc : false;
        sortKey = k;
        Vardo.app.render();
      });
    });
    body.addEventListener("click", function (e) {
      var tr = e.target.closest("tr");
      if (tr) onSelect(tr.dataset.hex);
    });
  }

  function render(aircraft, selected) {
    var list = aircraft.slice();
    list.sort(function (x, y) {
      var a = value(x, sortKey), b = value(y, sortKey);
      if (a === undefined && b === undefined) return 0;
      if (a === undefined) return 1;
      if (b === undefined) return -1;
      var c = typeof a === "number" ? a - b : String(a).localeCompare(String(b));
      return sortDesc ? -c : c;
    });
    document.querySelectorAll("#table th").forEach(function (th) {
      th.classList.toggle("sorted", th.dataset.key === sortKey);
      th.classList.toggle("desc", th.dataset.key === sortKey && sortDesc);
    });
    var rows = [];
    list.forEach(function (a) {
      var tr = document.createElement("tr");
      tr.dataset.hex = a.hex;
      if (a.hex === selected) tr.className = "selected";
      cells(a).forEach(function (c, i) {
        var td = document.createElement("td");
        td.textContent = c;
        if (i >= 3) td.className = "num";
        tr.appendChild(td);
      });
      rows.push(tr);
    });
    body.replaceChildren.apply(body, rows);
  }

  // Every decoded field of the selected aircraft, with its units.
  function details(a) {
    var dl = document.getElementById("fields"), hint = document.querySelector("#details .hint");
    dl.replaceChildren();
    hint.hidden = !!a;
    if (!a) return;
    var U = Vardo.units, f = [];
    function add(k, v) { if (v !== undefined && v !== "") f.push([k, v]); }
    add("ICAO", a.hex);
    add("Source", a.type);
    add("Flight", a.flight);
    add("Squawk", a.squawk);
    add("Category", a.category);
    add("Altitude", a.alt_baro === "ground" ? "on the ground" : typeof a.alt_baro === "number" ? U.fmt(U.altitude(a.alt_baro)) : undefined);
    add("GNSS altitude", a.alt_geom !== undefined ? U.fmt(U.altitude(a.alt_geom)) : undefined);
    add("Ground speed", a.gs !== undefined ? U.fmt(U.speed(a.gs)) : undefined);
    add("Track", a.track !== undefined ? a.track.toFixed(1) + "\u00b0" : undefined);
    add("Heading", a.heading !== undefined ? a.heading.toFixed(1) + "\u00b0" : undefined);
    add("IAS", a.ias !== undefined ? U.fmt(U.speed(a.ias)) : undefined);
    add("TAS", a.tas !== undefined ? U.fmt(U.speed(a.tas)) : undefined);
    add("Baro rate", a.baro_rate !== undefined ? U.fmt(U.rate(a.baro_rate)) : undefined);
    add("GNSS rate", a.geom_rate !== undefined ? U.fmt(U.rate(a.geom_rate)) : undefined);
    add("Position", a.lat !== undefined ? a.lat.toFixed(5) + ", " + a.lon.toFixed(5) : undefined);
    add("Distance", a.distance !== undefined ? U.fmt(U.distance(a.distance), 1) + " at " + a.bearing.toFixed(0) + "\u00b0" : undefined);
    add("Position age", a.seen_pos !== undefined ? a.seen_pos.toFixed(1) + " s" : undefined);
    add("Seen", a.seen.toFixed(1) + " s ago");
    add("Messages", String(a.messages));
    add("Signal", a.rssi.toFixed(1) + " dBFS");
    add("Emergency", a.emergency ? "yes" : undefined);
    f.forEach(function (p) {
      var dt = document.createElement("dt"), dd = document.createElement("dd");
      dt.textContent = p[0];
      dd.textContent = p[1];
      dd.dataset.field = p[0];
      dl.appendChild(dt);
      dl.appendChild(dd);
    });
  }

  return { init: init, render: render, details: details };
})();
