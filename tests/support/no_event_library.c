/*
 * Preloaded into the program: libwebsockets' event-loop plug-ins cannot be
 * opened, as on a machine where the package that holds them is missing.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <string.h>

typedef void *dlopen_fn(const char *, int);

void *dlopen(const char *file, int mode)
{
    static dlopen_fn *real_dlopen;
    if (real_dlopen == NULL)
        *(void **)&real_dlopen = dlsym(RTLD_NEXT, "dlopen");
    if (file != NULL && strstr(file, "evlib") != NULL)
        return NULL;
    return real_dlopen(file, mode);
}
