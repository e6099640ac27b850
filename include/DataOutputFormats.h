/* Mode S output formats of vardo.so: the MLAT time stamp and the
 * escape-framed packets of the ADS-B output stream.
 *
 * Packet (before escaping): byte 0 is the frame marker 0x1A, byte 1 the
 * packet type, then the body. Mode S message packets, types '1', '2', '3':
 *   2..7  time of reception, the 6-byte MLAT_timestamp memory form
 *   8     signal level, unsigned byte
 *   9..   message bytes in received order: 2 (type '1'), 7 (type '2', a
 *         56-bit message) or 14 (type '3', a 112-bit message)
 * GPS position packet, type 0x48, 28 bytes: 1A 48 01 18, 12 zero bytes,
 * latitude and longitude as signed 32-bit big-endian degrees / 360 * 2^32
 * (north and east positive), altitude in metres as signed 16-bit
 * big-endian, two zero bytes.
 *
 * Escaping: byte 0 (0x1A) as is; every later byte copied, a 0x1A written
 * twice. So in an escaped stream a single 0x1A starts a packet and 0x1A 0x1A
 * is one data byte 0x1A. A packet whose byte 1 is 0x1A cannot be framed
 * unambiguously; no packet type is 0x1A.
 *
 * Hex text form (what the service's read-out carries): each escaped byte
 * as two upper-case hex digits (xq::mem2hex_Ex2), Mode S packets with one
 * blank between bytes ("1A 33 ..."), GPS packets without separator
 * ("1A480118..."); records follow each other with no separator.
 *
 * Thread rules: all functions are reentrant; MLAT_timestamp is a plain
 * value (no shared state). */
#ifndef VARDO_DATA_OUTPUT_FORMATS_H
#define VARDO_DATA_OUTPUT_FORMATS_H

#include "vardo_export.h"

#ifdef __cplusplus

#include <cstdint>
#include <functional>
#include <string>

/* A time of day, whole seconds since 00:00:00 UTC plus nanoseconds, in the
 * 48-bit form of the output stream: 18 bits of seconds of day, then 30 bits
 * of nanoseconds, most significant bit first. Value = day_seconds * 2^30 +
 * nanoseconds, as 6 big-endian bytes. */
class VARDO_API MLAT_timestamp {
public:
    unsigned int day_seconds = 0; /* seconds since midnight UTC, 0-86399 from the clock */
    unsigned int nanoseconds = 0; /* nanoseconds within that second, 0-999999999 */
    uint64_t hh = 0;              /* hour of day, (day_seconds / 3600) mod 24 */
    uint64_t mm = 0;              /* minute of the hour, (day_seconds / 60) mod 60 */
    uint64_t ss = 0;              /* second of the minute, day_seconds mod 60 */
    std::string memory;           /* the 6-byte memory form (more if built from more) */

    /* From seconds of day and nanoseconds, stored unchanged (no range
     * check). Bits above the 18 of seconds and the 30 of nanoseconds are cut
     * from the bit and memory forms; hh still uses the full day_seconds.
     * 3661 s and 5 ns give the bytes 03 93 40 00 00 05. Throws only
     * std::bad_alloc. */
    MLAT_timestamp(unsigned int day_seconds, unsigned int nanoseconds);

    /* Now, from std::chrono::system_clock: day_seconds = whole seconds since
     * 1970 mod 86400, nanoseconds = the rest. Two stamps taken within one
     * second differ only in nanoseconds. */
    MLAT_timestamp();

    /* From a memory form: a copy of m becomes `memory`; day_seconds is its
     * first 18 bits and nanoseconds the next 30 (fewer with 3 to 5 bytes:
     * the bits present form a shorter number, not shifted). Bytes after the
     * sixth stay in `memory` but do not affect the numbers. Throws
     * std::out_of_range when m has fewer than 3 bytes. */
    explicit MLAT_timestamp(const std::string& m);

    /* The 48 bit characters '0'/'1': the low 18 bits of day_seconds, then
     * the low 30 bits of nanoseconds, most significant first. */
    std::string to_bin_string() const;

    /* A copy of `memory`. */
    std::string to_memory() const;

    /* Recompute hh, mm and ss from day_seconds; every constructor calls it
     * last. */
    void parse_hhmmss();
};

/* The escaped form of a packet: 0x1A, then bytes 1.. of the input with every
 * 0x1A doubled. Byte 0 of the input is not examined (always replaced by
 * 0x1A); an input shorter than 2 bytes gives the single byte 0x1A.
 * 1A 33 1A 05 -> 1A 33 1A 1A 05; 00 1A -> 1A 1A 1A. Throws only
 * std::bad_alloc. */
VARDO_API std::string packet_to_escape_format(std::string packet);

/* Feed one chunk of an escaped byte stream; every packet completed by it is
 * passed to on_packet unescaped, with its leading 0x1A (on_packet may move
 * from or modify the string it gets). A packet is complete when the start of
 * the next one arrives, so the last packet of a stream stays in `pending`.
 * Bytes before the first packet start are delivered as one packet of their
 * own (not beginning with 0x1A) when the first start arrives.
 *
 * `pending` carries the unfinished packet from call to call and must start
 * empty. It holds the packet's bytes unescaped, except for a run of 0x1A
 * bytes at its very end, which is kept in escaped form: a chunk may end
 * between the two bytes of an escaped data byte, and only the next chunk
 * can tell a lone 0x1A (packet start) from the first half of 0x1A 0x1A.
 * So an even run of 2r 0x1A bytes at the end of `pending` stands for r data
 * bytes 0x1A, and an odd run 2r+1 for r data bytes followed by a 0x1A whose
 * meaning is still open. Because of this, feeding a stream in chunks split
 * at any positions delivers the same packets and leaves the same `pending`
 * as feeding it whole. To take the last packet at the end of a stream, feed
 * the two bytes 1A 00: the last packet is delivered and `pending` becomes
 * 1A 00.
 *
 * Throws std::bad_function_call when a packet is due and on_packet is empty,
 * and passes on what on_packet throws. The bytes consumed before stay
 * consumed, and `pending` still holds the packet that was due (in the form
 * above), so feeding the rest of the chunk from the start byte that made it
 * due resumes the stream. */
VARDO_API void Binary_Format_handle_buffer(std::string& pending, const std::string& data,
                                           const std::function<void(std::string&)>& on_packet);

/* The packet with the 4 bytes of `number` in big-endian order inserted after
 * byte 0; the result is 4 bytes longer. 1 and 1A 31 give 1A 00 00 00 01 31.
 * Throws std::out_of_range for an empty packet. */
VARDO_API std::string mode_s_msg_packet_to_server_packet(unsigned int number, std::string packet);

#endif /* __cplusplus */

#endif /* VARDO_DATA_OUTPUT_FORMATS_H */
