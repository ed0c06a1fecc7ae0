# frozen_string_literal: true

require_relative "interrupts/judge"
require_relative "lock/judge"
require_relative "offload/judge"
require_relative "watch/traced"

module CallWithoutGvl
  # Minitest assertions for authors of native extensions: does this call
  # release the GVL, how long does it hold it at a stretch, and can an
  # interrupt get a thread out of it?
  #
  #   require "call_without_gvl/assertions"
  #
  #   class TestMyExtension < Minitest::Test
  #     include CallWithoutGvl::Assertions
  #
  #     def test_compress_releases_the_lock
  #       assert_releases_gvl { MyExtension.compress(big_input) }
  #     end
  #
  #     def test_parse_never_stalls_other_threads_for_long
  #       assert_holds_gvl_at_most(0.005) { MyExtension.parse(document) }
  #     end
  #
  #     def test_blocking_read_can_be_interrupted
  #       assert_interruptible { MyExtension.blocking_read(fd) }
  #     end
  #   end
  #
  # Where the interpreter has thread events (Ruby 3.3 and later), the lock
  # verdicts come from the block's thread's own events and are exact; on
  # older interpreters they are inferred from a counter thread's time, and
  # the messages say so (see Lock::SOURCE). Each verdict holds, fails, or
  # cannot tell, and says why; cannot tell fails an assertion and its refute
  # alike. Each assertion measures in the calling process and takes down
  # every thread it starts, but one it cannot: a thread stuck in native code,
  # which its failure message names. A call that keeps the lock for good
  # stops every thread of the process, the test's own included; to bound
  # such a call, run it with `gvl-probe --call`, in a child interpreter.
  module Assertions
    # Passes if the block's thread spends at least +ratio+ (default 0.5) of
    # its time outside the lock, running the block over and over for a tenth
    # of a second of its own time (and a call under way then to its end, for
    # half a second at most). Where there are no thread events: if a
    # CPU-bound counter thread is free to run for at least +ratio+ of the
    # time it has alone (default: a third of the way from its share beside a
    # Ruby loop to all of it), over three rounds of a fifth of a second. The
    # block may return at once or block for good.
    def assert_releases_gvl(msg = nil, ratio: nil, &block)
      verdict = Lock.release(bar: Lock.bar(ratio), &block)
      assert verdict.releases?, message(msg) { "Expected #{verdict.expectation(:releases)}" }
    end

    # The opposite of #assert_releases_gvl, for code that must keep the lock:
    # passes if the block's thread is outside the lock for under +ratio+
    # (default 0.01) of its time (where there are no thread events: if the
    # counter is free to run for under +ratio+ of it, by default a sixth of
    # the way from its share beside a Ruby loop to all of it). A block
    # between the two bars fails both.
    def refute_releases_gvl(msg = nil, ratio: nil, &block)
      verdict = Lock.release(keep_bar: Lock.bar(ratio), &block)
      assert verdict.keeps?, message(msg) { "Expected #{verdict.expectation(:keeps)}" }
    end

    # Passes if, while another thread wants the lock, the block's thread
    # holds it for at most +seconds+ at a stretch: does this call stall every
    # other thread, and for how long? The block runs over and over for a
    # fifth of a second, each call a stretch of its own. A Ruby loop holds it
    # for the interpreter's time slice (100 ms). A stretch beyond +seconds+
    # only because the machine kept the thread off its processor cannot be
    # told from the call's own. Where there are no thread events, the figure
    # is the longest a counter thread was kept from running, and the bound
    # carries what the machine itself adds. With CALL_WITHOUT_GVL_TRACE set
    # to a file, a failure writes the timeline of every thread there and
    # says so (Ruby 3.3 and later).
    def assert_holds_gvl_at_most(seconds, msg = nil, &)
      Lock.seconds!(seconds, "assert_holds_gvl_at_most")
      verdict, trace = Watch::Traced.run { Lock.hold(&) }
      assert verdict.within?(seconds), message(msg) { "Expected #{verdict.expectation(:within, seconds)}#{trace.call}" }
    end

    # Passes if interrupts +by+ (:raise, :kill, :wakeup or :timeout) get a
    # thread out of the block: each ends the thread within +within+ seconds,
    # and sooner than the call would have ended by itself. The block first
    # runs alone, uninterrupted (a few times, or half a second if it does not
    # return), then again, interrupted while it waits, twice, at different
    # points of its own time. +timeout+ is the limit of the Timeout that
    # :timeout runs each call in (default: those points). A call too short to
    # tell its interrupt from its own end fails, and says so; an error the
    # block raises of its own is raised as it is.
    def assert_interruptible(msg = nil, by: :raise, within: 1.0, timeout: nil, &block)
      verdict = Interrupts::Judge.new.judge(by: by, within: within, timeout: timeout, &block)
      assert verdict.interruptible?, message(msg) { "Expected #{verdict.expectation(:interruptible)}" }
    end

    # The opposite of #assert_interruptible: passes if the interrupts +by+ do
    # not get a thread out of the block, for a reason that was seen (it keeps
    # the lock, ends by itself, goes back to waiting, rescues the interrupt,
    # or stays in native code). A block that gives nothing to judge (it
    # never blocks, or is too short) fails both.
    def refute_interruptible(msg = nil, by: :raise, within: 1.0, timeout: nil, &block)
      verdict = Interrupts::Judge.new.judge(by: by, within: within, timeout: timeout, &block)
      assert verdict.not_interruptible?, message(msg) { "Expected #{verdict.expectation(:not_interruptible)}" }
    end

    # Passes if the block's call is offloaded under a fiber scheduler (Ruby
    # 3.4 and later): handed to the scheduler's blocking_operation_wait, as
    # a native call that passes RB_NOGVL_OFFLOAD_SAFE to rb_nogvl is, while
    # the scheduler's other fibers run for at least half of its time. The
    # block runs over and over for a fifth of a second in a non-blocking
    # fiber beside one that ticks. Skips where there is no such hook.
    def assert_offloaded(msg = nil, &)
      skip Offload::REASON unless Offload.available?
      verdict = Offload.judge(&)
      assert verdict.offloaded?, message(msg) { "Expected #{verdict.expectation(:offloaded)}" }
    end

    # The opposite of #assert_offloaded: passes if the call is never handed
    # over, or the other fibers run for under a tenth of its time.
    def refute_offloaded(msg = nil, &)
      skip Offload::REASON unless Offload.available?
      verdict = Offload.judge(&)
      assert verdict.not_offloaded?, message(msg) { "Expected #{verdict.expectation(:not_offloaded)}" }
    end
  end
end
