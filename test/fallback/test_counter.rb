# frozen_string_literal: true

require_relative "../test_helper"
require "call_without_gvl/interrupts/judge"
require "call_without_gvl/lock/judge"

# Where the counter is the source (no thread events: Ruby 3.1 and 3.2), a
# verdict read off the wall clock that another running Ruby thread could
# have changed cannot tell, and names the thread; one it could not have
# changed still holds.
class TestCounterBesideOtherThreads < CallWithoutGvlTest
  Lock = CallWithoutGvl::Lock

  def setup
    super
    skip "the thread events are the source here" if Lock::SOURCE.exact?
    thread("a busy Ruby thread") { loop { nil } }
  end

  def test_the_lock_verdicts_cannot_tell
    held = usleep_function(true)
    [Lock.release { Bug::Thread.runnable_sleep(0.05) }, Lock.release { SHA256.digest(DATA) }].each do |verdict|
      assert verdict.cannot_tell?, verdict.to_s
      refute verdict.releases? || verdict.keeps?, verdict.to_s
      assert_match(/\Acannot tell: 1 other thread was running \(#<Thread:0x\h+ "a busy Ruby thread"> for /, verdict.to_s)
    end
    # Another thread can only lengthen what the counter sees, and earns no
    # allowance for the machine.
    hold = Lock.hold { held.call(20_000) }
    refute hold.within?(0.005), hold.to_s
    assert hold.doubt?(0.005), hold.to_s
  end

  def test_an_interrupt_that_gets_the_thread_out_still_counts
    _, writer = pipe
    held = usleep_function(true)
    {
      "Kernel#sleep" => [-> { sleep }, %i[ended other_threads too_late]],
      "ubf_async_safe" => [-> { Bug::Thread.ubf_async_safe(writer.fileno) }, %i[ended other_threads too_late]],
      "usleep holding the lock" => [-> { held.call(300_000) }, %i[kept_lock]]
    }.each do |name, (call, allowed)|
      verdict = CallWithoutGvl::Interrupts::Judge.new.judge(by: :raise, &call)
      assert_includes allowed, verdict.outcome, "#{name}: #{verdict}"
    end
  end
end
