/* libCtrlSpecialDecode.so: Mode S (1090 MHz) demodulator and decoder for the
 * narrowband IQ channel of the receiver board.
 *
 * The receiver service creates one decoder, hands it every 2048-byte
 * narrowband payload with the time of its first sample, and receives each
 * decoded message through a callback with a fixed-layout record. Pure C
 * interface; every function may be called from C or C++.
 *
 * Life cycle and threads
 * - SpecDecdInit creates the decoder and its demodulator thread.
 * - SpecDecdInput copies one payload into a bounded queue and returns at
 *   once; it never waits for demodulation. Any number of threads may call
 *   it on the same handle at the same time (the queue takes them in the
 *   order their slots were reserved). Demodulation and the callback run on
 *   the decoder's own thread.
 * - SpecDecdFree stops the thread after the payloads already queued have
 *   been demodulated (at most 2^queue_log2 payloads, a fraction of a second
 *   of CPU) and delivers the messages still pending, so no callback runs
 *   after it returns. Init and Free can be repeated any number of times.
 * - A null, already freed or foreign handle, a null pointer or a wrong
 *   length is refused with a negative result, never a crash.
 *
 * Input stream
 * - A payload is 512 complex samples, int16 I then Q, little-endian, full
 *   scale +-32767 (include/iq_payload.h), at the sample rate given to
 *   SpecDecdInit (12 MS/s from the service: 6 samples per 0.5 us chip).
 * - Consecutive payloads whose times follow on (within 1 us of the time the
 *   previous payload's length predicts) form one continuous stream:
 *   messages straddling payloads decode like any other. A gap or a jump in
 *   the times (lost frames, a restarted channel) ends the stream: messages
 *   wholly before it are still decoded, then the demodulator starts afresh
 *   and never splices samples across the gap.
 *
 * What is reported
 * - DF17/DF18 extended squitter and DF11 all-call replies whose parity
 *   checks, or after repairing a 1-bit error (DF11 with interrogator code
 *   0, DF17/18) or a 2-bit error (DF17/18, only when the syndrome names one
 *   pattern and both bits are among the message's least certain ones).
 * - DF11 carrying a non-zero II/SI code (code label 0..4) is reported
 *   unrepaired, and only when nothing else is as likely to explain its
 *   syndrome (the syndrome of a code is also that of bit errors in the
 *   last 7 bits): its address was seen in a clean DF11/17/18 of the last
 *   60 s (held back like the formats below until then), the odds that bit
 *   errors in those 7 bits turned code 0 or another code into this one are
 *   below 1 in 1000 (from each bit's margin against the noise, with the
 *   codes that interrogators used in the last 60 s as common as code 0 and
 *   other codes rare), no other transmission's pulse sits in their empty
 *   chips or in the 8 us after it, and no other reply was subtracted from
 *   its stretch of signal. A DF11 with code 0 is likewise dropped where a
 *   code in use is as likely a reading of its last 7 bits.
 * - A 1-bit repair where another transmission shows under the message is
 *   made only among its 4 least certain bits; a DF16/20/21 that reads as a
 *   DF17/18 with at most three wrong bits is not reported.
 * - Overlapping replies: a reply that shares its stretch of signal with
 *   another is subtracted once decoded (bits, pulse edges, level, carrier
 *   phase and frequency fitted), and the other one decodes from what is
 *   left, earlier or later, stronger or weaker; a strong reply whose parity
 *   fails is taken out on trial to uncover the one that spoils it. The
 *   parity and address rules above judge every message so found.
 * - DF0/4/5/16/20/21 (address/parity) only when the address their parity
 *   gives was seen in a clean DF11/17/18 of the last 60 s, and their bits
 *   are clear throughout (a decode that runs into noise or starts inside
 *   another message is dropped). Until their address is known they are
 *   held back (up to 10 s, 256 messages) and reported as soon as a clean
 *   message from that address arrives, with their own time and flag bit 2.
 * - Each message once, even when several sample phases detect it.
 * - Other formats (DF19, DF22, DF24, ...) and Mode A/C replies are not
 *   reported.
 */
#ifndef VARDO_SPECDECD_H
#define VARDO_SPECDECD_H

#include <stdint.h>

#if defined(__GNUC__)
#define SPECDECD_API __attribute__((visibility("default")))
#else
#define SPECDECD_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Kind of a detection passed to the callback. Only SPECDECD_SIG_MODES is
 * produced by this decoder; the other values are reserved so that a record
 * consumer can tell them apart. */
typedef enum MSpecDecdSigType {
    SPECDECD_SIG_NONE = 0,   /* reserved: no signal */
    SPECDECD_SIG_MODEAC = 1, /* reserved: Mode A/C reply (not decoded) */
    SPECDECD_SIG_MODES = 2,  /* a decoded Mode S message, record below */
    SPECDECD_SIG_STATUS = 3  /* reserved: decoder status */
} MSpecDecdSigType;

/* Decoded-message record, byte-packed, 342 bytes (SPECDECD_RECORD_BYTES).
 * All multi-byte fields are little-endian (host order on x86-64).
 *
 * offset width  content
 *   0     4   uint32 record size in bytes (342)
 *   4     1   downlink format (0..24)
 *   5     1   message length in bits (56 or 112)
 *   6     1   number of bits repaired (0, 1 or 2)
 *   7     1   flags: bit 0 address confirmed by an earlier clean DF11/17/18
 *             (always set for reported address/parity formats); bit 1
 *             DF11 with a non-zero II/SI code; bit 2 reported late, after
 *             being held back until its address was confirmed
 *   8     4   uint32 24-bit aircraft address (from the message, or the
 *             address/parity field)
 *  12     4   float signal-to-noise ratio estimate, dB: mean sample power
 *             in the middle of the message's pulse chips over that of its
 *             empty chips (less that noise)
 *  16     4   uint32 interrogator code of a DF11 (low 7 bits of the syndrome)
 *  20     4   int32 channel number given to SpecDecdInit
 *  24    14   message bytes (56-bit messages use the first 7)
 *  38     2   reserved, 0
 *  40     8   uint64 stream sample index of the leading edge (integer part)
 *  48   250   reserved, 0
 * 298     4   float signal level: 255 * A / 32767 clamped to 0..255, A the
 *             mean amplitude of the message's pulses in int16 counts (the
 *             square root of the mean pulse power); 255 = full scale
 * 302    32   message as upper-case ASCII hex digits, NUL-padded: 28 digits
 *             for a 112-bit message, 14 for a 56-bit one
 * 334     8   uint64 message time, ns since 1970-01-01 00:00 UTC: the
 *             leading edge (50 % point) of the first preamble pulse, from
 *             the payload time plus the sample offset, interpolated to a
 *             fraction of a sample
 */
#define SPECDECD_RECORD_BYTES 342
#define SPECDECD_OFF_LEVEL 298
#define SPECDECD_OFF_HEX 302
#define SPECDECD_OFF_TIME 334

/* Callback, called on the decoder's thread once per decoded message:
 *   user        the user pointer given to SpecDecdInit
 *   record_len  SPECDECD_RECORD_BYTES
 *   type        SPECDECD_SIG_MODES
 *   record      the record above, valid during the call only
 *   seq         running count of reports of this decoder, from 1
 * The receiver service supplies its bridge function SpecDecdRetClbkFun,
 * which has this type. */
typedef void (*SpecDecdRetClbk)(void* user, int record_len, MSpecDecdSigType type, char* record, int seq);

/* Creates a decoder and stores its handle in *handle.
 *   channel      receiver channel number, copied into each record (the
 *                service passes 0: receive channel 0)
 *   sig_type     the signal type to decode; 2 (SPECDECD_SIG_MODES) is the
 *                only one supported
 *   queue_log2   input queue depth as a power of two, 4..16 payloads
 *                (the service passes 13: 8192 payloads = 16 MiB, 350 ms of
 *                signal at 12 MS/s)
 *   sample_rate  samples per second; a multiple of 2 MHz from 4 to 24 MHz,
 *                so a 0.5 us chip is a whole number (>= 2) of samples
 *                (the service passes 12000000)
 *   cb           the callback; must not be null
 *   threshold    detection threshold scale, 0.5..4.0; 1.0 is the tuned
 *                default, higher values detect fewer weak messages and
 *                fewer false candidates
 *   user         passed back to cb
 * Returns 0 on success. Returns -1 (and leaves *handle unchanged) when
 * handle or cb is null or *handle already holds a live decoder, -2 for a
 * parameter out of range, -3 when memory or the thread cannot be had. */
SPECDECD_API int SpecDecdInit(void** handle, int channel, int sig_type, int queue_log2, int sample_rate,
                              SpecDecdRetClbk cb, float threshold, void* user);

/* Queues one payload: data points to len bytes of samples, time_ns is the
 * time of its first sample (ns since 1970 UTC). Copies the bytes and
 * returns without waiting. Returns 0 when queued, 1 when the queue is full
 * (the payload is dropped and counted; the stream restarts after it), -1
 * for a null, freed or foreign handle or null data, -2 when len is not 2048.
 * Lock-free: one compare-and-swap of the ring's write index and one 2048-byte
 * copy per payload; no allocation, no lock, no system call.
 *
 * The handle value is an opaque token (not a pointer): a freed, foreign or
 * corrupted value is recognised and refused without being dereferenced. */
SPECDECD_API int SpecDecdInput(void* handle, const void* data, int len, uint64_t time_ns);

/* Stops and destroys the decoder *handle and sets *handle to null. Returns
 * 0, or -1 when handle is null or *handle is not a live decoder (nothing is
 * changed then). */
SPECDECD_API int SpecDecdFree(void** handle);

#ifdef __cplusplus
}
#endif

#endif /* VARDO_SPECDECD_H */
