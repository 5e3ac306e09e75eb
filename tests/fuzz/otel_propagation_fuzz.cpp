// The W3C readers on hostile carriers: traceparent, tracestate and baggage
// texts (split from one input at NUL bytes) must read without fault, and
// what the propagator writes back must read back to the same context.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "otel/propagation.h"

using namespace tmsh::otel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view input(reinterpret_cast<const char *>(data), size);
    TextMap carrier;
    const char *names[] = {"traceparent", "tracestate", "baggage"};
    for (const char *name : names) {
        size_t nul = input.find('\0');
        carrier[name] = std::string(input.substr(0, nul));
        input = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
    }
    W3CPropagator propagator;
    Context context = propagator.Extract(carrier, Context());
    TextMap written;
    propagator.Inject(context, written);
    Context again = propagator.Extract(written, Context());
    TextMap rewritten;
    propagator.Inject(again, rewritten);
    if (written != rewritten) std::abort();
    return 0;
}
