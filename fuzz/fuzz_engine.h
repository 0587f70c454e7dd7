// Engine state shared by the fuzz targets: the built-in assets (vocabulary,
// sketch and default matrix), built once per process.
#pragma once

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "codec.h"

namespace lexpak::fuzz {

inline const Assets& engine() { return builtin_assets(); }

// A broken property: stop here so libFuzzer saves the input.
[[noreturn]] inline void fail(const char* what) {
    std::cerr << "property broken: " << what << "\n";
    std::abort();
}

// A size in KiB from /proc/self/status (VmRSS, VmHWM), or -1.
inline long status_kib(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(key) + ":";
    while (std::getline(in, line)) {
        if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
    }
    return -1;
}

// The rise of the peak resident size over a call: the peak is lowered to
// the current size first. The sanitizer's quarantine keeps freed memory
// resident, so this counts what the call allocated rather than what it held
// at once: an upper bound of its peak. -1 where the kernel cannot tell.
template <class F>
long peak_rise_kib(F&& call) {
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const long before = status_kib("VmRSS");
    call();
    const long after = status_kib("VmHWM");
    return before < 0 || after < 0 ? -1 : after - before;
}

// Fails when a call's cost passes its limit in three readings running. In a
// long run the quarantine hands a call fresh pages or recycled ones depending
// on what ran before, so one reading may pass the limit by chance; a decode
// that truly costs too much does so every time.
template <class F>
void check_cost(F&& call, long first_rise_kib, long limit_kib, const char* what) {
    for (int reading = 1; first_rise_kib > limit_kib; ++reading) {
        if (reading == 3) fail(what);
        first_rise_kib = peak_rise_kib(call);
    }
}

}  // namespace lexpak::fuzz
