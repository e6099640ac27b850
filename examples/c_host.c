/* A C host of vardo.so: the low-band channel of the running ADS-B service.
 *
 * Loading vardo.so starts the ADS-B service, which opens the board (URI from
 * the "board_uri" key of vardoconfig.json beside this program), tunes
 * receive channel 0 to 1090 MHz for the Mode S decoder and leaves receive
 * channel 1 (15 MHz centre, 61.44 MS/s, 0-30 MHz) to the host. The service
 * holds the board's one device handle and the process's one receive
 * callback, so a C host works through the service's pure-C functions:
 *   - adsb_set_less_30Mhz_ddc_param retunes narrowband channel 8 of
 *     receive channel 1;
 *   - adsb_set_iq_cbk taps every frame of receive channel 1;
 *   - adsb_read takes the decoded ADS-B records.
 *
 * Usage: c_host [SECONDS]   (default 3)
 * Prints the frame counts by type, the frame and byte rates, the GPS report
 * carried in the stream and the ADS-B record bytes read. Exit status 0 when
 * narrowband frames of channel 8 arrived, 1 when the service is not
 * running, 2 when no frames arrived (board unreachable?). */
#define _POSIX_C_SOURCE 200809L /* clock_gettime, nanosleep */

#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "adsb_service.h"
#include "device_uhd_c.h"
#include "vardo_version.h"

/* Low band: 10 MHz lies inside receive channel 1's 0-30 MHz. The narrowband
 * rate must be 61.44 MS/s / 2^k; k = 5 gives 1.92 MS/s, i.e. 3750 frames of
 * 512 samples per second. 1 MHz of bandwidth fits the 0.8 * 1.92 / 2 limit
 * of the channel filter. */
enum {
    LOW_CF_HZ = 10000000,
    LOW_SF = 1920000,
    LOW_BW_HZ = 1000000,
    LOW_ZDCH = 8
};

enum {
    FRAME_BYTES = 2112,
    HEADER_BYTES = 64,
    GPS_MAX = 28
};

struct tap {
    atomic_ulong frames[4]; /* zd_ddc, kd_ddc, kd_fft, GPS_Info */
    atomic_ulong other;     /* any other type byte */
    atomic_ulong zd_ch8;    /* zd_ddc frames of narrowband channel 8 */
    atomic_ulong zd_gaps;   /* frame index jumps among those */
    atomic_ulong bytes;
    unsigned last_index; /* touched by the receive thread only */
    int have_index;
    pthread_mutex_t gps_lock; /* one GPS frame a second: a lock is cheap */
    char gps[GPS_MAX + 1];
};

static struct tap g_tap = {.gps_lock = PTHREAD_MUTEX_INITIALIZER};

/* Runs on receive channel 1's thread for every frame: count and return. */
static void on_frame(void* user, void* frame, unsigned long length)
{
    struct tap* t = user;
    const unsigned char* f = frame;
    if (length != FRAME_BYTES)
        return;
    atomic_fetch_add(&t->bytes, length);
    switch (f[12]) {
    case zd_ddc:
        atomic_fetch_add(&t->frames[0], 1);
        if (f[13] == LOW_ZDCH) {
            unsigned index = f[18] | (unsigned)f[19] << 8;
            if (t->have_index && index != ((t->last_index + 1) & 0xFFFFu))
                atomic_fetch_add(&t->zd_gaps, 1);
            t->last_index = index;
            t->have_index = 1;
            atomic_fetch_add(&t->zd_ch8, 1);
        }
        break;
    case kd_ddc:
        atomic_fetch_add(&t->frames[1], 1);
        break;
    case kd_fft:
        atomic_fetch_add(&t->frames[2], 1);
        break;
    case GPS_Info: {
        /* The report text is stored last character first, zero-ended when
         * shorter than 28 characters. */
        char text[GPS_MAX + 1];
        int n = 0;
        while (n < GPS_MAX && f[HEADER_BYTES + n] != 0)
            n++;
        for (int i = 0; i < n; i++)
            text[i] = (char)f[HEADER_BYTES + n - 1 - i];
        text[n] = '\0';
        pthread_mutex_lock(&t->gps_lock);
        memcpy(t->gps, text, sizeof text);
        pthread_mutex_unlock(&t->gps_lock);
        atomic_fetch_add(&t->frames[3], 1);
        break;
    }
    default:
        atomic_fetch_add(&t->other, 1);
        break;
    }
}

static double now_s(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

int main(int argc, char** argv)
{
    int seconds = argc > 1 ? atoi(argv[1]) : 3;
    if (seconds < 1)
        seconds = 1;
    printf("vardo %s, board %s\n", VARDO_VERSION_STRING, vardo_board_uri());

    /* -1: the service has no context, its start failed at load. */
    if (adsb_set_iq_cbk(on_frame, &g_tap) != 0) {
        fprintf(stderr, "c_host: the ADS-B service is not running\n");
        return 1;
    }
    adsb_set_less_30Mhz_ddc_param(LOW_CF_HZ, LOW_SF, LOW_BW_HZ, 'C');
    printf("narrowband channel %d: %d Hz, %d samples/s, %d Hz wide\n", LOW_ZDCH, LOW_CF_HZ, LOW_SF,
           LOW_BW_HZ);

    unsigned long records = 0;
    static char buf[65535];
    const double t0 = now_s();
    while (now_s() - t0 < seconds) {
        unsigned short len = 0;
        adsb_read(buf, &len);
        records += len;
        struct timespec pause = {0, 100000000};
        nanosleep(&pause, NULL);
    }
    const double elapsed = now_s() - t0;
    adsb_set_iq_cbk(NULL, NULL);

    unsigned long zd = atomic_load(&g_tap.frames[0]), kd = atomic_load(&g_tap.frames[1]);
    unsigned long fft = atomic_load(&g_tap.frames[2]), gps = atomic_load(&g_tap.frames[3]);
    unsigned long all = zd + kd + fft + gps + atomic_load(&g_tap.other);
    printf("frames zd_ddc=%lu kd_ddc=%lu kd_fft=%lu gps=%lu other=%lu\n", zd, kd, fft, gps,
           atomic_load(&g_tap.other));
    printf("narrowband channel %d frames=%lu index_gaps=%lu\n", LOW_ZDCH, atomic_load(&g_tap.zd_ch8),
           atomic_load(&g_tap.zd_gaps));
    printf("rate %.1f frames/s %.0f bytes/s over %.1f s\n", all / elapsed,
           atomic_load(&g_tap.bytes) / elapsed, elapsed);
    pthread_mutex_lock(&g_tap.gps_lock);
    printf("GPS report \"%s\"\n", g_tap.gps);
    pthread_mutex_unlock(&g_tap.gps_lock);

    /* The same figures as the device measures them, through the service's
     * own device handle. */
    Device_UHD* dev = vardo_service_device();
    int opened = 0, receiving = 0;
    double speed = 0;
    char report[29] = {0};
    isDevOpened(dev, &opened);
    isDevRecving(dev, 1, &receiving);
    getDevRecvSpeed(dev, 1, &speed);
    getGPSInfo(dev, report);
    printf("device open=%d, receive channel 1 streaming=%d at %.0f bytes/s, GPS report \"%s\"\n", opened,
           receiving, speed, report);
    printf("ADS-B record bytes %lu\n", records);
    return atomic_load(&g_tap.zd_ch8) > 0 ? 0 : 2;
}
