# frozen_string_literal: true

require_relative "../test_helper"
require "json"
require "zlib"
require "call_without_gvl/lock/judge"
require "call_without_gvl/support/interpreter"

# The lock verdicts of the process's source (thread events where there are
# any, the counter elsewhere), calibrated in both directions on calls whose
# behaviour is known: the extension's own, libc's usleep through Fiddle with
# and without the lock, and standard library calls whose source settles it
# (Zlib deflates outside the lock; Digest hashes with it held).
class TestLock < CallWithoutGvlTest
  Lock = CallWithoutGvl::Lock

  def test_calls_that_release_the_lock_and_calls_that_keep_it
    _, writer = pipe
    idle, = pipe
    free = usleep_function(false)
    held = usleep_function(true)
    {
      "runnable_sleep" => [-> { Bug::Thread.runnable_sleep(0.05) }, true],
      "ubf_async_safe" => [-> { Bug::Thread.ubf_async_safe(writer.fileno) }, true],
      "usleep without the lock" => [-> { free.call(20_000) }, true],
      # Far shorter than the window, so repeated many times.
      "runnable_sleep(0.0001)" => [-> { Bug::Thread.runnable_sleep(0.0001) }, true],
      "IO.select on an idle pipe" => [-> { IO.select([idle]) }, true],
      "Zlib.deflate" => [-> { Zlib.deflate(DATA) }, true],
      "usleep holding the lock, one long call" => [-> { held.call(400_000) }, false],
      "usleep holding the lock, short calls" => [-> { held.call(10) }, false],
      "a Ruby loop" => [-> { 10_000.times { nil } }, false],
      "Digest::SHA256.digest" => [-> { SHA256.digest(DATA) }, false]
    }.each do |name, (call, releases)|
      verdict = Lock.release(&call)
      assert_equal [releases, !releases], [verdict.releases?, verdict.keeps?], "#{name}: #{verdict}"
    end
  end

  # 10 ms with the lock, then 15 ms outside it: three fifths of its time
  # outside, which each bar, given or not, places as it should. (Without
  # thread events the counter read a block three quarters outside at 0.91
  # and 0.95 under AddressSanitizer, past a bar of 0.9.)
  def test_a_bar_given_moves_either_verdict
    held = usleep_function(true)
    free = usleep_function(false)
    mostly_outside = lambda do
      held.call(10_000)
      free.call(15_000)
    end
    [[{}, true, false], [{ bar: 0.9 }, false, false], [{ keep_bar: 0.9 }, true, true]].each do |bars, releases, keeps|
      verdict = Lock.release(**bars, &mostly_outside)
      assert_equal [releases, keeps], [verdict.releases?, verdict.keeps?], "#{bars}: #{verdict}"
    end
  end

  # The counter, which stands in where there are no thread events, reads
  # the share of a block's time outside the lock, whatever speed the machine
  # gives it: once read from its rate, a block three quarters outside came
  # out at 0.75 to 1.08 on an idle shared machine. (On a loaded one it reads
  # a little high: the lock is free while the block's thread waits for a
  # processor to take it back.) Under M:N, which has thread events, it is
  # only a second opinion, and its handing over is the scheduler's.
  def test_the_counter_reads_the_share_outside_the_lock
    skip "under M:N the counter is only a second opinion" if CallWithoutGvl::Support::Interpreter::MN
    held = usleep_function(true)
    free = usleep_function(false)
    counter = Lock::Counter.new(scope)
    { [15_000, 45_000] => 0.75, [45_000, 15_000] => 0.25 }.each do |(inside, outside), share|
      verdict = counter.release do
        held.call(inside)
        free.call(outside)
      end
      assert_in_delta share, verdict.ratio, 0.15, verdict.to_s
    end
  end

  # A 20 ms call that keeps the lock holds it at least 20 ms, whatever the
  # machine does; runnable_sleep holds it a few microseconds between waits,
  # which a preemption or a collection on a loaded machine can stretch to a
  # few milliseconds. A Ruby loop is made to hand the lock over at the end
  # of a time slice.
  def test_how_long_the_lock_is_held_at_a_stretch
    held = usleep_function(true)
    holding = Lock.hold { held.call(20_000) }
    assert_operator holding.longest, :>=, 0.02 * 0.9, holding.to_s
    refute holding.within?(0.005), holding.to_s
    waiting = Lock.hold { Bug::Thread.runnable_sleep(0.05) }
    assert waiting.within?(0.01), waiting.to_s
    slice = Lock.hold { busy(0.3) }
    assert_operator slice.longest, :>, 0.02, slice.to_s
    assert_operator slice.longest, :<, 0.3, slice.to_s
  end

  def busy(seconds)
    ends = now + seconds
    nil while now < ends
  end

  # A call longer than the window, that holds the lock from before the
  # window opens to after it ends, or only at its start, is seen whole.
  def test_a_hold_longer_than_the_window_is_seen_whole
    held = usleep_function(true)
    free = usleep_function(false)
    {
      "400 ms with the lock" => [-> { held.call(400_000) }, 0.4],
      "50 ms with the lock, then 350 ms without" => [lambda do
        held.call(50_000)
        free.call(350_000)
      end, 0.05]
    }.each do |name, (call, seconds)|
      verdict = Lock.hold(&call)
      assert_operator verdict.longest, :>=, seconds * 0.9, "#{name}: #{verdict}"
      refute verdict.within?(0.03), "#{name}: #{verdict}"
    end
  end

  # A busy Ruby thread beside the block, as a suite with a parallel test or
  # a server thread has: the block's thread's own time holds the verdicts.
  # (Without thread events they cannot tell: test/fallback.)
  def test_beside_a_busy_ruby_thread
    skip Lock::SOURCE.reason unless Lock::SOURCE.exact?
    held = usleep_function(true)
    thread("a busy Ruby thread") { loop { nil } }
    assert Lock.release { Bug::Thread.runnable_sleep(0.05) }.releases?
    assert Lock.release { SHA256.digest(DATA) }.keeps?
    refute Lock.hold { held.call(20_000) }.within?(0.005)
  end

  # The machine's time off the processor in the longest stretch is the
  # machine's, not the call's: a stretch beyond the bound only because of it
  # cannot be judged, one beyond it even without it can.
  def test_time_off_the_processor_is_not_the_calls
    hold = ->(longest, off) { Lock::Verdicts::EventsHold.new(longest: longest, off: off, calls: 10) }
    [
      [hold.call(0.0081, 0.0079), [false, false, true]],
      [hold.call(0.0081, 0.001), [false, true, false]],
      [hold.call(0.0081, nil), [false, true, false]],
      [hold.call(0.004, 0.003), [true, false, false]]
    ].each do |verdict, expected|
      assert_equal expected, [verdict.within?(0.005), verdict.beyond?(0.005), verdict.doubt?(0.005)], verdict.to_s
    end
    assert_match(/\Athe block to hold the GVL for at most 5 ms at a stretch: cannot tell: .*, of which 7\.900 ms off the processor/,
                 hold.call(0.0081, 0.0079).expectation(:within, 0.005))
  end

  # A Ruby loop that hands the lock to a busy thread on a busy machine may
  # be off the processor before it asks for it back: a few per cent outside
  # the lock, beside a long wait for it, cannot be read. The same share
  # without the wait is the call's own, between the bars.
  def test_a_share_between_the_bars_beside_a_long_wait_cannot_tell
    release = lambda do |released, waiting|
      figures = Lock::Events::Figures.new(held: 0.1 - released, released: released, waiting: waiting, releases: 1,
                                          longest_hold: 0.05)
      Lock::Verdicts::EventsRelease.new(figures: figures, calls: 100, cut: false)
    end
    [
      [release.call(0.005, 0.1), [false, false, true]],
      [release.call(0.005, 0.001), [false, false, false]],
      [release.call(0.0005, 0.1), [false, true, false]],
      [release.call(0.08, 0.1), [true, false, false]]
    ].each do |verdict, expected|
      assert_equal expected, [verdict.releases?, verdict.keeps?, verdict.cannot_tell?], verdict.to_s
    end
    assert_match(/\Acannot tell: .* for 5 % of that time.*; it waited 0\.100 s for the lock behind other threads, longer than/,
                 release.call(0.005, 0.1).to_s)
  end

  # What --call sends back from its child is the same verdict again.
  def test_verdicts_come_back_from_their_hashes
    [Lock.release { Bug::Thread.runnable_sleep(0.01) }, Lock.hold { Bug::Thread.runnable_sleep(0.01) }].each do |verdict|
      again = Lock::Verdicts.from_h(JSON.parse(JSON.generate(verdict.to_h)))
      assert_equal verdict.to_s, again.to_s
    end
  end
end
