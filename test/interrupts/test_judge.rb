# frozen_string_literal: true

require_relative "../test_helper"
require "json"
require "call_without_gvl/interrupts/judge"

# The interrupt verdicts, calibrated in both directions on calls whose
# behaviour is known: each case gives its outcome, and its reason names what
# was seen.
class TestInterruptsJudge < CallWithoutGvlTest
  Interrupts = CallWithoutGvl::Interrupts
  Judge = Interrupts::Judge

  # Judges +call+ as the assertions do, and holds it to +outcome+ and to a
  # fragment of the reason; the judge leaves no thread of its behind.
  def judged(name, by, options, call, outcome, reason)
    # From Ruby 3.3 on, Timeout keeps a thread of its own from its first use.
    Timeout.timeout(1) { nil }
    threads = Thread.list.size
    verdict = Judge.new.judge(by: by, **options, &call)
    assert_equal outcome, verdict.outcome, "#{name}, #{by}: #{verdict}"
    assert_match reason, verdict.to_s, "#{name}, #{by}"
    assert_equal threads, Thread.list.size, "#{name}, #{by}: threads left behind"
    verdict
  end

  # The waits that an interrupt ends, by every kind.
  def test_waits_that_every_interrupt_ends
    _, writer = pipe
    Interrupts::KINDS.each do |by, kind|
      judged("runnable_sleep", by, {}, -> { Bug::Thread.runnable_sleep(LONG) }, :ended,
             /\A#{kind.label} ended the block [\d.]+ ms after the interrupt .*, where the call alone takes longer than 0\.5 s/)
      judged("ubf_async_safe", by, {}, -> { Bug::Thread.ubf_async_safe(writer.fileno) }, :ended, /\A#{kind.label} ended the block/)
    end
  end

  # What was seen, for each way a block can fail to be interrupted, or give
  # nothing to judge.
  def test_blocks_that_an_interrupt_does_not_end
    idle, = pipe
    _, writer = pipe
    free = usleep_function(false)
    held = usleep_function(true)
    [
      ["usleep without the lock, 0.3 s", :raise, {}, -> { free.call(300_000) }, :ended_by_itself,
       /ended by itself [\d.]+ ms after the interrupt, which matches its own duration/],
      ["usleep without the lock, 3 s", :kill, {}, -> { free.call(3_000_000) }, :ended_by_itself,
       /it did not end within 1 s, and ended by itself .*\(longer than 0\.5 s alone\)/],
      # The first runs, alone, take twice as long as the later ones.
      ["usleep without the lock, 300 ms and then 150", :raise, {}, varying(free, 2, 300_000, 150_000), :ended_by_itself,
       /ended by itself [\d.]+ ms after the interrupt, having run 1[45]\d\.\d+ ms \(3\d\d\.\d+ ms alone\)/],
      # The later runs are over before their interrupt comes.
      ["usleep without the lock, 200 ms and then 5", :kill, {}, varying(free, 3, 200_000, 5_000), :too_late,
       /\Athe interrupt arrived after the call had returned by itself/],
      ["a Ruby loop that rescues and waits again", :raise, {}, -> { begin; sleep; rescue StandardError; retry; end }, :rescued,
       /the block rescued the interrupt and went on/],
      ["IO#read on an idle pipe", :wakeup, {}, -> { idle.read(1) }, :went_back, /the thread went back to waiting after it/],
      ["usleep holding the lock", :raise, {}, -> { held.call(600_000) }, :kept_lock, /an interrupt cannot get a thread out/],
      ["a wait too short to judge", :raise, {}, -> { Bug::Thread.runnable_sleep(0.01) }, :too_short,
       /\Athe call is too short to tell an interrupt from its own end/],
      ["a block that returns at once", :kill, {}, -> { 1 + 1 }, :never_blocked, /\Athe block never blocked/],
      # The settings at their edges: no wait comes back within 10 us, one
      # pass of ubf_async_safe is well within 50 ms.
      ["ubf_async_safe, within: 10 us", :raise, { within: 0.00001 }, -> { Bug::Thread.ubf_async_safe(writer.fileno) },
       :within_too_short, /\Acannot tell: within: 1e-05 s is shorter than the [\d.]+ ms that Thread#raise took/],
      ["ubf_async_safe, within: 50 ms", :raise, { within: 0.05 }, -> { Bug::Thread.ubf_async_safe(writer.fileno) }, :ended,
       /\AThread#raise ended the block/],
      ["a Timeout longer than the call", :timeout, { timeout: 100 }, -> { Bug::Thread.runnable_sleep(0.2) }, :too_late,
       /\Athe Timeout's limit of 100 s comes too late to tell/],
      ["a Timeout that cannot sleep so long", :timeout, { timeout: 10**30 }, -> { Bug::Thread.runnable_sleep(0.2) },
       :timeout_failed, /\ATimeout\.timeout\(1e\+30\) fails at once: it raises RangeError/],
      ["a Timeout on a call that waits for good", :timeout, { timeout: 0.2 }, -> { IO.select([idle]) }, :ended,
       /\ATimeout ended the block .*, where the call alone takes longer than 0\.75 s/]
    ].each { |args| judged(*args) }
  end

  # A call of +free+ (usleep without the lock) for +first+ microseconds on
  # each of the first +runs+ calls, and for +later+ after.
  def varying(free, runs, first, later)
    calls = 0
    -> { free.call((calls += 1) <= runs ? first : later) }
  end

  # What the block raises of its own is raised as it is, on whichever run,
  # never an error of the judge's own.
  def test_an_error_of_the_blocks_own_on_any_run
    calls = 0
    fourth = lambda do
      raise ArgumentError, "on the fourth call" if (calls += 1) == 4

      Bug::Thread.runnable_sleep(0.1)
    end
    assert_equal "on the fourth call", assert_raises(ArgumentError) { Judge.new.judge(by: :raise, &fourth) }.message
    assert_equal "typo", assert_raises(ArgumentError) { Judge.new.judge { raise ArgumentError, "typo" } }.message
  end

  # A busy Ruby thread beside the block, as a suite with a parallel test or
  # a server thread has: the time the block's thread waits for the lock
  # behind it is its, not the call's. (Without thread events they may not
  # tell: test/fallback.)
  def test_beside_a_busy_ruby_thread
    skip CallWithoutGvl::Lock::SOURCE.reason unless CallWithoutGvl::Lock::SOURCE.exact?
    _, writer = pipe
    held = usleep_function(true)
    thread("a busy Ruby thread") { loop { nil } }
    {
      "Kernel#sleep" => [-> { sleep }, :ended],
      "runnable_sleep" => [-> { Bug::Thread.runnable_sleep(LONG) }, :ended],
      "ubf_async_safe" => [-> { Bug::Thread.ubf_async_safe(writer.fileno) }, :ended],
      "usleep holding the lock" => [-> { held.call(300_000) }, :kept_lock]
    }.each do |name, (call, expected)|
      verdict = Judge.new.judge(by: :raise, &call)
      assert_equal expected, verdict.outcome, "#{name}: #{verdict}"
    end
  end

  # What --call sends back from its child is the same verdict again.
  def test_a_verdict_comes_back_from_its_hash
    verdict = Judge.new.judge(by: :kill) { Bug::Thread.runnable_sleep(LONG) }
    again = Interrupts::Verdict.from_h(JSON.parse(JSON.generate(verdict.to_h)))
    assert_equal [verdict.to_s, :interruptible], [again.to_s, again.judged]
  end
end
