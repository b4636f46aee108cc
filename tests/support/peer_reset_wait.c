/*
 * Preloaded into the program by the web API's test of handshakes reset at
 * every point: getpeername on a connection whose peer port lies within
 * WENDARA_TEST_RESET_PORTS ("first-last") first waits until that peer has
 * reset the connection (at most 30 s), then answers as the kernel does. The
 * program thus asks for the address of a peer that is already gone, as it
 * does whenever a reset arrives between the accept and that question, a
 * window too short for a test to hit otherwise. Every other connection, and
 * the program without the variable, is left alone.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>

typedef int getpeername_fn(int, struct sockaddr *, socklen_t *);

static int watched_port(unsigned port)
{
    const char *range = getenv("WENDARA_TEST_RESET_PORTS");
    unsigned first = 0, last = 0;
    return range != NULL && sscanf(range, "%u-%u", &first, &last) == 2 && port >= first &&
           port <= last;
}

int getpeername(int fd, struct sockaddr *address, socklen_t *length)
{
    static getpeername_fn *real_getpeername;
    if (real_getpeername == NULL)
        *(void **)&real_getpeername = dlsym(RTLD_NEXT, "getpeername");
    struct sockaddr_storage peer;
    socklen_t size = sizeof peer;
    if (real_getpeername(fd, (struct sockaddr *)&peer, &size) == 0) {
        unsigned port = 0;
        if (peer.ss_family == AF_INET)
            port = ntohs(((const struct sockaddr_in *)&peer)->sin_port);
        else if (peer.ss_family == AF_INET6)
            port = ntohs(((const struct sockaddr_in6 *)&peer)->sin6_port);
        if (watched_port(port)) {
            /* No events asked: only an error or hang-up (the reset) ends it. */
            struct pollfd gone = {fd, 0, 0};
            while (poll(&gone, 1, 30000) < 0 && errno == EINTR)
                ;
        }
    }
    return real_getpeername(fd, address, length);
}
