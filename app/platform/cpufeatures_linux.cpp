/*
 * Answers from the kernel's hardware capability bits on 64-bit Arm, from CPUID leaf 1 on x86, and
 * false on any other processor.
 */
#include "platform/cpufeatures.h"

#if defined(__aarch64__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#elif defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace platform {

bool cpuHasAesInstructions()
{
#if defined(__aarch64__)
    return (getauxval(AT_HWCAP) & HWCAP_AES) != 0;
#elif defined(__x86_64__) || defined(__i386__)
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    // Zero means CPUID leaf 1 is unavailable, leaving no bits to test.
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) {
        return false;
    }
    return (ecx & bit_AES) != 0;
#else
    return false;
#endif
}

}
