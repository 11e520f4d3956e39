// Small pieces the benchmarks share: the median of a run of figures, and the
// malloc-backed Allocate and Deallocate of the fake JVMTI tables that drive
// the cache and the hook outside a VM.
#pragma once

#include <jvmti.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace bench {

inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

inline jvmtiError JNICALL allocate(jvmtiEnv*, jlong size, unsigned char** mem) {
    *mem = static_cast<unsigned char*>(malloc(static_cast<size_t>(size)));
    return *mem != nullptr ? JVMTI_ERROR_NONE : JVMTI_ERROR_OUT_OF_MEMORY;
}

inline jvmtiError JNICALL deallocate(jvmtiEnv*, unsigned char* mem) {
    free(mem);
    return JVMTI_ERROR_NONE;
}

}  // namespace bench
