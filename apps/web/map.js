// The map: the offline base map (Natural Earth land and borders), range
// rings and the receiver, one rotated icon per aircraft coloured by
// altitude, and trails.
"use strict";

Vardo.map = (function () {
  var map, rings = L.layerGroup(), trailLayer = L.layerGroup(), receiver = null, markers = {}, lines = {};
  var rx = null, ringsFor = "", base = null;

  function baseStyle(f) {
    var css = getComputedStyle(document.body);
    return f.properties.kind === "land"
      ? { stroke: false, fillColor: css.getPropertyValue("--land").trim(), fillOpacity: 1 }
      : { color: css.getPropertyValue("--border").trim(), weight: 0.8, fill: false };
  }

  function planeIcon(colour, track, selected) {
    var html = '<svg viewBox="-13 -13 26 26"><g transform="rotate(' + (track || 0).toFixed(0) + ')">' +
      '<path d="M0,-11 L2,-3 L10,2 L10,4 L2,2 L1.5,8 L4,10 L4,11 L0,10 L-4,11 L-4,10 L-1.5,8 L-2,2 ' +
      'L-10,4 L-10,2 L-2,-3 Z" fill="' + colour + '" stroke="#222" stroke-width="0.8"/></g></svg>';
    return L.divIcon({ className: "plane" + (selected ? " selected" : ""), html: html, iconSize: [26, 26],
                       iconAnchor: [13, 13] });
  }

  function legend() {
    var c = L.control({ position: "bottomleft" });
    c.onAdd = function () {
      var d = L.DomUtil.create("div", "legend");
      var stops = [];
      for (var a = 0; a <= 40000; a += 5000) stops.push(Vardo.altitudeColour(a));
      d.innerHTML = "Altitude<div class='bar' style='background:linear-gradient(to right," + stops.join(",") +
        ")'></div><div class='ticks'><span>0</span><span>10k</span><span>20k</span><span>30k</span><span>40k ft</span></div>";
      return d;
    };
    return c;
  }

  function init(onSelect) {
    map = L.map("map", { attributionControl: false, worldCopyJump: true, zoomSnap: 1, minZoom: 2, maxZoom: 14 });
    map.setView([50, 10], 4);
    fetch("basemap.geojson").then(function (r) { return r.json(); }).then(function (g) {
      base = L.geoJSON(g, { interactive: false, style: baseStyle }).addTo(map).bringToBack();
    }).catch(function (e) { console.warn("base map: " + e); });
    rings.addTo(map);
    trailLayer.addTo(map);
    legend().addTo(map);
    map.on("click", function () { onSelect(null); });
    Vardo.map.onSelect = onSelect;
  }

  function setReceiver(lat, lon) {
    var key = lat + "," + lon + "," + Vardo.units.system;
    if (key === ringsFor) return;
    var first = rx === null;
    rx = [lat, lon];
    ringsFor = key;
    rings.clearLayers();
    var unit = Vardo.units.metresPerUnit(), step = Vardo.units.system === "metric" ? 100 : 50;
    for (var k = 1; k <= 4; k++) {
      var r = k * step * unit;
      L.circle(rx, { radius: r, color: "#888", weight: 1, fill: false, dashArray: "4 4", interactive: false }).addTo(rings);
      var top = L.latLng(lat + r / 111320, lon);
      L.marker(top, { interactive: false, icon: L.divIcon({ className: "ring-label", html: k * step + " " +
        Vardo.units.distance(unit).u, iconSize: [60, 12], iconAnchor: [-3, 12] }) }).addTo(rings);
    }
    if (receiver) receiver.remove();
    receiver = L.circleMarker(rx, { radius: 5, color: "#000", weight: 1, fillColor: "#1f6feb", fillOpacity: 1 })
      .bindTooltip("receiver").addTo(map);
    if (first) map.setView(rx, 6);
  }

  // Markers for the aircraft with a position; the others have none.
  function update(aircraft, selected) {
    var seen = {};
    aircraft.forEach(function (a) {
      if (typeof a.lat !== "number") return;
      seen[a.hex] = true;
      var colour = Vardo.altitudeColour(a.alt_baro), sel = a.hex === selected;
      var look = colour + "/" + Math.round(a.track || 0) + "/" + sel;
      var m = markers[a.hex];
      if (!m) {
        m = L.marker([a.lat, a.lon], { icon: planeIcon(colour, a.track, sel), keyboard: false });
        m.on("click", function (e) { L.DomEvent.stopPropagation(e); Vardo.map.onSelect(a.hex); });
        m.bindTooltip(function () { return (m.vardo.flight || m.vardo.hex); }, { direction: "top", offset: [0, -10] });
        m.addTo(map);
        markers[a.hex] = m;
      } else {
        m.setLatLng([a.lat, a.lon]);
        if (m.look !== look) m.setIcon(planeIcon(colour, a.track, sel));
      }
      m.look = look;
      m.vardo = a;
      if (sel) m.setZIndexOffset(1000); else m.setZIndexOffset(0);
    });
    Object.keys(markers).forEach(function (h) {
      if (!seen[h]) { markers[h].remove(); delete markers[h]; }
    });
  }

  // Trails: points per aircraft, [lat, lon, alt], oldest first.
  function drawTrails(trails, mode, selected) {
    trailLayer.clearLayers();
    lines = {};
    if (mode === "none") return;
    Object.keys(trails).forEach(function (h) {
      if (mode === "selected" && h !== selected) return;
      var pts = trails[h];
      for (var i = 1; i < pts.length; i++) {
        var seg = L.polyline([[pts[i - 1][0], pts[i - 1][1]], [pts[i][0], pts[i][1]]],
          { color: Vardo.altitudeColour(pts[i][2]), weight: h === selected ? 3 : 2, opacity: 0.8, interactive: false });
        seg.addTo(trailLayer);
      }
      lines[h] = pts.length;
    });
  }

  function clear() {
    Object.keys(markers).forEach(function (h) { markers[h].remove(); });
    markers = {};
    trailLayer.clearLayers();
  }

  function focus(hex) {
    var m = markers[hex];
    if (m && !map.getBounds().pad(-0.1).contains(m.getLatLng())) map.panTo(m.getLatLng());
  }

  return {
    init: init, setReceiver: setReceiver, update: update, drawTrails: drawTrails, clear: clear, focus: focus,
    markers: function () { return markers; }, leaflet: function () { return map; },
    redraw: function () { ringsFor = ""; if (rx) setReceiver(rx[0], rx[1]); if (base) base.setStyle(baseStyle); }
  };
})();
