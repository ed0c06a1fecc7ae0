// CallWithoutGvl::GvlEvents: where one thread's time goes, read from the
// interpreter's own thread events rather than inferred from another
// thread's speed.
//
// A Meter is started by the thread it watches. From then on a hook on the
// interpreter's thread events sorts that thread's time into held (RESUMED to
// SUSPENDED), released (SUSPENDED to READY) and waiting for the lock (READY
// to RESUMED), counts its releases and keeps its longest stretch held.
//
// The interpreter runs the hook on whatever native thread emits an event,
// sometimes without the lock and with its scheduler's own lock held: the hook
// reads a clock and updates atomics in memory that was set up before it was
// added, and nothing else. It never allocates and never calls the
// interpreter. Written with the discipline of a C extension otherwise: no
// exceptions, no C++ runtime, no globals; the state lives in an object the
// interpreter owns.

#include <atomic>
#include <cstdint>
#include <ctime>
#include <new>
#include <type_traits>

#if defined(__x86_64__)
#include <cpuid.h>
#include <x86intrin.h>
#endif

#include <unistd.h>

#include <ruby/ruby.h>
#include <ruby/thread.h>

#if defined(HAVE_RB_INTERNAL_THREAD_ADD_EVENT_HOOK) &&                         \
    defined(HAVE_RB_INTERNAL_THREAD_EVENT_DATA_T_THREAD)
#define GVL_EVENTS 1
#else
#define GVL_EVENTS 0
#endif

namespace {

#if !GVL_EVENTS
// Why a meter cannot start here.
#if defined(HAVE_RB_INTERNAL_THREAD_ADD_EVENT_HOOK)
constexpr const char *unavailable =
    "the interpreter's thread events do not name their thread (that came "
    "with Ruby 3.3)";
#else
constexpr const char *unavailable =
    "the interpreter has no thread event hooks (they came with Ruby 3.2)";
#endif
#endif

// Where the watched thread's time goes; the values index meter::spent.
enum phase : std::uint64_t {
  untracked = 0,
  held = 1,
  released = 2,
  waiting = 3
};

// The watched thread's phase and when it began, in one word, so that an event
// takes the phase over and learns how long the last one lasted in a single
// atomic step, whichever native thread it arrives on.
constexpr std::uint64_t stamp(std::uint64_t ns, phase p) { return ns << 2 | p; }
constexpr phase phase_of(std::uint64_t word) { return phase(word & 3); }
constexpr std::uint64_t time_of(std::uint64_t word) { return word >> 2; }

// Times are in ticks since the start: of the processor's time-stamp counter
// where it runs at one rate whatever the processor does (a read costs a few
// cycles, against tens of nanoseconds for the system clock, and the hook reads
// one for every event), of CLOCK_MONOTONIC's nanoseconds elsewhere. Ticks
// become seconds at the rate measured between the start and the stop.
struct meter {
  VALUE thread; // the watched thread, Qnil until started
#if GVL_EVENTS
  rb_internal_thread_event_hook_t *hook; // non-null while recording
  pid_t pid;                             // the process that added the hook
  bool orphaned; // stopped in a forked child, the hook left in place
#endif
  bool tsc;                // ticks are the time-stamp counter's
  std::uint64_t origin;    // the counter at the start, if tsc
  std::uint64_t origin_ns; // CLOCK_MONOTONIC at the start
  std::uint64_t ended;     // ticks at the stop
  std::uint64_t ended_ns;  // ns from the start to the stop
  std::atomic<std::uint64_t> now;
  std::atomic<std::uint64_t> spent[4]; // ticks per phase
  std::atomic<std::uint64_t> releases;
  std::atomic<std::uint64_t> longest_hold; // ticks
  std::atomic<std::uint64_t> split_hold;   // ticks, the longest since a split
  std::atomic<std::uint64_t> readies;      // releases that ended in READY
  std::atomic<std::uint64_t> last_ready;   // ticks of the latest
};

static_assert(std::atomic<std::uint64_t>::is_always_lock_free,
              "the hook must not take a lock of its own");
static_assert(std::is_trivially_destructible<meter>::value,
              "the interpreter may longjmp past a meter, and frees it itself");

std::uint64_t clock_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::uint64_t(ts.tv_sec) * 1000000000u + std::uint64_t(ts.tv_nsec);
}

#if GVL_EVENTS
bool steady_tsc() {
#if defined(__x86_64__)
  unsigned eax, ebx, ecx, edx;
  // Invariant TSC: CPUID leaf 0x80000007, EDX bit 8.
  return __get_cpuid(0x80000007, &eax, &ebx, &ecx, &edx) && (edx & (1u << 8));
#else
  return false;
#endif
}
#endif

std::uint64_t ticks(const meter *m) {
#if defined(__x86_64__)
  if (m->tsc) {
    std::uint64_t t = __rdtsc();
    return t > m->origin ? t - m->origin : 0;
  }
#endif
  std::uint64_t ns = clock_ns();
  return ns > m->origin_ns ? ns - m->origin_ns : 0;
}

// Seconds a tick, from +t+ ticks and +ns+ nanoseconds since the start.
double seconds_per_tick(const meter *m, std::uint64_t t, std::uint64_t ns) {
  if (!m->tsc) {
    return 1e-9;
  }
  return t > 0 ? double(ns) / double(t) / 1e9 : 0.0;
}

#if GVL_EVENTS
void raise_to(std::atomic<std::uint64_t> &most, std::uint64_t value) {
  std::uint64_t seen = most.load(std::memory_order_relaxed);
  while (seen < value &&
         !most.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

// The watched thread enters phase +next+ at +t+. A repeated event changes
// nothing: the stretch goes on. Once the thread has exited, or the meter has
// stopped, nothing does. An event that arrives late, with a clock reading
// older than the phase it ends, counts that phase as no time at all. With
// +split+, a stretch held ends and the next begins at +t+ (+next+ is held).
void record(meter *m, phase next, std::uint64_t t, bool split = false) {
  std::uint64_t before = m->now.load(std::memory_order_acquire);
  do {
    phase was = phase_of(before);
    bool goes_on = split ? was != held : was == next;
    if (goes_on || was == untracked) {
      return;
    }
  } while (!m->now.compare_exchange_weak(before, stamp(t, next),
                                         std::memory_order_acq_rel,
                                         std::memory_order_acquire));
  phase was = phase_of(before);
  std::uint64_t began = time_of(before);
  std::uint64_t lasted = t > began ? t - began : 0;
  m->spent[was].fetch_add(lasted, std::memory_order_relaxed);
  if (was == held) {
    raise_to(m->longest_hold, lasted);
    raise_to(m->split_hold, lasted);
    if (next == released) {
      m->releases.fetch_add(1, std::memory_order_relaxed);
    }
  } else if (was == released && next == waiting) {
    // Stored before the count, so that a reader who sees the count sees it.
    m->last_ready.store(t, std::memory_order_relaxed);
    m->readies.fetch_add(1, std::memory_order_release);
  }
}

constexpr rb_event_flag_t watched_events =
    RUBY_INTERNAL_THREAD_EVENT_SUSPENDED | RUBY_INTERNAL_THREAD_EVENT_READY |
    RUBY_INTERNAL_THREAD_EVENT_RESUMED | RUBY_INTERNAL_THREAD_EVENT_EXITED;

void on_event(rb_event_flag_t event,
              const rb_internal_thread_event_data_t *data, void *p) {
  meter *m = static_cast<meter *>(p);
  if (data->thread != m->thread) {
    return;
  }
  phase next = untracked; // EXITED: nothing more to account
  if (event & RUBY_INTERNAL_THREAD_EVENT_RESUMED) {
    next = held;
  } else if (event & RUBY_INTERNAL_THREAD_EVENT_SUSPENDED) {
    next = released;
  } else if (event & RUBY_INTERNAL_THREAD_EVENT_READY) {
    next = waiting;
  }
  record(m, next, ticks(m));
}

bool recording(const meter *m) { return m->hook != nullptr; }

// Once this returns, the interpreter runs the hook no more, or, in a forked
// child, the hook records nothing more: removal waits for a hook that is
// running.
void unhook(meter *m) {
  if (!recording(m)) {
    return;
  }
  m->ended = ticks(m);
  m->ended_ns = clock_ns() - m->origin_ns;
  record(m, untracked, m->ended);
  // A forked child inherits the interpreter's lock on its hooks as it was at
  // the fork: held by a thread that the child does not have, removal would
  // wait for good. There the hook stays, finding the meter stopped, and so
  // the meter's memory must stay too.
  if (getpid() == m->pid) {
    rb_internal_thread_remove_event_hook(m->hook);
  } else {
    m->orphaned = true;
  }
  m->hook = nullptr;
}

bool orphaned(const meter *m) { return m->orphaned; }
#else
bool recording(const meter *) { return false; }
void unhook(meter *) {}
bool orphaned(const meter *) { return false; }
#endif

void meter_mark(void *p) {
  // Pinned: the hook compares against this very reference.
  rb_gc_mark(static_cast<meter *>(p)->thread);
}

void meter_free(void *p) {
  meter *m = static_cast<meter *>(p);
  unhook(m);
  if (!orphaned(m)) {
    ruby_xfree(m);
  }
}

size_t meter_size(const void *) { return sizeof(meter); }

const rb_data_type_t meter_type = {
    "CallWithoutGvl::GvlEvents::Meter",
    {meter_mark, meter_free, meter_size, nullptr, {nullptr}},
    nullptr,
    nullptr,
    RUBY_TYPED_FREE_IMMEDIATELY};

VALUE meter_alloc(VALUE klass) {
  VALUE self = rb_data_typed_object_zalloc(klass, sizeof(meter), &meter_type);
  meter *m = new (RTYPEDDATA_DATA(self)) meter{};
  m->thread = Qnil;
  return self;
}

meter *meter_of(VALUE self) {
  return static_cast<meter *>(rb_check_typeddata(self, &meter_type));
}

/*
 * call-seq:
 *   meter.start -> meter
 *
 * Starts watching the calling thread: from now on, until #stop, its time
 * with the lock, without it and waiting for it is accounted exactly. A meter
 * measures once.
 *
 * Raises NotImplementedError where the interpreter's thread events cannot
 * name the thread they concern (before Ruby 3.3), with the reason.
 */
VALUE meter_start([[maybe_unused]] VALUE self) {
#if GVL_EVENTS
  meter *m = meter_of(self);
  if (!NIL_P(m->thread)) {
    rb_raise(rb_eRuntimeError, "a meter measures once: this one has started");
  }
  m->thread = rb_thread_current();
  m->tsc = steady_tsc();
#if defined(__x86_64__)
  m->origin = m->tsc ? __rdtsc() : 0;
#endif
  m->origin_ns = clock_ns();
  m->pid = getpid();
  // The thread that runs this holds the lock.
  m->now.store(stamp(0, held), std::memory_order_release);
  m->hook = rb_internal_thread_add_event_hook(on_event, watched_events, m);
  return self;
#else
  rb_raise(rb_eNotImpError, "%s", unavailable);
#endif
}

/*
 * call-seq:
 *   meter.stop -> meter
 *
 * Stops watching, from any thread; nothing is recorded after it. Stopping
 * again changes nothing. In a process forked while it recorded, the
 * interpreter's hook stays in place, recording nothing.
 */
VALUE meter_stop(VALUE self) {
  unhook(meter_of(self));
  return self;
}

// Seconds a tick, up to now while recording, or up to the stop.
double scale_now(const meter *m) {
  if (recording(m)) {
    return seconds_per_tick(m, ticks(m), clock_ns() - m->origin_ns);
  }
  return seconds_per_tick(m, m->ended, m->ended_ns);
}

/*
 * call-seq:
 *   meter.split -> seconds
 *
 * Called by the watched thread, which holds the lock: the stretch it has held
 * the lock for ends here, for the longest stretch, and another begins. Marks
 * the end of one call of a block that keeps the lock, so that back-to-back
 * calls are not taken for one long one. Returns the longest stretch held
 * since the previous split (or the start).
 */
VALUE meter_split(VALUE self) {
  meter *m = meter_of(self);
#if GVL_EVENTS
  if (recording(m)) {
    record(m, held, ticks(m), true);
  }
#endif
  std::uint64_t longest = m->split_hold.exchange(0, std::memory_order_relaxed);
  return rb_float_new(double(longest) * scale_now(m));
}

/*
 * call-seq:
 *   meter.recording? -> true or false
 *
 * Whether the meter has started and not stopped.
 */
VALUE meter_recording_p(VALUE self) {
  return recording(meter_of(self)) ? Qtrue : Qfalse;
}

// +t+ ticks since the start, as CLOCK_MONOTONIC seconds (Ruby's
// Process.clock_gettime(Process::CLOCK_MONOTONIC)).
VALUE monotonic(const meter *m, std::uint64_t t, double scale) {
  return rb_float_new(double(m->origin_ns) / 1e9 + double(t) * scale);
}

/*
 * call-seq:
 *   meter.phase -> [phase, since]
 *
 * The watched thread's phase now, +:held+, +:released+ or +:waiting+ (nil
 * before the start, once it has exited or the meter has stopped), and when
 * that phase began, in seconds of CLOCK_MONOTONIC.
 */
VALUE meter_phase(VALUE self) {
  const meter *m = meter_of(self);
  std::uint64_t word = m->now.load(std::memory_order_acquire);
  const char *names[] = {nullptr, "held", "released", "waiting"};
  VALUE name = phase_of(word) == untracked || !recording(m)
                   ? Qnil
                   : ID2SYM(rb_intern(names[phase_of(word)]));
  return rb_assoc_new(name, monotonic(m, time_of(word), scale_now(m)));
}

/*
 * call-seq:
 *   meter.readies -> [count, latest]
 *
 * How many times the watched thread has wanted the lock back after it had
 * released it (READY), and when it last did, in seconds of CLOCK_MONOTONIC
 * (nil if never).
 */
VALUE meter_readies(VALUE self) {
  const meter *m = meter_of(self);
  std::uint64_t count = m->readies.load(std::memory_order_acquire);
  VALUE latest =
      count ? monotonic(m, m->last_ready.load(std::memory_order_relaxed),
                        scale_now(m))
            : Qnil;
  return rb_assoc_new(ULL2NUM(count), latest);
}

/*
 * call-seq:
 *   meter.read -> [held, released, waiting, releases, longest_hold]
 *
 * The watched thread's seconds with the lock, released and waiting for it,
 * the times it released the lock and its longest stretch held, up to now
 * while recording, or up to #stop.
 */
VALUE meter_read(VALUE self) {
  const meter *m = meter_of(self);
  std::uint64_t spent[4];
  for (int p = 0; p < 4; p++) {
    spent[p] = m->spent[p].load(std::memory_order_relaxed);
  }
  std::uint64_t longest = m->longest_hold.load(std::memory_order_relaxed);
  double scale = seconds_per_tick(m, m->ended, m->ended_ns);
  if (recording(m)) {
    // The phase under way counts up to now.
    std::uint64_t word = m->now.load(std::memory_order_acquire);
    std::uint64_t t = ticks(m);
    std::uint64_t lasted = t > time_of(word) ? t - time_of(word) : 0;
    spent[phase_of(word)] += lasted;
    if (phase_of(word) == held && lasted > longest) {
      longest = lasted;
    }
    scale = seconds_per_tick(m, t, clock_ns() - m->origin_ns);
  }
  auto seconds = [scale](std::uint64_t t) { return rb_float_new(t * scale); };
  return rb_ary_new_from_args(
      5, seconds(spent[held]), seconds(spent[released]),
      seconds(spent[waiting]),
      ULL2NUM(m->releases.load(std::memory_order_relaxed)), seconds(longest));
}

} // namespace

extern "C" {
RUBY_FUNC_EXPORTED void Init_gvl_events(void) {
  VALUE outer = rb_define_module("CallWithoutGvl");
  VALUE events = rb_define_module_under(outer, "GvlEvents");
  // Why exact accounting is unavailable on this interpreter, or nil.
#if GVL_EVENTS
  rb_define_const(events, "UNAVAILABLE", Qnil);
#else
  rb_define_const(events, "UNAVAILABLE",
                  rb_str_freeze(rb_str_new_cstr(unavailable)));
#endif
  VALUE klass = rb_define_class_under(events, "Meter", rb_cObject);
  rb_define_alloc_func(klass, meter_alloc);
  rb_define_method(klass, "start", meter_start, 0);
  rb_define_method(klass, "stop", meter_stop, 0);
  rb_define_method(klass, "split", meter_split, 0);
  rb_define_method(klass, "recording?", meter_recording_p, 0);
  rb_define_method(klass, "read", meter_read, 0);
  rb_define_method(klass, "phase", meter_phase, 0);
  rb_define_method(klass, "readies", meter_readies, 0);
}
}
