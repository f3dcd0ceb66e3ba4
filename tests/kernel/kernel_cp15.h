/* CP15 names for the test kernel and test loader: the project's own list,
 * plus the ID-register fields that only the tests read. */
#ifndef ZARVO_TEST_KERNEL_CP15_H
#define ZARVO_TEST_KERNEL_CP15_H
#include "cp15.h"
#define ID_PFR1_VIRTUALIZATION_MASK 0x0000f000  /* Virtualization Extensions */
#define ID_PFR1_GENERIC_TIMER_MASK  0x000f0000  /* generic timer */
#define MIDR_CPUID_SCHEME_MASK      0x000f0000  /* architecture field 0xF: CPUID scheme */
#endif
