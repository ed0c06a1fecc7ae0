# frozen_string_literal: true

require_relative "test_helper"
require "digest"
require "zlib"
require "call_without_gvl/assertions"

# The assertions, calibrated in both directions on calls whose behaviour is
# known: the extension's own, libc's usleep through Fiddle with and without
# the lock, and standard library calls whose source settles it (Zlib
# deflates outside the lock; Digest hashes with it held).
class TestAssertions < CallWithoutGvlTest
  include CallWithoutGvl::Assertions

  Measure = CallWithoutGvl::Measure
  EXACT = Measure::ThreadEvents.available?
  DATA = Random.new(1).bytes(1 << 20)
  # Loaded on first use, which reads files, outside the lock: load it now.
  SHA256 = Digest::SHA256

  # Runs an assertion and returns its failure, or nil if it passed; either
  # way no thread of its may be left.
  def outcome
    # From Ruby 3.3 on, Timeout keeps a thread of its own from its first use.
    Timeout.timeout(1) { nil }
    threads = Thread.list.size
    yield
    nil
  rescue Minitest::Assertion => e
    e
  ensure
    assert_equal threads, Thread.list.size, "threads left behind"
  end

  def test_calls_that_release_the_lock
    _, writer = pipe
    idle, = pipe
    free = usleep_function(false)
    {
      "runnable_sleep" => -> { Bug::Thread.runnable_sleep(0.05) },
      "ubf_async_safe" => -> { Bug::Thread.ubf_async_safe(writer.fileno) },
      "usleep without the lock" => -> { free.call(20_000) },
      # Far shorter than the window, so repeated many times.
      "runnable_sleep(0.0001)" => -> { Bug::Thread.runnable_sleep(0.0001) },
      "IO.select on an idle pipe" => -> { IO.select([idle]) },
      "Zlib.deflate" => -> { Zlib.deflate(DATA) }
    }.each do |name, call|
      assert_nil outcome { assert_releases_gvl(&call) }, name
    end
    expected = if EXACT
                 /\AExpected the block to keep the GVL: the block's thread held the GVL for [\d.]+ % of [\d.]+ s and released it \d+ times?, for [\d.]+ % of that time.*; keeping it means being outside it for under 1 % of that time\.\z/
               else
                 /\AExpected the block to keep the GVL: a counter thread ran at \d\.\d\d+ of its own rate/
               end
    assert_match expected, outcome { refute_releases_gvl { Bug::Thread.runnable_sleep(0.05) } }.message
  end

  def test_calls_that_keep_the_lock
    held = usleep_function(true)
    {
      "usleep holding the lock, one long call" => -> { held.call(400_000) },
      "usleep holding the lock, short calls" => -> { held.call(10) },
      "a Ruby loop" => -> { 10_000.times { nil } },
      "Digest::SHA256.digest" => -> { SHA256.digest(DATA) }
    }.each do |name, call|
      assert_nil outcome { refute_releases_gvl(&call) }, name
    end
    expected = if EXACT
                 /\AExpected the block to release the GVL: the block's thread held the GVL for [\d.]+ % of [\d.]+ s and released it \d+ times?, for [\d.]+ % .*; releasing it means being outside it for at least 50 % of that time\.\z/
               else
                 /\AExpected the block to release the GVL: a counter thread ran at \d\.\d\d+ of its own rate .* against \d\.\d\d beside a Ruby loop/
               end
    assert_match expected, outcome { assert_releases_gvl { held.call(1_000) } }.message
  end

  # 10 ms with the lock, then 30 ms outside it: three quarters of its time
  # outside, whichever source measures it, which the bars place as given.
  def test_ratio_moves_the_bar_of_either_assertion
    held = usleep_function(true)
    free = usleep_function(false)
    mostly_outside = lambda do
      held.call(10_000)
      free.call(30_000)
    end
    assert_nil outcome { assert_releases_gvl(&mostly_outside) }
    assert_nil outcome { refute_releases_gvl(ratio: 0.9, &mostly_outside) }
    failure = outcome { assert_releases_gvl("compress", ratio: 0.9, &mostly_outside) }
    assert_match(/\Acompress\.\nExpected the block to release the GVL: .*at least #{EXACT ? '90 %' : '0\.90'}/, failure.message)
    failure = outcome { refute_releases_gvl(&mostly_outside) }
    assert_match(/\AExpected the block to keep the GVL: .*under #{EXACT ? '1 %' : '0\.\d\d'}/, failure.message)
  end

  # A 20 ms call that keeps the lock holds it at least 20 ms, whatever the
  # machine does; runnable_sleep holds it a few microseconds between waits,
  # which a preemption or a collection on a loaded machine can stretch to a
  # few milliseconds (2.3 ms seen on two busy cores under the sanitizers).
  # On the fallback, the bound also carries what the machine adds to the
  # counter's own gaps, so it must stay well below the 20 ms call.
  def test_how_long_the_lock_is_held_at_a_stretch
    bound = EXACT ? 0.010 : 0.005
    held = usleep_function(true)
    failure = outcome { assert_holds_gvl_at_most(bound) { held.call(20_000) } }
    at_most = "\\AExpected the block to hold the GVL for at most #{format('%g', bound * 1000)} ms at a stretch: "
    expected = if EXACT
                 /#{at_most}the block's thread held the GVL for up to (\d+\.\d+) ms at a stretch while another thread wanted it/
               else
                 /#{at_most}a counter thread that wanted the GVL was kept from it for up to (\d+\.\d+) ms .*: inferred, since exact lock accounting is unavailable/
               end
    assert_match expected, failure&.message
    assert_operator Float(failure.message[expected, 1]), :>=, 20 * 0.9
    assert_nil outcome { assert_holds_gvl_at_most(bound) { Bug::Thread.runnable_sleep(0.05) } }
    # A Ruby loop is made to hand the lock over at the end of a time slice.
    slice = CallWithoutGvl::Measure::CallMeter.new.longest_hold { busy(0.3) }.longest
    assert_operator slice, :>, 0.02
    assert_operator slice, :<, 0.3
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
      failure = outcome { assert_holds_gvl_at_most(0.03, &call) }
      assert_match(/at most 30 ms at a stretch: .*up to (\d+\.\d+) ms/, failure&.message, name)
      assert_operator Float(failure.message[/up to (\d+\.\d+) ms/, 1]), :>=, seconds * 1000 * 0.9, name
    end
  end

  # The machine's time off the processor in the longest stretch is the
  # machine's, not the call's: a stretch beyond the bound only because of it
  # cannot be judged, one beyond it even without it can.
  def test_time_off_the_processor_is_not_the_calls
    hold = ->(longest, off) { Measure::CallMeter::Hold.new(longest: longest, off: off, calls: 10, basis: "thread events") }
    [
      [hold.call(0.0081, 0.0079), 0.005, [false, false, true]],
      [hold.call(0.0081, 0.001), 0.005, [false, true, false]],
      [hold.call(0.0081, nil), 0.005, [false, true, false]],
      [hold.call(0.004, 0.003), 0.005, [true, false, false]]
    ].each do |figures, bound, expected|
      assert_equal expected, [figures.within?(bound), figures.beyond?(bound), figures.doubt?(bound)], figures.to_h.inspect
    end
    assert_match(/\Acannot tell: .*up to 8\.100 ms at a stretch .*, of which 7\.900 ms off the processor while it could have run \(the machine's doing, not the call's\)/,
                 hold.call(0.0081, 0.0079).message(0.005))
  end

  def busy(seconds)
    ends = now + seconds
    nil while now < ends
  end

  Judge = Measure::Interruptibility

  # Every case gives its outcome and its reason; the waits that an interrupt
  # ends, by every kind.
  def test_interrupts_told_from_a_call_that_ends_by_itself
    _, writer = pipe
    idle, = pipe
    free = usleep_function(false)
    held = usleep_function(true)
    ended = Judge::BY.flat_map do |by|
      [["runnable_sleep", by, {}, -> { Bug::Thread.runnable_sleep(LONG) }, :ended, /\A#{Judge::LABELS.fetch(by)} ended the block [\d.]+ ms after the interrupt at most \(2 interrupts\), where the call alone takes longer than 0\.5 s/],
       ["ubf_async_safe", by, {}, -> { Bug::Thread.ubf_async_safe(writer.fileno) }, :ended, /\A#{Judge::LABELS.fetch(by)} ended the block/]]
    end
    [
      *ended,
      ["usleep without the lock, 0.3 s", :raise, {}, -> { free.call(300_000) }, :ended_by_itself,
       /\AThread#raise did not get the block out: it ended by itself [\d.]+ ms after the interrupt, which matches its own duration \([\d.]+ ms alone\)/],
      ["usleep without the lock, 3 s", :kill, {}, -> { free.call(3_000_000) }, :ended_by_itself,
       /\AThread#kill did not get the block out: it did not end within 1 s, and ended by itself [\d.]+ ms after the interrupt, having run [\d.]+ ms \(longer than 0\.5 s alone\)/],
      # The first runs, alone, take twice as long as the later ones.
      ["usleep without the lock, 300 ms and then 150", :raise, {}, varying(free, 2, 300_000, 150_000), :ended_by_itself,
       /\AThread#raise did not get the block out: it ended by itself [\d.]+ ms after the interrupt, having run 1[45]\d\.\d+ ms \(3\d\d\.\d+ ms alone\)/],
      # The later runs are over before their interrupt comes.
      ["usleep without the lock, 200 ms and then 5", :kill, {}, varying(free, 3, 200_000, 5_000), :too_late,
       /\Athe interrupt arrived after the call had returned by itself, [\d.]+ ms into it, before the Thread#kill at [\d.]+ ms \(3 tries\)\z/],
      ["a Ruby loop that rescues and waits again", :raise, {}, -> { begin; sleep; rescue StandardError; retry; end }, :rescued,
       /\AThread#raise did not end the block within 1 s: the block rescued the interrupt and went on/],
      ["IO#read on an idle pipe", :wakeup, {}, -> { idle.read(1) }, :went_back,
       /\AThread#wakeup did not end the block within 1 s: the thread went back to waiting after it/],
      ["usleep holding the lock", :raise, {}, -> { held.call(600_000) }, :kept_lock,
       /\Athe block (kept the lock for [\d.]+ % of|was never seen waiting outside the lock in) the [\d.]+ ms it takes alone: an interrupt cannot get a thread out/],
      ["a wait too short to judge", :raise, {}, -> { Bug::Thread.runnable_sleep(0.01) }, :too_short,
       /\Athe call is too short to tell an interrupt from its own end: it takes [\d.]+ ms alone, and judging needs at least 50 ms\z/],
      ["a block that returns at once", :kill, {}, -> { 1 + 1 }, :never_blocked,
       /\Athe block never blocked: nothing to interrupt \(it returned after [\d.]+ ms alone\)\z/],
      # The settings at their edges: no wait comes back within 10 us, one
      # pass of ubf_async_safe is well within 50 ms.
      ["ubf_async_safe, within: 10 us", :raise, { within: 0.00001 }, -> { Bug::Thread.ubf_async_safe(writer.fileno) },
       :within_too_short, /\Acannot tell: within: 1e-05 s is shorter than the [\d.]+ ms that Thread#raise took to get the thread out of the call/],
      ["ubf_async_safe, within: 50 ms", :raise, { within: 0.05 }, -> { Bug::Thread.ubf_async_safe(writer.fileno) }, :ended,
       /\AThread#raise ended the block/],
      ["a Timeout longer than the call", :timeout, { timeout: 100 }, -> { Bug::Thread.runnable_sleep(0.2) }, :too_late,
       /\Athe Timeout's limit of 100 s comes too late to tell its interrupt from the call's own end: a run may end by itself after [\d.]+ ms, 0\.4 of the [\d.]+ ms it takes alone\z/],
      ["a Timeout that cannot sleep so long", :timeout, { timeout: 10**30 }, -> { Bug::Thread.runnable_sleep(0.2) },
       :timeout_failed, /\ATimeout\.timeout\(1e\+30\) fails at once: it raises RangeError \(.+\) instead of interrupting the call\z/],
      ["a Timeout on a call that waits for good", :timeout, { timeout: 0.2 }, -> { IO.select([idle]) }, :ended,
       /\ATimeout ended the block [\d.]+ ms after the interrupt at most \(2 interrupts\), where the call alone takes longer than 0\.75 s/]
    ].each do |name, by, options, call, outcome, reason|
      verdict = nil
      assert_nil outcome { verdict = Judge.new.judge(by: by, **options, &call) }
      assert_equal outcome, verdict.outcome, "#{name}, #{by}: #{verdict}"
      assert_match reason, verdict.to_s, "#{name}, #{by}"
    end
  end

  # A call of +free+ (usleep without the lock) for +first+ microseconds on
  # each of the first +runs+ calls, and for +later+ after.
  def varying(free, runs, first, later)
    calls = 0
    -> { free.call((calls += 1) <= runs ? first : later) }
  end

  # What the block raises of its own is raised as it is, on whichever run,
  # never an error of the judge's own.
  def test_an_error_of_the_blocks_own_on_a_later_run
    calls = 0
    fourth = lambda do
      raise ArgumentError, "on the fourth call" if (calls += 1) == 4

      Bug::Thread.runnable_sleep(0.1)
    end
    assert_equal "on the fourth call", assert_raises(ArgumentError) { Judge.new.judge(by: :raise, &fourth) }.message
  end

  # A busy Ruby thread beside the block, as a suite with a parallel test or
  # a server thread has. With thread events the verdicts hold: the time the
  # block's thread waits for the lock behind it is its, not the call's.
  # Without them, a verdict that it could have changed says so instead.
  def test_beside_a_busy_ruby_thread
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
      allowed = EXACT || expected == :kept_lock ? [expected] : [expected, :other_threads, :too_late]
      assert_includes allowed, verdict.outcome, "#{name}: #{verdict}"
    end
    meter = Measure::CallMeter
    release = meter.new.lock_release { Bug::Thread.runnable_sleep(0.05) }
    assert(EXACT ? release.releases? : release.cannot_tell?, release.to_s)
    keep = meter.new.lock_release { SHA256.digest(DATA) }
    assert(EXACT ? keep.keeps? : keep.cannot_tell?, keep.to_s)
    hold = meter.new.longest_hold { held.call(20_000) }
    refute hold.within?(0.005), hold.to_s
  end

  def test_the_assertions_pass_and_fail_on_the_verdict
    idle, = pipe
    wait = -> { IO.select([idle]) }
    assert_nil outcome { assert_interruptible(by: :kill, &wait) }
    assert_match(/\AExpected the block not to be interruptible: Thread#kill ended the block/,
                 outcome { refute_interruptible(by: :kill, &wait) }.message)
    assert_nil outcome { refute_interruptible(by: :wakeup) { idle.read(1) } }
    # Nothing to judge: both fail.
    quick = -> { Bug::Thread.runnable_sleep(0.02) }
    [outcome { assert_interruptible(&quick) }, outcome { refute_interruptible(&quick) }].each do |failure|
      assert_match(/the call is too short to tell an interrupt from its own end/, failure.message)
    end
    assert_nil outcome { assert_interruptible(by: :timeout, timeout: 0.2, &wait) }
  end

  # Threads that no interrupt ends would hold up the interpreter's exit for
  # good: the process ends by itself once everything else is done, with its
  # own status, the error that ends it printed as Ruby prints it.
  def test_threads_stuck_in_native_code_do_not_hold_up_the_exit
    stuck = /^call_without_gvl: \d+ threads? (is|are) still in native code, where an interrupt could not end (it|them), 1 s into the exit: .*#<Thread:0x\h+ "call_without_gvl: [^"]+"> at .*stuck_thread\.rb:\d+:in [`'].*Ending the process with its own status, (\d), rather than waiting for good\.$/
    hooks = [/^an after_run hook ran$/, /^an earlier at_exit hook ran$/]
    cases = {
      "passes" => [0, [/^2 runs, \d+ assertions, 0 failures, 0 errors/, *hooks, stuck]],
      "fails" => [1, [/^3 runs, \d+ assertions, 1 failures, 0 errors/, *hooks, stuck]],
      "raises" => [1, [/^an earlier at_exit hook ran$/, stuck, /stuck_thread\.rb:\d+:in [`'].*: the script's own error \(ArgumentError\)$/]],
      "exits 3" => [3, [/^an earlier at_exit hook ran$/, stuck]]
    }
    ended = cases.keys.to_h do |ending|
      [ending, thread { finish_child(IO.popen(ruby_command(FIXTURE, ending), err: %i[child out]), ending, 60) }]
    end
    cases.each do |ending, (status, lines)|
      output, exited = ended.fetch(ending).value
      assert_equal status, exited.exitstatus, "#{ending}: #{output}"
      assert_equal status, Integer(output[stuck, 3]), "#{ending}: #{output}"
      found = lines.map { |line| output.index(line) }
      assert found.all? && found == found.sort, "#{ending}: expected #{lines.map(&:source)} in this order:\n#{output}"
    end
  end

  FIXTURE = File.expand_path("fixtures/stuck_thread.rb", __dir__)

  def test_an_error_of_the_blocks_own_is_raised
    assert_raises(IOError) { assert_releases_gvl { raise IOError, "of its own" } }
    assert_raises(IOError) { refute_releases_gvl { raise IOError, "of its own" } }
    assert_raises(IOError) { assert_holds_gvl_at_most(1) { raise IOError, "of its own" } }
    assert_equal "typo", assert_raises(ArgumentError) { assert_interruptible { raise ArgumentError, "typo" } }.message
  end

  def test_settings_that_cannot_work_are_refused
    {
      -> { assert_releases_gvl(ratio: 0) { nil } } => /ratio: must be a number above 0 and at most 1, not 0/,
      -> { refute_releases_gvl(ratio: "0.5") { nil } } => /ratio: must be a number above 0 and at most 1, not "0\.5"/,
      -> { assert_releases_gvl(ratio: 1.5) { nil } } => /ratio: must be a number above 0 and at most 1, not 1\.5/,
      -> { assert_holds_gvl_at_most(nil) { nil } } => /assert_holds_gvl_at_most takes a positive number of seconds, not nil/,
      -> { assert_holds_gvl_at_most(-1) { nil } } => /not -1/,
      -> { assert_interruptible(by: :hug) { sleep } } => /by: must be one of :raise, :kill, :wakeup, :timeout, not :hug/,
      -> { assert_interruptible(within: 0) { sleep } } => /within: must be a positive number of seconds, not 0/,
      -> { refute_interruptible(within: nil) { sleep } } => /within: must be a positive number of seconds, not nil/,
      -> { assert_interruptible(by: :timeout, timeout: -1) { sleep } } => /timeout: must be a positive number of seconds, not -1/
    }.each do |call, message|
      assert_match message, assert_raises(ArgumentError, &call).message
    end
  end
end
