// Engine state shared by the fuzz targets: the built-in vocabulary and the
// built-in default matrix, built once per process.
#pragma once

#include <cstdlib>
#include <iostream>
#include <sstream>

#include "router.h"
#include "tokenizer.h"
#include "vocab.h"

namespace lexpak::fuzz {

struct Engine {
    VocabData vd;
    TransitionMatrix matrix;
    VocabSketch sketch;
};

// The builder reports progress on std::cerr; fuzzer logs stay readable
// without it.
inline Engine build_engine() {
    std::ostringstream sink;
    std::streambuf* old = std::cerr.rdbuf(sink.rdbuf());
    Engine e;
    e.vd = load_and_partition_wordlist("");
    std::cerr.rdbuf(old);
    e.matrix = json_to_matrix(EMBEDDED_ROUTER_STATE);
    e.sketch = sketch_vocab(e.vd.vocab_to_idx);
    return e;
}

inline const Engine& engine() {
    static const Engine e = build_engine();
    return e;
}

// A broken property: stop here so libFuzzer saves the input.
[[noreturn]] inline void fail(const char* what) {
    std::cerr << "property broken: " << what << "\n";
    std::abort();
}

}  // namespace lexpak::fuzz
