// Edge coverage for libFuzzer from g++'s -fsanitize-coverage=trace-pc.
//
// g++ 12 instruments every basic block with a call to __sanitizer_cov_trace_pc and nothing else
// (no guards, no counters), and libFuzzer 14 no longer counts those calls: its own definition
// only says that the mode is unsupported (the copy of the runtime we link has it weakened, so
// this one wins). Here each call counts the edge from the previous block into a table of
// 8-bit counters that libFuzzer is given at start-up, as clang's own instrumentation would.
// Nothing here is instrumented: this runs for every basic block.

#include <cstddef>
#include <cstdint>

#define BRINMOR_UNINSTRUMENTED \
  __attribute__((no_sanitize_coverage, no_sanitize_address, no_sanitize_undefined, no_instrument_function))

extern "C" void __sanitizer_cov_8bit_counters_init(uint8_t* start, uint8_t* stop);

namespace {

constexpr unsigned kEdgeBits = 18;
constexpr uintptr_t kEdgeMask = (uintptr_t{1} << kEdgeBits) - 1;

alignas(4096) uint8_t edge_counters[size_t{1} << kEdgeBits];
thread_local uintptr_t previous_block;

BRINMOR_UNINSTRUMENTED __attribute__((constructor)) void RegisterEdgeCounters() {
  __sanitizer_cov_8bit_counters_init(edge_counters, edge_counters + sizeof edge_counters);
}

}  // namespace

extern "C" BRINMOR_UNINSTRUMENTED void __sanitizer_cov_trace_pc() {
  uintptr_t block = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  block = (block ^ (block >> kEdgeBits)) & kEdgeMask;
  // The previous block is shifted, so that A->B and B->A, and a block's edge to itself, differ.
  edge_counters[block ^ previous_block]++;
  previous_block = block >> 1;
}

// g++'s trace-cmp also reports floating-point comparisons, which libFuzzer has no hooks for.
extern "C" BRINMOR_UNINSTRUMENTED void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" BRINMOR_UNINSTRUMENTED void __sanitizer_cov_trace_cmpd(double, double) {}
