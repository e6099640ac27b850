"""vardo.so from Python: the running ADS-B service and its low-band channel.

Standard library only (ctypes). Loading vardo.so starts the ADS-B service: it
opens the board (URI from the "board_uri" key of vardoconfig.json beside the
executable, i.e. beside the Python interpreter; give the host its own
interpreter copy with ``python3 -m venv --copies DIR``), tunes receive
channel 0 to 1090 MHz for the Mode S decoder and leaves receive channel 1
(0-30 MHz, 61.44 MS/s) to the host.

    import vardo
    lib = vardo.load()                      # starts the service
    lib.set_iq_callback(lambda f: print(f.type, f.index))
    lib.tune_low_band(10_000_000, 1_920_000, 1_000_000)
    for rec in vardo.parse_records(lib.read()):
        print(rec)

The IQ callback runs on receive channel 1's receive thread, once per frame
(3750 frames/s at 1.92 MS/s): keep it short. set_iq_callback(None), and the
module's exit hook, take the tap off and wait 0.1 s for a frame call still
in progress.
"""

import atexit
import ctypes
import os
import struct
import time
from collections import namedtuple

__all__ = ["load", "Library", "Frame", "ModeS", "GpsPosition", "parse_records",
           "ZD_DDC", "KD_DDC", "KD_FFT", "GPS_INFO"]

# Frame types (byte 12 of the 64-byte frame header).
ZD_DDC, KD_DDC, KD_FFT, GPS_INFO = 1, 2, 3, 16
FRAME_BYTES = 2112
HEADER_BYTES = 64

_IQ_CBK = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_ulong)


class Frame(namedtuple("Frame", "type narrowband channel index payload")):
    """One 2112-byte frame of receive channel 1.

    type: ZD_DDC, KD_DDC, KD_FFT or GPS_INFO; narrowband: the narrowband
    channel number of a ZD_DDC frame; channel: the receive channel (byte 14);
    index: the 16-bit frame counter; payload: the 2048 payload bytes.
    """

    __slots__ = ()

    def iq(self):
        """The 512 complex samples of a ZD_DDC or KD_DDC frame, full scale 32767."""
        v = struct.unpack("<1024h", self.payload)
        return [complex(v[k], v[k + 1]) for k in range(0, 1024, 2)]

    def gps_report(self):
        """The report text of a GPS_INFO frame (stored last character first)."""
        text = self.payload[:28].split(b"\0", 1)[0]
        return text[::-1].decode("ascii", "replace")


def _frame(raw):
    return Frame(raw[12], raw[13], raw[14], raw[18] | raw[19] << 8, raw[HEADER_BYTES:])


# Records of the ADS-B output stream.
ModeS = namedtuple("ModeS", "type day_seconds nanoseconds level message")
ModeS.__doc__ = ("Decoded Mode S message: type '1', '2' or '3', time of day (UTC "
                 "seconds of day and nanoseconds), signal level 0-255, message bytes.")
GpsPosition = namedtuple("GpsPosition", "latitude longitude altitude_m")
GpsPosition.__doc__ = "Receiver position: degrees north, degrees east, metres."


def _packets(data):
    """Unescaped packets of an escaped byte stream: 0x1A starts a packet,
    0x1A 0x1A is one data byte 0x1A."""
    out, cur, i = [], None, 0
    while i < len(data):
        c = data[i]
        if c == 0x1A and i + 1 < len(data) and data[i + 1] == 0x1A:
            if cur is not None:
                cur.append(0x1A)
            i += 2
            continue
        if c == 0x1A:
            if cur is not None:
                out.append(bytes(cur))
            cur = bytearray([0x1A])
        elif cur is not None:
            cur.append(c)
        i += 1
    if cur is not None:
        out.append(bytes(cur))
    return out


def parse_records(text):
    """The records of adsb_read text (whole records, as read() returns them):
    a list of ModeS and GpsPosition; other packets are skipped."""
    data = bytes.fromhex(text.replace(" ", ""))
    records = []
    for p in _packets(data):
        if len(p) >= 9 and p[1] in b"123":
            stamp = int.from_bytes(p[2:8], "big")
            records.append(ModeS(chr(p[1]), stamp >> 30, stamp & ((1 << 30) - 1), p[8], p[9:]))
        elif len(p) >= 26 and p[1] == 0x48:
            lat, lon, alt = struct.unpack(">iih", p[16:26])
            scale = 360.0 / 4294967296.0
            records.append(GpsPosition(lat * scale, lon * scale, alt))
    return records


class Library:
    """The loaded vardo.so. One per process: the library starts its service
    once, when it is first loaded, and stops it when the process exits."""

    def __init__(self, path):
        self._lib = ctypes.CDLL(path)
        lib = self._lib
        lib.vardo_board_uri.restype = ctypes.c_char_p
        lib.vardo_board_uri.argtypes = []
        lib.adsb_set_iq_cbk.restype = ctypes.c_int
        lib.adsb_set_iq_cbk.argtypes = [_IQ_CBK, ctypes.c_void_p]
        lib.adsb_set_less_30Mhz_ddc_param.restype = ctypes.c_int
        lib.adsb_set_less_30Mhz_ddc_param.argtypes = [ctypes.c_ulong, ctypes.c_ulong,
                                                      ctypes.c_ulong, ctypes.c_char]
        lib.adsb_set_less_30Mhz_fft_param.restype = ctypes.c_int
        lib.adsb_set_less_30Mhz_fft_param.argtypes = [ctypes.c_ulong, ctypes.c_ulong,
                                                      ctypes.c_int, ctypes.c_char]
        lib.adsb_read.restype = None
        lib.adsb_read.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_ushort)]
        self._buf = ctypes.create_string_buffer(65535)
        self._cbk = _IQ_CBK()  # the installed thunk; it must outlive every call into it
        # The receive thread must not enter a Python thunk once the
        # interpreter shuts down: take the tap off first.
        atexit.register(self._tap_off)

    def board_uri(self):
        """The board URI the service opened, e.g. "ip:127.0.0.1:30431"."""
        return self._lib.vardo_board_uri().decode()

    def set_iq_callback(self, fn):
        """Call fn(Frame) for every frame of receive channel 1; None stops.

        Raises RuntimeError when the service is not running (its start
        failed while the library loaded)."""
        if fn is None:
            cbk = _IQ_CBK()
        else:
            def thunk(_user, frame, length):
                if length == FRAME_BYTES:
                    fn(_frame(ctypes.string_at(frame, FRAME_BYTES)))
            cbk = _IQ_CBK(thunk)
        if self._lib.adsb_set_iq_cbk(cbk, None) != 0:
            raise RuntimeError("the ADS-B service is not running")
        old, self._cbk = self._cbk, cbk
        if old:
            self._drain()

    def _drain(self):
        # A frame call that fetched the previous thunk just before the swap
        # may be waiting for the interpreter lock on the receive thread. It
        # runs while this thread sleeps without the lock (one frame takes
        # microseconds); only then may the thunk go, and only then may the
        # interpreter shut down: a receive thread that enters a finalising
        # interpreter is ended with pthread_exit, which the library's thread
        # does not survive.
        time.sleep(0.1)

    def _tap_off(self):
        if self._cbk:
            self._lib.adsb_set_iq_cbk(_IQ_CBK(), None)
            self._drain()
            self._cbk = _IQ_CBK()

    def tune_low_band(self, center_hz, sample_rate, bandwidth_hz):
        """Retune narrowband channel 8 of receive channel 1 and switch its
        data on. center_hz within 0-30 MHz; sample_rate 61.44 MS/s / 2^k
        (k = 2..14); bandwidth_hz up to 0.8 * sample_rate / 2 for a clean
        channel. The board refuses values outside its limits (the library
        reports them); the call itself only fails without a service."""
        if self._lib.adsb_set_less_30Mhz_ddc_param(int(center_hz), int(sample_rate),
                                                   int(bandwidth_hz), b"P") != 0:
            raise RuntimeError("the ADS-B service is not running")

    def set_low_band_fft(self, window, length, period_ms):
        """Wideband FFT of receive channel 1 and its data switched on:
        window 0 rectangular, 1 Hanning, 2 Hamming, 3 Blackman; length
        256..65536 points; period_ms 1..1000 between spectra."""
        if self._lib.adsb_set_less_30Mhz_fft_param(int(window), int(length),
                                                   int(period_ms), b"P") != 0:
            raise RuntimeError("the ADS-B service is not running")

    def read(self):
        """All pending ADS-B record text (possibly empty)."""
        parts = []
        n = ctypes.c_ushort(0)
        while True:
            self._lib.adsb_read(self._buf, ctypes.byref(n))
            parts.append(self._buf.raw[:n.value])
            if n.value < 65535:
                break
        return b"".join(parts).decode("ascii")


def load(path=None):
    """Load vardo.so and so start its ADS-B service. path defaults to the
    vardo.so of the installed tree this module belongs to
    (<prefix>/lib/python3/dist-packages/vardo.py -> <prefix>/lib/vardo.so)."""
    if path is None:
        path = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir,
                            "vardo.so")
    return Library(os.path.normpath(path))
