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
#include <new>
#include <type_traits>

#include <unistd.h>

#include <ruby/ruby.h>
#include <ruby/thread.h>

#if defined(HAVE_RB_INTERNAL_THREAD_ADD_EVENT_HOOK) &&                         \
    defined(HAVE_RB_INTERNAL_THREAD_EVENT_DATA_T_THREAD)
#define GVL_EVENTS 1
#include "clock.h"
#else
#define GVL_EVENTS 0
#endif

namespace {

#if GVL_EVENTS

// Why exact accounting is unavailable on this interpreter: it is not.
VALUE unavailable() { return Qnil; }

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
constexpr std::uint64_t stamp(std::uint64_t t, phase p) { return t << 2 | p; }
constexpr phase phase_of(std::uint64_t word) { return phase(word & 3); }
constexpr std::uint64_t time_of(std::uint64_t word) { return word >> 2; }

// Times are in ticks of the meter's clock since the start (clock.h).
struct meter {
  VALUE thread; // the watched thread, Qnil until started
  rb_internal_thread_event_hook_t *hook; // non-null while recording
  pid_t pid;                             // the process that added the hook
  bool orphaned;          // stopped in a forked child, the hook left in place
  tick_clock clock;       // started with the meter
  std::uint64_t ended;    // ticks at the stop
  std::uint64_t ended_ns; // ns from the start to the stop
  std::atomic<std::uint64_t> now;
  std::atomic<std::uint64_t> spent[4]; // ticks per phase
  std::atomic<std::uint64_t> releases;
  std::atomic<std::uint64_t> longest_hold; // ticks
  std::atomic<std::uint64_t> split_hold;   // ticks, the longest since a split
};

static_assert(std::atomic<std::uint64_t>::is_always_lock_free,
              "the hook must not take a lock of its own");
static_assert(std::is_trivially_destructible<meter>::value,
              "the interpreter may longjmp past a meter, and frees it itself");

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
  record(m, next, ticks(&m->clock));
}

bool recording(const meter *m) { return m->hook != nullptr; }

// Once this returns, the interpreter runs the hook no more, or, in a forked
// child, the hook records nothing more: removal waits for a hook that is
// running.
void unhook(meter *m) {
  if (!recording(m)) {
    return;
  }
  m->ended = ticks(&m->clock);
  m->ended_ns = ns_since(&m->clock);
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

void meter_mark(void *p) {
  // Pinned: the hook compares against this very reference.
  rb_gc_mark(static_cast<meter *>(p)->thread);
}

void meter_free(void *p) {
  meter *m = static_cast<meter *>(p);
  unhook(m);
  if (!m->orphaned) {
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
VALUE meter_start(VALUE self) {
  meter *m = meter_of(self);
  if (!NIL_P(m->thread)) {
    rb_raise(rb_eRuntimeError, "a meter measures once: this one has started");
  }
  m->thread = rb_thread_current();
  clock_start(&m->clock);
  m->pid = getpid();
  // The thread that runs this holds the lock.
  m->now.store(stamp(0, held), std::memory_order_release);
  m->hook = rb_internal_thread_add_event_hook(on_event, watched_events, m);
  return self;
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
    return seconds_per_tick(&m->clock, ticks(&m->clock), ns_since(&m->clock));
  }
  return seconds_per_tick(&m->clock, m->ended, m->ended_ns);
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
  if (recording(m)) {
    record(m, held, ticks(&m->clock), true);
  }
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

// A frozen Hash of +count+ symbols and their values, for the readers.
VALUE named(int count, const char *const names[], const VALUE values[]) {
  VALUE hash = rb_hash_new();
  for (int i = 0; i < count; i++) {
    rb_hash_aset(hash, ID2SYM(rb_intern(names[i])), values[i]);
  }
  return rb_obj_freeze(hash);
}

/*
 * call-seq:
 *   meter.phase -> {phase:, since:}
 *
 * The watched thread's phase now, +:held+, +:released+ or +:waiting+ (nil
 * before the start, once it has exited or the meter has stopped), and when
 * that phase began, in seconds of CLOCK_MONOTONIC.
 */
VALUE meter_phase(VALUE self) {
  const meter *m = meter_of(self);
  std::uint64_t word = m->now.load(std::memory_order_acquire);
  const char *phases[] = {nullptr, "held", "released", "waiting"};
  VALUE name = phase_of(word) == untracked || !recording(m)
                   ? Qnil
                   : ID2SYM(rb_intern(phases[phase_of(word)]));
  const char *const names[] = {"phase", "since"};
  const VALUE values[] = {name, rb_float_new(monotonic_seconds(
                                    &m->clock, time_of(word), scale_now(m)))};
  return named(2, names, values);
}

/*
 * call-seq:
 *   meter.read -> {held:, released:, waiting:, releases:, longest_hold:}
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
  double scale = scale_now(m);
  if (recording(m)) {
    // The phase under way counts up to now.
    std::uint64_t word = m->now.load(std::memory_order_acquire);
    std::uint64_t t = ticks(&m->clock);
    std::uint64_t lasted = t > time_of(word) ? t - time_of(word) : 0;
    spent[phase_of(word)] += lasted;
    if (phase_of(word) == held && lasted > longest) {
      longest = lasted;
    }
  }
  const char *const names[] = {"held", "released", "waiting", "releases",
                               "longest_hold"};
  const VALUE values[] = {rb_float_new(double(spent[held]) * scale),
                          rb_float_new(double(spent[released]) * scale),
                          rb_float_new(double(spent[waiting]) * scale),
                          ULL2NUM(m->releases.load(std::memory_order_relaxed)),
                          rb_float_new(double(longest) * scale)};
  return named(5, names, values);
}

void define_meter(VALUE klass) {
  rb_define_alloc_func(klass, meter_alloc);
  rb_define_method(klass, "start", meter_start, 0);
  rb_define_method(klass, "stop", meter_stop, 0);
  rb_define_method(klass, "split", meter_split, 0);
  rb_define_method(klass, "recording?", meter_recording_p, 0);
  rb_define_method(klass, "read", meter_read, 0);
  rb_define_method(klass, "phase", meter_phase, 0);
}

#else // Without events, a meter says why it cannot start.

#if defined(HAVE_RB_INTERNAL_THREAD_ADD_EVENT_HOOK)
constexpr const char *why =
    "the interpreter's thread events do not name their thread (that came "
    "with Ruby 3.3)";
#else
constexpr const char *why =
    "the interpreter has no thread event hooks (they came with Ruby 3.2)";
#endif

VALUE unavailable() { return rb_str_freeze(rb_str_new_cstr(why)); }

VALUE meter_start(VALUE) { rb_raise(rb_eNotImpError, "%s", why); }

void define_meter(VALUE klass) {
  rb_define_method(klass, "start", meter_start, 0);
}

#endif

} // namespace

extern "C" {
RUBY_FUNC_EXPORTED void Init_gvl_events(void) {
  VALUE outer = rb_define_module("CallWithoutGvl");
  VALUE events = rb_define_module_under(outer, "GvlEvents");
  // Why exact accounting is unavailable on this interpreter, or nil.
  rb_define_const(events, "UNAVAILABLE", unavailable());
  VALUE klass = rb_define_class_under(events, "Meter", rb_cObject);
  define_meter(klass);
}
}
