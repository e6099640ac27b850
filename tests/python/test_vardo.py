"""Tests of python/vardo.py: record parsing, and the module over the real
vardo.so against the simulator (VARDO_TEST_BOARD=1) or with the board
unreachable (VARDO_TEST_BOARD=0). Run by run.sh, which provides the
interpreter copy, vardoconfig.json and the simulator."""
import os
import threading
import time
import unittest

import vardo

BOARD = os.environ.get("VARDO_TEST_BOARD")
URI = os.environ.get("VARDO_TEST_URI", "")
GPS = os.environ.get("VARDO_TEST_GPS", "")

MODES_3 = "1A 33 03 93 40 00 00 05 1A 1A 8D 48 40 D6 20 2C C3 71 C3 2C E0 57 60 98"
GPS_BEIJING = "1A4801180000000000000000000000001C5F92C552C5F92C00320000"


class ParseRecordsTest(unittest.TestCase):
    def test_texts(self):
        m3 = vardo.ModeS("3", 3661, 5, 0x1A, bytes.fromhex("8D4840D6202CC371C32CE0576098"))
        m1 = vardo.ModeS("1", 0, 0, 7, bytes.fromhex("1A02"))
        cases = [
            # (what, record text, expected records)
            ("nothing", "", []),
            ("type 3 with an escaped level byte", MODES_3, [m3]),
            ("type 1 with an escaped message byte", "1A 31 00 00 00 00 00 00 07 1A 1A 02", [m1]),
            ("Mode S then GPS, no separator", MODES_3 + GPS_BEIJING, [m3, "gps"]),
            ("GPS then Mode S", GPS_BEIJING + MODES_3, ["gps", m3]),
            ("unknown packet type skipped", "1A 55 01 02" + MODES_3, [m3]),
        ]
        for what, text, want in cases:
            with self.subTest(what):
                got = vardo.parse_records(text)
                self.assertEqual(len(got), len(want))
                for g, w in zip(got, want):
                    if w == "gps":
                        self.assertIsInstance(g, vardo.GpsPosition)
                        self.assertAlmostEqual(g.latitude, 39.9, places=6)
                        self.assertAlmostEqual(g.longitude, 116.4, places=6)
                        self.assertEqual(g.altitude_m, 50)
                    else:
                        self.assertEqual(g, w)


class Tap:
    """Collects the frames of receive channel 1 on the receive thread."""

    def __init__(self):
        self.lock = threading.Lock()
        self.count = {}
        self.channels = set()
        self.sample = None
        self.gps = ""

    def __call__(self, frame):
        with self.lock:
            key = (frame.type, frame.narrowband)
            self.count[key] = self.count.get(key, 0) + 1
            self.channels.add(frame.channel)
            if frame.type == vardo.ZD_DDC and self.sample is None:
                self.sample = frame
            if frame.type == vardo.GPS_INFO:
                self.gps = frame.gps_report()

    def total(self):
        with self.lock:
            return sum(self.count.values())


@unittest.skipUnless(BOARD == "1", "needs the simulator (run.sh)")
class WithBoardTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lib = vardo.load(os.environ["VARDO_TEST_SO"])

    def test_board_uri_from_config_file(self):
        self.assertEqual(self.lib.board_uri(), URI)

    def test_low_band_tap(self):
        tap = Tap()
        self.lib.set_iq_callback(tap)
        self.lib.tune_low_band(10_000_000, 1_920_000, 1_000_000)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and not (tap.count.get((vardo.ZD_DDC, 8)) and tap.gps):
            time.sleep(0.1)
        self.lib.set_iq_callback(None)
        time.sleep(0.2)
        self.assertGreater(tap.count.get((vardo.ZD_DDC, 8), 0), 0)
        self.assertEqual(tap.channels, {1})
        self.assertEqual(tap.gps, GPS)
        iq = tap.sample.iq()
        self.assertEqual(len(iq), 512)
        self.assertTrue(any(s != 0 for s in iq))
        # Tap off: nothing more arrives.
        before = tap.total()
        time.sleep(0.3)
        self.assertEqual(tap.total(), before)

    def test_records(self):
        records = []
        deadline = time.monotonic() + 12
        while time.monotonic() < deadline:
            time.sleep(0.2)
            records += vardo.parse_records(self.lib.read())
            have_gps = any(isinstance(r, vardo.GpsPosition) for r in records)
            have_modes = any(isinstance(r, vardo.ModeS) for r in records)
            if have_gps and have_modes:
                break
        gps = [r for r in records if isinstance(r, vardo.GpsPosition)]
        self.assertTrue(gps, "no GPS position record")
        # The report 12.0M1E005000000N52000000: 52 N, 5 E, 12 m.
        self.assertAlmostEqual(gps[0].latitude, 52.0, places=5)
        self.assertAlmostEqual(gps[0].longitude, 5.0, places=5)
        self.assertEqual(gps[0].altitude_m, 12)
        modes = [r for r in records if isinstance(r, vardo.ModeS)]
        self.assertTrue(modes, "no Mode S record")
        for r in modes:
            self.assertEqual(len(r.message), {"1": 2, "2": 7, "3": 14}[r.type])
            self.assertLess(r.day_seconds, 86400)
            self.assertLess(r.nanoseconds, 1_000_000_000)


@unittest.skipUnless(BOARD == "0", "needs an unreachable board URI (run.sh)")
class BoardUnreachableTest(unittest.TestCase):
    def test_service_runs_without_board(self):
        lib = vardo.load(os.environ["VARDO_TEST_SO"])
        self.assertEqual(lib.board_uri(), URI)
        tap = Tap()
        lib.set_iq_callback(tap)  # the service runs with a closed device
        lib.tune_low_band(10_000_000, 1_920_000, 1_000_000)
        time.sleep(1.0)
        lib.set_iq_callback(None)
        self.assertEqual(tap.total(), 0)
        self.assertEqual(lib.read(), "")


if __name__ == "__main__":
    unittest.main()
