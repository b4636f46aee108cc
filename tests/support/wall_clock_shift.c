/*
 * Preloaded into the program by the tests that must choose its wall clock,
 * which the machine's own cannot be set for: gettimeofday gives the real
 * time moved by WENDARA_TEST_CLOCK_SHIFT seconds (a signed decimal, 0 when
 * unset). The clock runs on as the real one does; nothing else is touched.
 */
#define _GNU_SOURCE
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>

int gettimeofday(struct timeval *restrict tv, void *restrict tz)
{
    (void)tz;
    struct timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0)
        return -1;
    const char *shift = getenv("WENDARA_TEST_CLOCK_SHIFT");
    tv->tv_sec = now.tv_sec + (shift != NULL ? (time_t)strtoll(shift, NULL, 10) : 0);
    tv->tv_usec = (suseconds_t)(now.tv_nsec / 1000);
    return 0;
}
