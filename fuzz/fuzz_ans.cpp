// The entropy coder on its own. Even-numbered first bytes read an arbitrary
// payload with an arbitrary sequence of reads: nothing may throw except the
// documented find_symbol error of a model without slots, and no read may
// leave the payload. Odd-numbered first bytes write an arbitrary sequence of
// symbols and fields, and the reader must give back exactly that sequence.
// The input layout is in ans_input.h.
#include <cstddef>
#include <cstdint>

#include "ans_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    lexpak::fuzz::run_coder_input(data, size);
    return 0;
}
