// Exits with 0 when this processor and its operating system run x86-64-v3 code.
#include <cpuid.h>

int main() {
  unsigned a, b, c, d;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return 1;
  const unsigned leaf1 = c;
  // FMA, MOVBE, OSXSAVE, AVX, F16C; SSE3 to SSE4.2 and POPCNT (the v2 level).
  const unsigned need1 = (1u << 0) | (1u << 9) | (1u << 12) | (1u << 13) | (1u << 19) | (1u << 20) | (1u << 22) |
                         (1u << 23) | (1u << 27) | (1u << 28) | (1u << 29);
  if ((leaf1 & need1) != need1) return 1;
  // The operating system saves the SSE and AVX registers.
  unsigned lo, hi;
  __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  if ((lo & 6u) != 6u) return 1;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return 1;
  const unsigned need7 = (1u << 3) | (1u << 5) | (1u << 8);  // BMI1, AVX2, BMI2
  if ((b & need7) != need7) return 1;
  if (__get_cpuid(0x80000001, &a, &b, &c, &d) == 0) return 1;
  return (c & (1u << 5)) != 0 ? 0 : 1;  // LZCNT
}
