// The meter's clock: ticks of the processor's time-stamp counter where it
// runs at one rate whatever the processor does (a read costs a few cycles,
// against tens of nanoseconds for the system clock, and the hook reads one
// for every event), of CLOCK_MONOTONIC's nanoseconds elsewhere. Ticks count
// from the clock's start, and become seconds at the rate measured since.

#ifndef CALL_WITHOUT_GVL_CLOCK_H
#define CALL_WITHOUT_GVL_CLOCK_H

#include <cstdint>
#include <ctime>

#if defined(__x86_64__)
#include <cpuid.h>
#include <x86intrin.h>
#endif

namespace {

struct tick_clock {
  bool tsc;                // ticks are the time-stamp counter's
  std::uint64_t origin;    // the counter at the start, if tsc
  std::uint64_t origin_ns; // CLOCK_MONOTONIC at the start
};

std::uint64_t clock_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::uint64_t(ts.tv_sec) * 1000000000u + std::uint64_t(ts.tv_nsec);
}

bool steady_tsc() {
#if defined(__x86_64__)
  unsigned eax, ebx, ecx, edx;
  // Invariant TSC: CPUID leaf 0x80000007, EDX bit 8.
  return __get_cpuid(0x80000007, &eax, &ebx, &ecx, &edx) && (edx & (1u << 8));
#else
  return false;
#endif
}

void clock_start(tick_clock *c) {
  c->tsc = steady_tsc();
#if defined(__x86_64__)
  c->origin = c->tsc ? __rdtsc() : 0;
#endif
  c->origin_ns = clock_ns();
}

// Ticks since the start.
std::uint64_t ticks(const tick_clock *c) {
#if defined(__x86_64__)
  if (c->tsc) {
    std::uint64_t t = __rdtsc();
    return t > c->origin ? t - c->origin : 0;
  }
#endif
  std::uint64_t ns = clock_ns();
  return ns > c->origin_ns ? ns - c->origin_ns : 0;
}

// Nanoseconds since the start.
std::uint64_t ns_since(const tick_clock *c) {
  return clock_ns() - c->origin_ns;
}

// Seconds a tick, from +t+ ticks and +ns+ nanoseconds since the start.
double seconds_per_tick(const tick_clock *c, std::uint64_t t,
                        std::uint64_t ns) {
  if (!c->tsc) {
    return 1e-9;
  }
  return t > 0 ? double(ns) / double(t) / 1e9 : 0.0;
}

// +t+ ticks since the start as CLOCK_MONOTONIC seconds, at +scale+.
double monotonic_seconds(const tick_clock *c, std::uint64_t t, double scale) {
  return double(c->origin_ns) / 1e9 + double(t) * scale;
}

} // namespace

#endif
