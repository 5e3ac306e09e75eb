// A hint to the processor inside a short busy wait.
#pragma once

namespace tmsh::mcp {

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

}  // namespace tmsh::mcp
