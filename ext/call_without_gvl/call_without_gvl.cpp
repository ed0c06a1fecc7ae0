// Bug::Thread: native waits with the global VM lock released, ended by the
// interpreter's unblocking machinery.
//
// Written with the discipline of a C extension: the interpreter leaves these
// frames by longjmp (rb_raise, interrupts), so nothing here has a destructor,
// throws, allocates or keeps state between calls.

#include <atomic>
#include <cerrno>
#include <type_traits>

#include <sys/select.h>
#include <unistd.h>

#include <ruby/ruby.h>
#include <ruby/thread.h>

namespace {

// The state of one ubf_async_safe call. It lives on that call's stack frame
// and is shared by do_loop (the waiting thread) and stop_set (another thread
// or a signal handler on the waiting one).
struct loop_ctl {
  int notify_fd;
  // Written from another thread, so a plain volatile would be a data race.
  std::atomic<int> stop;
  // errno of a failed notification write, raised once the lock is back.
  int error;
};

static_assert(std::atomic<int>::is_always_lock_free,
              "stop_set must stay a single store, safe in a signal handler");
static_assert(std::is_trivially_destructible<loop_ctl>::value,
              "the interpreter may longjmp over a loop_ctl");

constexpr suseconds_t poll_usec = 10000;

// The interpreter leaves the methods' frames by longjmp (rb_raise, an
// interrupt), past their epilogues: under AddressSanitizer the redzones of
// their stack objects would stay poisoned and trip reports in the
// interpreter's own later use of that stack. These frames go uninstrumented;
// the callbacks, which always return, keep their checks.
#define LEFT_BY_LONGJMP [[gnu::no_sanitize_address]]

void *native_sleep_callback(void *data) noexcept {
  // Cut short by RUBY_UBF_IO's signal; the time left is deliberately dropped.
  select(0, nullptr, nullptr, nullptr, static_cast<struct timeval *>(data));
  return nullptr;
}

/*
 * call-seq:
 *   Bug::Thread.runnable_sleep(timeout) -> nil
 *
 * Sleeps for +timeout+ seconds (any Numeric that Kernel#sleep takes) in a
 * single native <code>select</code> with the global VM lock released, so the
 * other threads run meanwhile. The interpreter's own unblocking function for
 * blocking I/O ends the sleep early (Thread#wakeup, Thread#raise,
 * Thread#kill, a trapped signal); a sleep cut short is not resumed.
 *
 * Raises ArgumentError ("timeout must be non nil") for +nil+, and the
 * interpreter's own error for an interval it refuses, before the lock is
 * released.
 */
LEFT_BY_LONGJMP VALUE thread_runnable_sleep(VALUE, VALUE timeout) {
  if (NIL_P(timeout)) {
    rb_raise(rb_eArgError, "timeout must be non nil");
  }
  struct timeval timeval = rb_time_interval(timeout);
  rb_thread_call_without_gvl(native_sleep_callback, &timeval, RUBY_UBF_IO,
                             nullptr);
  return Qnil;
}

void *do_loop(void *p) noexcept {
  loop_ctl *ctl = static_cast<loop_ctl *>(p);
  const char zero = 0;
  if (write(ctl->notify_fd, &zero, 1) == -1) {
    ctl->error = errno;
    return nullptr;
  }
  // Nothing but the flag passes between the two contexts: relaxed suffices.
  while (ctl->stop.load(std::memory_order_relaxed) == 0) {
    // select rewrites its interval with the time left (zero after a full
    // pass), so every pass needs a fresh one or the wait turns into a spin.
    struct timeval tv = {0, poll_usec};
    select(0, nullptr, nullptr, nullptr, &tv);
  }
  return nullptr;
}

// Async-signal-safe and idempotent: one aligned store, nothing else.
void stop_set(void *p) noexcept {
  static_cast<loop_ctl *>(p)->stop.store(1, std::memory_order_relaxed);
}

/*
 * call-seq:
 *   Bug::Thread.ubf_async_safe(notify_fd) -> nil
 *
 * Releases the global VM lock, writes one byte of value 0 to the descriptor
 * +notify_fd+ to say so, then waits in 10 ms passes until the interpreter
 * calls this method's own unblocking function, which is declared safe to run
 * inside a signal handler. Returns +nil+ after Thread#wakeup; Thread#kill,
 * Thread#raise, Timeout and trapped signals end the wait as they end any
 * blocking call. Without one of those the wait does not end.
 *
 * +notify_fd+ is converted like any C +int+ (TypeError, RangeError), and
 * must take one byte without blocking. If the write fails, the method does
 * not wait and raises the matching SystemCallError ("write error"), for
 * instance Errno::EBADF or Errno::EPIPE.
 */
LEFT_BY_LONGJMP VALUE thread_ubf_async_safe(VALUE, VALUE notify_fd) {
  int fd = NUM2INT(notify_fd);
  loop_ctl ctl = {fd, {0}, 0};
  rb_nogvl(do_loop, &ctl, stop_set, &ctl, RB_NOGVL_UBF_ASYNC_SAFE);
  if (ctl.error != 0) {
    rb_syserr_fail(ctl.error, "write error");
  }
  return Qnil;
}

} // namespace

extern "C" {
RUBY_FUNC_EXPORTED void Init_call_without_gvl(void) {
  VALUE mBug = rb_define_module("Bug");
  VALUE klass = rb_define_module_under(mBug, "Thread");
  rb_define_singleton_method(klass, "runnable_sleep", thread_runnable_sleep, 1);
  rb_define_singleton_method(klass, "ubf_async_safe", thread_ubf_async_safe, 1);
}
}
