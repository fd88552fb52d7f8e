#pragma once
// WebKit's allocator (libpas) runs a scavenger thread in each of its processes that wakes every
// 100 ms to hand idle memory back to the system, for as long as anything was allocated since its
// last round. Connected at rest the page allocates for every traffic event and every second of the
// timer, so the scavengers never went to sleep: ten wake-ups a second in this process and ten in
// the web process, a fifth of what the whole tree spent at rest (0.11 % and 0.2 % of a core in 60 s,
// measured thread by thread). Once a second serves a page this size as well: memory goes back a
// little later, about 1 MiB more held by the web process connected at rest, and none measured on the
// sign-in, where the page stops allocating and the scavenger finishes before it sleeps.
//
// The period is an exported variable of WebKit's script engine library, not an interface; it is
// looked up when the process runs, and a build of WebKit without it keeps its own pace.

#include <dlfcn.h>

namespace tavrel::shell::gtk {

inline constexpr double kAllocatorScavengePeriodMs = 1000.0;

inline void pace_allocator_scavenger() {
    if (auto* period = static_cast<double*>(dlsym(RTLD_DEFAULT, "pas_scavenger_period_in_milliseconds"))) {
        *period = kAllocatorScavengePeriodMs;
    }
}

}  // namespace tavrel::shell::gtk
