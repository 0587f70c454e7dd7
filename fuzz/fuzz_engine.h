// Engine state shared by the fuzz targets: the built-in assets (vocabulary,
// sketch and default matrix), built once per process.
#pragma once

#include <cstdlib>
#include <iostream>

#include "codec.h"

namespace lexpak::fuzz {

inline const Assets& engine() { return builtin_assets(); }

// A broken property: stop here so libFuzzer saves the input.
[[noreturn]] inline void fail(const char* what) {
    std::cerr << "property broken: " << what << "\n";
    std::abort();
}

}  // namespace lexpak::fuzz
