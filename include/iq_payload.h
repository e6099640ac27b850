/* Narrowband IQ payload of a received frame, as the FPGA's narrowband DDC
 * sends it and as the Mode S decoder consumes it.
 *
 * A narrowband ("zd_ddc") frame is 2112 bytes: a 64-byte header and a
 * 2048-byte payload. The payload holds 512 complex samples, each a signed
 * 16-bit I followed by a signed 16-bit Q, both little-endian, in time order.
 * Full scale is +-32767 on each rail. The sample rate is the one the
 * narrowband channel was loaded with (12 MS/s for the ADS-B service, so one
 * payload spans 512 / 12e6 s = 42.667 us).
 *
 * Both the board simulator (which produces payloads) and the decoder (which
 * consumes them) include this header, so the two cannot drift apart. Pure C.
 */
#ifndef VARDO_IQ_PAYLOAD_H
#define VARDO_IQ_PAYLOAD_H

#define VARDO_FRAME_BYTES 2112       /* whole frame */
#define VARDO_FRAME_HEADER_BYTES 64  /* header before the payload */
#define VARDO_PAYLOAD_BYTES 2048     /* payload after the header */
#define VARDO_PAYLOAD_SAMPLES 512    /* complex samples per payload */
#define VARDO_SAMPLE_BYTES 4         /* int16 I + int16 Q */
#define VARDO_FRAME_SYNC 0xF628F6F6u /* sync word, bytes F6 F6 28 F6 in the stream */

#endif /* VARDO_IQ_PAYLOAD_H */
