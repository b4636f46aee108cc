/*
 * Preloaded into the program by the tests that must choose its wall clock,
 * which the machine's own cannot be set for: gettimeofday and time give the
 * real time moved by a number of seconds (a signed decimal). The number is
 * WENDARA_TEST_CLOCK_SHIFT (0 when unset); or, with
 * WENDARA_TEST_CLOCK_SHIFT_FILE, the first line of that file, read at every
 * call, so that a test can step the program's clock while it runs (a file
 * that cannot be read counts as WENDARA_TEST_CLOCK_SHIFT). The clock runs on
 * as the real one does; nothing else is touched.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

static long long clock_shift(void)
{
    const char *file = getenv("WENDARA_TEST_CLOCK_SHIFT_FILE");
    if (file != NULL) {
        const int fd = open(file, O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            char text[32];
            const ssize_t n = read(fd, text, sizeof text - 1);
            close(fd);
            if (n > 0) {
                text[n] = '\0';
                return strtoll(text, NULL, 10);
            }
        }
    }
    const char *shift = getenv("WENDARA_TEST_CLOCK_SHIFT");
    return shift != NULL ? strtoll(shift, NULL, 10) : 0;
}

int gettimeofday(struct timeval *restrict tv, void *restrict tz)
{
    (void)tz;
    struct timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0)
        return -1;
    tv->tv_sec = now.tv_sec + (time_t)clock_shift();
    tv->tv_usec = (suseconds_t)(now.tv_nsec / 1000);
    return 0;
}

time_t time(time_t *out)
{
    struct timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0)
        return (time_t)-1;
    const time_t shifted = now.tv_sec + (time_t)clock_shift();
    if (out != NULL)
        *out = shifted;
    return shifted;
}
