// Units of the page's numbers: the receiver's data are in feet, knots and
// feet per minute (aviation's units); the user picks how to read them.
"use strict";
var Vardo = window.Vardo || {};
window.Vardo = Vardo;

Vardo.units = {
  system: "nautical",
  // Distance from metres.
  distance: function (m) {
    switch (this.system) {
      case "metric": return { v: m / 1000, u: "km" };
      case "imperial": return { v: m / 1609.344, u: "mi" };
      default: return { v: m / 1852, u: "NM" };
    }
  },
  // Metres of one distance unit.
  metresPerUnit: function () {
    return this.system === "metric" ? 1000 : this.system === "imperial" ? 1609.344 : 1852;
  },
  altitude: function (ft) {
    return this.system === "metric" ? { v: ft * 0.3048, u: "m" } : { v: ft, u: "ft" };
  },
  speed: function (kt) {
    switch (this.system) {
      case "metric": return { v: kt * 1.852, u: "km/h" };
      case "imperial": return { v: kt * 1.150779, u: "mph" };
      default: return { v: kt, u: "kt" };
    }
  },
  rate: function (fpm) {
    return this.system === "metric" ? { v: fpm * 0.00508, u: "m/s" } : { v: fpm, u: "ft/min" };
  },
  fmt: function (q, digits) {
    return q.v.toFixed(digits || 0) + " " + q.u;
  }
};

// Great-circle distance (m) and initial bearing (degrees) between two points.
Vardo.distanceBearing = function (lat1, lon1, lat2, lon2) {
  var r = Math.PI / 180, p1 = lat1 * r, p2 = lat2 * r, dl = (lon2 - lon1) * r;
  var a = Math.pow(Math.sin((p2 - p1) / 2), 2) + Math.cos(p1) * Math.cos(p2) * Math.pow(Math.sin(dl / 2), 2);
  var d = 2 * 6371008.8 * Math.asin(Math.min(1, Math.sqrt(a)));
  var b = Math.atan2(Math.sin(dl) * Math.cos(p2), Math.cos(p1) * Math.sin(p2) - Math.sin(p1) * Math.cos(p2) * Math.cos(dl)) / r;
  return { distance: d, bearing: (b + 360) % 360 };
};

// Colour of an altitude: orange near the ground through green at
// 10,000 ft to magenta at 40,000 ft and above; grey on the ground.
Vardo.altitudeColour = function (alt) {
  if (alt === "ground") return "hsl(0, 0%, 55%)";
  if (typeof alt !== "number") return "hsl(0, 0%, 70%)";
  var stops = [[0, 20], [2000, 30], [10000, 120], [40000, 300]];
  var h = 300;
  for (var i = 1; i < stops.length; i++) {
    if (alt <= stops[i][0]) {
      var f = (alt - stops[i - 1][0]) / (stops[i][0] - stops[i - 1][0]);
      h = stops[i - 1][1] + Math.max(0, f) * (stops[i][1] - stops[i - 1][1]);
      break;
    }
  }
  return "hsl(" + h.toFixed(0) + ", 85%, 48%)";
};
