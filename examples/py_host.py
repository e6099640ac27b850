"""A Python host of vardo.so: low-band frames and ADS-B records.

Loading vardo.so starts the ADS-B service (board URI from the "board_uri"
key of vardoconfig.json beside the Python executable). The host retunes
narrowband channel 8 of receive channel 1, counts that channel's frames
through the IQ tap and prints the ADS-B records the service decodes.

Usage: python3 py_host.py [SECONDS]   (default 5)
"""
import collections
import sys
import time

import vardo

seconds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
lib = vardo.load()
print("board", lib.board_uri())

counts = collections.Counter()
gps_report = [""]


def on_frame(frame):  # on receive channel 1's thread, 3750 times a second
    counts[frame.type, frame.narrowband] += 1
    if frame.type == vardo.GPS_INFO:
        gps_report[0] = frame.gps_report()


lib.set_iq_callback(on_frame)
lib.tune_low_band(10_000_000, 1_920_000, 1_000_000)

records = []
end = time.monotonic() + seconds
while time.monotonic() < end:
    time.sleep(0.2)
    records += vardo.parse_records(lib.read())
lib.set_iq_callback(None)

for rec in records:
    if isinstance(rec, vardo.ModeS):
        print("modes type %s %5d.%09d level %3d %s"
              % (rec.type, rec.day_seconds, rec.nanoseconds, rec.level, rec.message.hex().upper()))
    else:
        print("gps lat %.6f lon %.6f alt %d m" % rec)
print("narrowband channel 8 frames=%d" % counts[vardo.ZD_DDC, 8])
print('GPS report "%s"' % gps_report[0])
print("records modes=%d gps=%d other=0"
      % (sum(isinstance(r, vardo.ModeS) for r in records),
         sum(isinstance(r, vardo.GpsPosition) for r in records)))
