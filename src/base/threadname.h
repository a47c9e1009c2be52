#pragma once
// NameThread names the calling thread (15 characters at most), so that
// top -H, /proc/<pid>/task/*/comm and a profiler tell the worker's long-lived
// tasks apart. Nothing else reads the name.
#include <pthread.h>

namespace morvalin::base {

inline void NameThread(const char* name) { (void)pthread_setname_np(pthread_self(), name); }

}  // namespace morvalin::base
