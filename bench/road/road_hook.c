// Records the functions entered while a request is served, for counting the
// files and folders a request passes. Linked into a build made with
// -finstrument-functions; recording runs while the file named by
// ROAD_SWITCH exists, and each function entered with the place it was
// called from goes to ROAD_OUT when it goes.
#define _GNU_SOURCE
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#define CAP (1u << 24)
static void* entered[CAP][2];
static atomic_uint count;
static atomic_int recording;

void __cyg_profile_func_enter(void* fn, void* site) {
    if (!atomic_load_explicit(&recording, memory_order_relaxed)) return;
    unsigned i = atomic_fetch_add_explicit(&count, 1, memory_order_relaxed);
    if (i < CAP) {
        entered[i][0] = fn;
        entered[i][1] = site;
    }
}

void __cyg_profile_func_exit(void* fn, void* site) {
    (void)fn;
    (void)site;
}

static void* watch(void* arg) {
    (void)arg;
    const char* sw = getenv("ROAD_SWITCH");
    const char* out = getenv("ROAD_OUT");
    const struct timespec tick = {0, 5 * 1000 * 1000};
    for (;;) {
        const int on = access(sw, F_OK) == 0;
        if (on && !atomic_load(&recording)) {
            atomic_store(&count, 0);
            atomic_store(&recording, 1);
        } else if (!on && atomic_load(&recording)) {
            atomic_store(&recording, 0);
            nanosleep(&tick, NULL);
            unsigned n = atomic_load(&count);
            if (n > CAP) n = CAP;
            FILE* f = fopen(out, "w");
            if (f) {
                for (unsigned i = 0; i < n; ++i) fprintf(f, "%p %p\n", entered[i][0], entered[i][1]);
                fclose(f);
            }
        }
        nanosleep(&tick, NULL);
    }
    return NULL;
}

__attribute__((constructor)) static void start(void) {
    if (!getenv("ROAD_SWITCH") || !getenv("ROAD_OUT")) return;
    pthread_t t;
    pthread_create(&t, NULL, watch, NULL);
    pthread_detach(t);
}
