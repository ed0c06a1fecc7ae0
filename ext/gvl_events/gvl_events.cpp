// CallWithoutGvl::GvlEvents: where one thread's time goes, read from the
// interpreter's own thread events rather than inferred from another
// thread's speed.
//
// A Meter is started by the thread it watches. From then on a hook on the
// interpreter's thread events sorts that thread's time into held (RESUMED to
// SUSPENDED), released (SUSPENDED to READY) and waiting for the lock (READY
// to RESUMED), counts its releases and keeps its longest stretch held.
//
// A Watch does the same for every thread of the process at once, and keeps
// the stretches that one thread held the lock for while another waited
// (see "The watch" below).
//
// The interpreter runs the hook on whatever native thread emits an event,
// sometimes without the lock and with its scheduler's own lock held: the hook
// reads a clock and updates atomics in memory that was set up before it was
// added, and nothing else. It never allocates and never calls the
// interpreter (the watch's own sampler thread asks for a job, which is safe
// anywhere, and nothing more). Written with the discipline of a C extension
// otherwise: no exceptions, no C++ runtime, no globals; the state lives in an
// object the interpreter owns.

#include <atomic>
#include <cstdint>
#include <new>
#include <type_traits>

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <ruby/debug.h>
#include <ruby/ruby.h>
#include <ruby/thread.h>
#include <ruby/version.h>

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
  static constexpr const char *type_name = "CallWithoutGvl::GvlEvents::Meter";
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

void mark(meter *m) {
  // Pinned: the hook compares against this very reference.
  rb_gc_mark(m->thread);
}

// What a meter and a watch share as objects the interpreter owns: typed
// data named by T::type_name, marked by mark(T *), reset(T *) once zeroed,
// and freed by the collector once unhooked, unless a forked child had to
// leave the hook in place (see unhook).
template <typename T> void owned_mark(void *p) { mark(static_cast<T *>(p)); }

template <typename T> void owned_free(void *p) {
  T *o = static_cast<T *>(p);
  unhook(o);
  if (!o->orphaned) {
    ruby_xfree(o);
  }
}

template <typename T> size_t owned_size(const void *) { return sizeof(T); }

template <typename T>
const rb_data_type_t owned_type = {
    T::type_name,
    {owned_mark<T>, owned_free<T>, owned_size<T>, nullptr, {nullptr}},
    nullptr,
    nullptr,
    RUBY_TYPED_FREE_IMMEDIATELY};

template <typename T> VALUE owned_alloc(VALUE klass) {
  VALUE self = rb_data_typed_object_zalloc(klass, sizeof(T), &owned_type<T>);
  reset(new (RTYPEDDATA_DATA(self)) T{});
  return self;
}

template <typename T> T *owned_of(VALUE self) {
  return static_cast<T *>(rb_check_typeddata(self, &owned_type<T>));
}

void reset(meter *m) { m->thread = Qnil; }

meter *meter_of(VALUE self) { return owned_of<meter>(self); }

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
  rb_define_alloc_func(klass, owned_alloc<meter>);
  rb_define_method(klass, "start", meter_start, 0);
  rb_define_method(klass, "stop", meter_stop, 0);
  rb_define_method(klass, "split", meter_split, 0);
  rb_define_method(klass, "recording?", meter_recording_p, 0);
  rb_define_method(klass, "read", meter_read, 0);
  rb_define_method(klass, "phase", meter_phase, 0);
}

// The watch: every thread's phases at once, and the stretches one thread
// held the lock while another waited for it (stalls).
//
// Each thread has a slot, claimed at its first event with one atomic step
// from a table set up with the watch; one that finds the table full is
// counted. A stretch held that ends after the threshold, while another
// thread has waited that long, goes into a ring of stalls. With a trace,
// every phase that ends goes into a ring of spans. Each ring counts what it
// drops: the reader takes entries by sequence number, and one overwritten
// before it was read is lost, not torn.
//
// A thread of the watch's own, outside the interpreter, looks every
// millisecond for a stretch held past the threshold while another thread
// waits, and asks the interpreter to run a job at its next check for
// interrupts. That check comes in the holder as soon as it is back from the
// call that kept the lock, so the job records where that call was made.
// The job goes to the thread the interpreter last switched to, which a
// holder is not always (see answer); the timer's turns reach the holder
// itself (see on_turn).

constexpr int watch_slots = 256;
constexpr std::uint64_t stall_ring = 4096;
constexpr std::uint64_t span_ring = 1 << 15;
constexpr int frame_depth = 8;
constexpr long look_ns = 1000000; // the sampler's period
// The interpreter's timer marks a turn every 10 ms while a thread waits; a
// holder that does not pass one within twice that was in a call.
constexpr double turn_wait_ns = 20e6;

struct slot {
  std::atomic<VALUE> thread;             // 0 while free
  std::atomic<std::uint32_t> generation; // counts its claims
  std::atomic<std::uint64_t> now; // the thread's phase word, as a meter's
  // While it holds the lock: when a job was asked for and not yet run (0
  // for none), and when the last one ran (0 for none in this stretch).
  std::atomic<std::uint64_t> asked_at;
  std::atomic<std::uint64_t> answered_at;
  std::atomic<std::uint64_t> released_at; // when it last went outside the lock
  std::atomic<std::uint64_t> turned_at;   // when it last passed on_turn
};

// Fields of a ring's entry, each written once before its sequence number.
template <int N> struct entry {
  std::atomic<std::uint64_t> seq; // its index + 1 once written
  std::atomic<std::uint64_t> field[N];
};

// A stall: holder slot, its generation, start and length of the stretch
// (ticks), waiters, the longest wait within it (ticks), the first waiters'
// slots (a 16-bit index each, 0xffff for none), and 1 if the holder was
// asked where it was and its job had not run in it by the stretch's end.
using stall_entry = entry<8>;
// A span: slot, generation, phase, start and end (ticks).
using span_entry = entry<5>;

struct watch {
  static constexpr const char *type_name = "CallWithoutGvl::GvlEvents::Watch";
  rb_internal_thread_event_hook_t *hook; // non-null while recording
  pid_t pid;
  bool orphaned;
  bool tracing;
  std::atomic<bool> sampling;
  pthread_t sampler;
  rb_postponed_job_handle_t job;
  tick_clock clock;
  std::uint64_t threshold; // ticks
  std::uint64_t turn_wait; // ticks: a timer turn and how late it may come
  double rate;             // ticks a nanosecond
  // The watch's own contender (its slot + 1; 0 until it says so), which
  // wants the lock once its nap (ticks) is over, whenever the system lets
  // it run to say so.
  std::atomic<int> contender;
  std::uint64_t nap;
  std::uint64_t ended; // ticks at the stop
  std::uint64_t ended_ns;
  VALUE answers;                     // the jobs' locations, taken by #drain
  std::atomic<int> claimed;          // slots ever claimed
  std::atomic<std::uint64_t> full;   // events of threads that found no slot
  std::atomic<std::uint64_t> claims; // slots claimed, freed ones again
  std::uint64_t unanswered;          // jobs silent under GC.stress
  VALUE self;  // from the start on, pinned: kept alive by a job that runs
  VALUE turns; // the tracepoint of the timer's turns (see on_turn)
  slot slots[watch_slots];
  std::atomic<std::uint64_t> stalls_head, spans_head;
  std::uint64_t stalls_read, spans_read; // the reader's, under the lock
  stall_entry stalls[stall_ring];
  span_entry spans[span_ring];
};

static_assert(std::is_trivially_destructible<watch>::value,
              "the interpreter frees a watch itself");

bool recording_watch(const watch *w) { return w->hook != nullptr; }

template <int N, std::size_t M>
void push(entry<N> (&ring)[M], std::atomic<std::uint64_t> &head,
          const std::uint64_t (&fields)[N]) {
  std::uint64_t i = head.fetch_add(1, std::memory_order_relaxed);
  entry<N> &e = ring[i % M];
  e.seq.store(0, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  for (int f = 0; f < N; f++) {
    e.field[f].store(fields[f], std::memory_order_relaxed);
  }
  e.seq.store(i + 1, std::memory_order_release);
}

// The slot of +thread+, claimed now if it has none; null if the table is
// full.
slot *slot_of(watch *w, VALUE thread, bool claim) {
  int n = w->claimed.load(std::memory_order_acquire);
  for (int i = 0; i < n; i++) {
    if (w->slots[i].thread.load(std::memory_order_acquire) == thread) {
      return &w->slots[i];
    }
  }
  if (!claim) {
    return nullptr;
  }
  for (int i = 0; i < n; i++) { // one freed by a thread that ended
    VALUE none = 0;
    if (w->slots[i].thread.compare_exchange_strong(none, thread)) {
      w->slots[i].generation.fetch_add(1, std::memory_order_relaxed);
      w->claims.fetch_add(1, std::memory_order_relaxed);
      return &w->slots[i];
    }
  }
  int i = w->claimed.load(std::memory_order_relaxed);
  while (i < watch_slots) {
    VALUE none = 0;
    if (w->slots[i].thread.compare_exchange_strong(none, thread)) {
      w->slots[i].generation.fetch_add(1, std::memory_order_relaxed);
      w->claims.fetch_add(1, std::memory_order_relaxed);
      int seen = w->claimed.load(std::memory_order_relaxed);
      while (seen <= i && !w->claimed.compare_exchange_weak(seen, i + 1)) {
      }
      return &w->slots[i];
    }
    i++;
  }
  w->full.fetch_add(1, std::memory_order_relaxed);
  return nullptr;
}

int index_of(const watch *w, const slot *s) { return int(s - w->slots); }

// Whether the thread in slot +i+, whose phase word is +word+, wants the lock
// at +t+, and since when: it waits for it, or it is the contender, which
// wants it from the end of its nap on, whenever it is woken to ask (a
// machine that wakes it late, or the M:N scheduler of 3.3, whose sleeps
// last 10 ms, does not make it want the lock any less).
bool wants(const watch *w, int i, std::uint64_t word, std::uint64_t t,
           std::uint64_t *since) {
  if (w->slots[i].thread.load(std::memory_order_relaxed) == 0) {
    return false;
  }
  bool contender = w->contender.load(std::memory_order_relaxed) == i + 1;
  std::uint64_t nap_over =
      w->slots[i].released_at.load(std::memory_order_relaxed) + w->nap;
  if (phase_of(word) == waiting) {
    *since = contender && nap_over < time_of(word) ? nap_over : time_of(word);
    return true;
  }
  *since = nap_over;
  return contender && phase_of(word) == released && nap_over <= t;
}

// A stretch that +holder+ held from +began+ to +t+ has ended: a stall if it
// lasted past the threshold while another thread wanted the lock past it.
void stretch_ended(watch *w, slot *holder, std::uint64_t began, std::uint64_t t,
                   bool unanswered) {
  if (t < began + w->threshold) {
    return;
  }
  std::uint64_t waiters = 0, longest = 0, first = 0xffffffffffffULL;
  int n = w->claimed.load(std::memory_order_acquire);
  for (int i = 0; i < n; i++) {
    std::uint64_t word = w->slots[i].now.load(std::memory_order_acquire);
    std::uint64_t from;
    if (&w->slots[i] == holder || !wants(w, i, word, t, &from)) {
      continue;
    }
    from = from > began ? from : began;
    if (from + w->threshold > t) {
      continue;
    }
    if (waiters < 3) { // the first three, 16 bits each
      first = (first << 16 | std::uint64_t(i)) & 0xffffffffffffULL;
    }
    waiters++;
    longest = t - from > longest ? t - from : longest;
  }
  if (waiters == 0) {
    return;
  }
  const std::uint64_t fields[8] = {
      std::uint64_t(index_of(w, holder)),
      holder->generation.load(std::memory_order_relaxed),
      began,
      t - began,
      waiters,
      longest,
      first,
      unanswered};
  push(w->stalls, w->stalls_head, fields);
}

void on_watched_event(rb_event_flag_t event,
                      const rb_internal_thread_event_data_t *data, void *p) {
  watch *w = static_cast<watch *>(p);
  if (!recording_watch(w)) { // stopped in a forked child
    return;
  }
  bool exited = event & RUBY_INTERNAL_THREAD_EVENT_EXITED;
  slot *s = slot_of(w, data->thread, !exited);
  if (s == nullptr) {
    return;
  }
  phase next = untracked;
  if (event & RUBY_INTERNAL_THREAD_EVENT_RESUMED) {
    next = held;
  } else if (event & RUBY_INTERNAL_THREAD_EVENT_SUSPENDED) {
    next = released;
  } else if (event & RUBY_INTERNAL_THREAD_EVENT_READY) {
    next = waiting;
  }
  std::uint64_t t = ticks(&w->clock);
  std::uint64_t before = s->now.load(std::memory_order_acquire);
  while (phase_of(before) != next &&
         !s->now.compare_exchange_weak(before, stamp(t, next),
                                       std::memory_order_acq_rel,
                                       std::memory_order_acquire)) {
  }
  phase was = phase_of(before);
  if (was != next && next == released) {
    s->released_at.store(t, std::memory_order_relaxed);
  }
  if (was != next && was != untracked) {
    std::uint64_t began = time_of(before);
    if (was == held) {
      bool unanswered = s->asked_at.exchange(0, std::memory_order_acq_rel) != 0;
      s->answered_at.store(0, std::memory_order_relaxed);
      stretch_ended(w, s, began, t, unanswered);
    }
    if (w->tracing) {
      const std::uint64_t fields[5] = {
          std::uint64_t(index_of(w, s)),
          s->generation.load(std::memory_order_relaxed), std::uint64_t(was),
          began, t > began ? t : began};
      push(w->spans, w->spans_head, fields);
    }
  }
  if (exited) {
    int mine = index_of(w, s) + 1;
    w->contender.compare_exchange_strong(mine, 0, std::memory_order_relaxed);
    s->thread.store(0, std::memory_order_release);
  }
}

// The sampler: a thread that has held the lock past the threshold while
// another waits, since its stretch began or since it last answered, gets a
// job asked for. A holder in Ruby code answers at once, and is asked again
// a threshold later; one in a call answers when the call returns.
void look(watch *w) {
  std::uint64_t t = ticks(&w->clock);
  int n = w->claimed.load(std::memory_order_acquire);
  bool someone_waits = false;
  for (int i = 0; i < n && !someone_waits; i++) {
    std::uint64_t since;
    someone_waits =
        wants(w, i, w->slots[i].now.load(std::memory_order_relaxed), t, &since);
  }
  if (!someone_waits) {
    return;
  }
  for (int i = 0; i < n; i++) {
    slot &s = w->slots[i];
    std::uint64_t word = s.now.load(std::memory_order_acquire);
    std::uint64_t last = s.answered_at.load(std::memory_order_relaxed);
    last = last > time_of(word) ? last : time_of(word);
    if (phase_of(word) != held || last + w->threshold > t) {
      continue;
    }
    // An ask from before this stretch went to another thread (the job runs
    // in whichever holds the lock when it is asked for), and one unanswered
    // for a threshold may have: ask again, from the first ask's time.
    std::uint64_t asked = s.asked_at.load(std::memory_order_relaxed);
    if (asked < last) {
      s.asked_at.store(t, std::memory_order_release);
      rb_postponed_job_trigger(w->job);
    } else if (asked + w->threshold <= t) {
      rb_postponed_job_trigger(w->job);
    }
  }
}

void *sample(void *p) {
  watch *w = static_cast<watch *>(p);
  const struct timespec period = {0, look_ns};
  while (w->sampling.load(std::memory_order_acquire)) {
    nanosleep(&period, nullptr);
    look(w);
  }
  return nullptr;
}

// A frame's label as Ruby prints it: qualified from 3.4 on. Before, a C
// method's frame has no label, only its method's name.
VALUE label_of(VALUE frame) {
#if RUBY_API_VERSION_MAJOR > 3 ||                                              \
    (RUBY_API_VERSION_MAJOR == 3 && RUBY_API_VERSION_MINOR >= 4)
  return rb_profile_frame_full_label(frame);
#else
  VALUE label = rb_profile_frame_label(frame);
  return NIL_P(label) ? rb_profile_frame_method_name(frame) : label;
#endif
}

// Where +thread+ (slot +s+) is, if it holds the lock and was asked about,
// as [slot, generation, start of its stretch, when it was asked, when it
// answered, thread, [[path or nil, line, label], ...]]. Under GC.stress it
// stays silent: each object it made would cost a full collection, which
// holds the lock past the threshold and is asked about in turn.
void respond(watch *w, slot *s, VALUE thread) {
  std::uint64_t word = s->now.load(std::memory_order_acquire);
  std::uint64_t asked_at = s->asked_at.exchange(0, std::memory_order_acq_rel);
  if (asked_at == 0 || phase_of(word) != held) {
    return;
  }
  std::uint64_t t = ticks(&w->clock);
  s->answered_at.store(t, std::memory_order_relaxed);
  VALUE frames[frame_depth];
  int lines[frame_depth];
  int n = rb_profile_frames(0, frame_depth, frames, lines);
  // All that makes the answer is read by now: GC.stress is Ruby code, at
  // whose end the interpreter may hand the lock to another thread, which
  // may stop the watch (kept alive meanwhile from this stack).
  volatile VALUE self = w->self;
  if (RTEST(rb_funcall(rb_mGC, rb_intern("stress"), 0))) {
    w->unanswered++;
    return;
  }
  VALUE where = rb_ary_new_capa(n);
  for (int i = 0; i < n; i++) {
    rb_ary_push(where,
                rb_ary_new_from_args(3, rb_profile_frame_path(frames[i]),
                                     INT2FIX(lines[i]), label_of(frames[i])));
  }
  rb_ary_push(w->answers,
              rb_ary_new_from_args(
                  7, INT2FIX(index_of(w, s)),
                  UINT2NUM(s->generation.load(std::memory_order_relaxed)),
                  ULL2NUM(time_of(word)), ULL2NUM(asked_at), ULL2NUM(t), thread,
                  where));
  RB_GC_GUARD(self);
}

// The job, in whichever thread the interpreter last switched to when it
// next checks for interrupts: that is the holder asked about, or, if the
// holder took the lock without a switch (a thread's first turn is none),
// another thread, which has nothing to say.
void answer(void *p) {
  watch *w = static_cast<watch *>(p);
  if (w == nullptr || !recording_watch(w)) {
    return;
  }
  VALUE thread = rb_thread_current();
  slot *s = slot_of(w, thread, false);
  if (s != nullptr) {
    respond(w, s, thread);
  }
}

// The interpreter's timer, while a thread waits for the lock, marks the
// turn of whichever thread holds it, which passes this tracepoint at its
// next check for interrupts: a second way to reach a holder that was asked
// about, whichever thread the job went to. A holder that comes by more
// than two turns after the ask was in a call, and answers as the job would
// have; one that comes by sooner may have just returned from a short call,
// and answers only at a second turn, as Ruby code, which it then was.
void on_turn(VALUE, void *p) {
  watch *w = static_cast<watch *>(p);
  if (!recording_watch(w)) {
    return;
  }
  VALUE thread = rb_thread_current();
  slot *s = slot_of(w, thread, false);
  if (s == nullptr) {
    return;
  }
  std::uint64_t t = ticks(&w->clock);
  std::uint64_t turned = s->turned_at.exchange(t, std::memory_order_relaxed);
  std::uint64_t asked = s->asked_at.load(std::memory_order_relaxed);
  if (asked == 0) {
    return;
  }
  if (t > asked + w->turn_wait) {
    respond(w, s, thread);
  } else if (turned >= asked) {
    s->asked_at.store(t, std::memory_order_relaxed);
    respond(w, s, thread);
  }
}

void unhook(watch *w) {
  if (!recording_watch(w)) {
    return;
  }
  w->ended = ticks(&w->clock);
  w->ended_ns = ns_since(&w->clock);
  // In a forked child neither the sampler nor the hook's lock is the
  // parent's (see unhook): the hook stays, finding the watch stopped.
  if (getpid() == w->pid) {
    w->sampling.store(false, std::memory_order_release);
    pthread_join(w->sampler, nullptr);
    rb_internal_thread_remove_event_hook(w->hook);
    // A job asked for and not yet run finds no watch.
    rb_postponed_job_preregister(0, answer, nullptr);
  } else {
    w->orphaned = true;
  }
  w->hook = nullptr;
  rb_tracepoint_disable(w->turns);
}

void mark(watch *w) {
  rb_gc_mark(w->answers);
  rb_gc_mark(w->self);
  rb_gc_mark(w->turns);
  int n = w->claimed.load(std::memory_order_acquire);
  for (int i = 0; i < n; i++) {
    // Pinned: the hook compares against these very references.
    VALUE thread = w->slots[i].thread.load(std::memory_order_acquire);
    if (thread != 0) {
      rb_gc_mark(thread);
    }
  }
}

void reset(watch *w) { w->answers = w->self = w->turns = Qnil; }

watch *watch_of(VALUE self) { return owned_of<watch>(self); }

// The clock's ticks a nanosecond, over a short pause.
double rate_of(const tick_clock *c) {
  if (!c->tsc) {
    return 1.0;
  }
  std::uint64_t t0 = ticks(c), ns0 = ns_since(c);
  const struct timespec pause = {0, 2000000};
  nanosleep(&pause, nullptr);
  return double(ticks(c) - t0) / double(ns_since(c) - ns0);
}

// The class keeps its recording watch (held from the interpreter's side, so
// that it lives while it records) in an instance variable that Ruby code
// cannot name; a subclass's watches count too.
VALUE watch_class() {
  return rb_path2class("CallWithoutGvl::GvlEvents::Watch");
}

ID recording_id() { return rb_intern("__recording__"); }

/*
 * call-seq:
 *   Watch.recording -> watch or nil
 *
 * The watch of this process that records, if one does: a forked child
 * still sees its parent's until it stops it.
 */
VALUE watch_recording(VALUE) {
  VALUE running = rb_attr_get(watch_class(), recording_id());
  return !NIL_P(running) && recording_watch(watch_of(running)) ? running : Qnil;
}

/*
 * call-seq:
 *   watch.start(threshold, trace) -> watch
 *
 * Starts watching every thread of the process: from now on, until #stop,
 * each stretch that a thread holds the lock for longer than +threshold+
 * seconds while another waits that long is a stall, and with +trace+ every
 * phase of every thread is kept as a span. A watch watches once, and one at
 * a time: the interpreter's job that finds the stalling line is one, and
 * another watch's start would take it over.
 */
VALUE watch_start(VALUE self, VALUE threshold, VALUE trace) {
  watch *w = watch_of(self);
  double seconds = NUM2DBL(threshold);
  if (!(seconds > 0)) {
    rb_raise(rb_eArgError, "the threshold must be positive");
  }
  if (!NIL_P(w->answers)) {
    rb_raise(rb_eRuntimeError, "a watch watches once: this one has started");
  }
  if (!NIL_P(watch_recording(Qnil))) {
    rb_raise(rb_eRuntimeError, "a watch of this process is running already");
  }
  w->answers = rb_ary_new();
  clock_start(&w->clock);
  w->rate = rate_of(&w->clock);
  w->threshold = std::uint64_t(seconds * 1e9 * w->rate);
  w->turn_wait = std::uint64_t(turn_wait_ns * w->rate);
  w->tracing = RTEST(trace);
  w->pid = getpid();
  w->job = rb_postponed_job_preregister(0, answer, w);
  if (w->job == POSTPONED_JOB_HANDLE_INVALID) {
    rb_raise(rb_eRuntimeError, "the interpreter's table of jobs is full");
  }
  w->sampling.store(true, std::memory_order_release);
  if (pthread_create(&w->sampler, nullptr, sample, w) != 0) {
    rb_sys_fail("pthread_create");
  }
  w->hook =
      rb_internal_thread_add_event_hook(on_watched_event, watched_events, w);
  w->turns = rb_tracepoint_new(Qnil, RUBY_INTERNAL_EVENT_SWITCH, on_turn, w);
  rb_tracepoint_enable(w->turns);
  rb_ivar_set(watch_class(), recording_id(), self);
  w->self = self;
  return self;
}

/*
 * call-seq:
 *   watch.stop -> watch
 *
 * Stops watching; nothing is recorded after it, and #drain still reads
 * what was. Stopping again changes nothing.
 */
VALUE watch_stop(VALUE self) {
  unhook(watch_of(self));
  VALUE klass = watch_class();
  if (rb_attr_get(klass, recording_id()) == self) {
    rb_ivar_set(klass, recording_id(), Qnil);
  }
  return self;
}

/*
 * call-seq:
 *   watch.contend(nap) -> watch
 *
 * Called by the watch's contender, a thread that sleeps +nap+ seconds
 * between its turns for the lock: from the end of each nap on, it wants the
 * lock, even before the system lets it run to ask.
 */
VALUE watch_contend(VALUE self, VALUE nap) {
  watch *w = watch_of(self);
  if (!recording_watch(w)) {
    rb_raise(rb_eRuntimeError, "the watch is not recording");
  }
  slot *s = slot_of(w, rb_thread_current(), true);
  if (s != nullptr) {
    w->nap = std::uint64_t(NUM2DBL(nap) * 1e9 * w->rate);
    w->contender.store(index_of(w, s) + 1, std::memory_order_relaxed);
  }
  return self;
}

/*
 * call-seq:
 *   watch.recording? -> true or false
 *
 * Whether the watch has started and not stopped.
 */
VALUE watch_recording_p(VALUE self) {
  return recording_watch(watch_of(self)) ? Qtrue : Qfalse;
}

// The ring's entries written since the last drain, packed as N native
// 64-bit words each (a trace takes thousands a second: one String costs
// far less than an Array each), and how many were overwritten unread, into
// +dropped+.
template <int N, std::size_t M>
VALUE take(entry<N> (&ring)[M], const std::atomic<std::uint64_t> &head,
           std::uint64_t &read, std::uint64_t &dropped) {
  std::uint64_t end = head.load(std::memory_order_acquire);
  if (end - read > M) {
    dropped += end - read - M;
    read = end - M;
  }
  VALUE taken = rb_str_buf_new(long((end - read) * N * sizeof(std::uint64_t)));
  for (; read < end; read++) {
    entry<N> &e = ring[read % M];
    std::uint64_t seq = e.seq.load(std::memory_order_acquire);
    if (seq < read + 1) {
      break; // still being written: the next drain takes it
    }
    std::uint64_t fields[N];
    for (int f = 0; f < N; f++) {
      fields[f] = e.field[f].load(std::memory_order_relaxed);
    }
    std::atomic_thread_fence(std::memory_order_acquire);
    if (e.seq.load(std::memory_order_relaxed) != read + 1) {
      dropped++;
      continue;
    }
    rb_str_buf_cat(taken, reinterpret_cast<const char *>(fields),
                   sizeof(fields));
  }
  return taken;
}

/*
 * call-seq:
 *   watch.drain -> Hash
 *
 * What the watch has recorded since the last drain, with times in ticks of
 * its clock: +:stalls+ (8 words each, <tt>unpack("Q*")</tt>: holder,
 * generation, start, length, waiters, longest wait, first waiters, and 1
 * if the holder was asked where it was but its job never ran in it),
 * +:spans+ (5 words each: slot, generation, phase, start, end; phase 1
 * held, 2 released, 3 waiting), +:answers+ (where the jobs
 * found holders), how many of each ring's entries were lost
 * (+:dropped_stalls+, +:dropped_spans+), the events of threads that found
 * the table of slots full (+:full+), the holders asked about that did not
 * answer because GC.stress was on (+:unanswered+), and the clock: +:scale+
 * (seconds a tick) and +:origin+ (its start on CLOCK_MONOTONIC, in seconds).
 */
VALUE watch_drain(VALUE self) {
  watch *w = watch_of(self);
  if (NIL_P(w->answers)) {
    rb_raise(rb_eRuntimeError, "the watch has not started");
  }
  std::uint64_t dropped_stalls = 0, dropped_spans = 0;
  VALUE stalls =
      take(w->stalls, w->stalls_head, w->stalls_read, dropped_stalls);
  VALUE spans = take(w->spans, w->spans_head, w->spans_read, dropped_spans);
  VALUE answers = w->answers;
  w->answers = rb_ary_new();
  double scale =
      recording_watch(w)
          ? seconds_per_tick(&w->clock, ticks(&w->clock), ns_since(&w->clock))
          : seconds_per_tick(&w->clock, w->ended, w->ended_ns);
  const char *const names[] = {"stalls",         "spans",         "answers",
                               "dropped_stalls", "dropped_spans", "full",
                               "unanswered",     "scale",         "origin"};
  const VALUE values[] = {stalls,
                          spans,
                          answers,
                          ULL2NUM(dropped_stalls),
                          ULL2NUM(dropped_spans),
                          ULL2NUM(w->full.load(std::memory_order_relaxed)),
                          ULL2NUM(w->unanswered),
                          rb_float_new(scale),
                          rb_float_new(monotonic_seconds(&w->clock, 0, scale))};
  return named(9, names, values);
}

/*
 * call-seq:
 *   watch.claims -> integer
 *
 * How many times a thread has claimed a slot: while it stays the same, so
 * do #threads.
 */
VALUE watch_claims(VALUE self) {
  return ULL2NUM(watch_of(self)->claims.load(std::memory_order_relaxed));
}

/*
 * call-seq:
 *   watch.threads -> [[slot, generation, thread], ...]
 *
 * The threads that hold a slot now.
 */
VALUE watch_threads(VALUE self) {
  watch *w = watch_of(self);
  VALUE threads = rb_ary_new();
  int n = w->claimed.load(std::memory_order_acquire);
  for (int i = 0; i < n; i++) {
    VALUE thread = w->slots[i].thread.load(std::memory_order_acquire);
    if (thread != 0) {
      rb_ary_push(threads,
                  rb_ary_new_from_args(3, INT2FIX(i),
                                       UINT2NUM(w->slots[i].generation.load(
                                           std::memory_order_relaxed)),
                                       thread));
    }
  }
  return threads;
}

void define_watch(VALUE klass) {
  rb_define_alloc_func(klass, owned_alloc<watch>);
  rb_define_method(klass, "start", watch_start, 2);
  rb_define_method(klass, "stop", watch_stop, 0);
  rb_define_method(klass, "contend", watch_contend, 1);
  rb_define_method(klass, "recording?", watch_recording_p, 0);
  rb_define_method(klass, "drain", watch_drain, 0);
  rb_define_method(klass, "threads", watch_threads, 0);
  rb_define_method(klass, "claims", watch_claims, 0);
  rb_define_singleton_method(klass, "recording", watch_recording, 0);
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

VALUE watch_start(VALUE, VALUE, VALUE) { rb_raise(rb_eNotImpError, "%s", why); }

void define_watch(VALUE klass) {
  rb_define_method(klass, "start", watch_start, 2);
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
  define_watch(rb_define_class_under(events, "Watch", rb_cObject));
}
}
