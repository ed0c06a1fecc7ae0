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

  EXACT = CallWithoutGvl::Probe::ThreadEvents.available?
  DATA = Random.new(1).bytes(1 << 20)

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
      "Digest::SHA256.digest" => -> { Digest::SHA256.digest(DATA) }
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

  def test_a_stricter_ratio_and_a_message_of_ones_own
    failure = outcome { assert_releases_gvl("compress", ratio: 2.0) { Bug::Thread.runnable_sleep(0.05) } }
    assert_match(/\Acompress\.\nExpected the block to release the GVL: .*at least #{EXACT ? '200 %' : '2\.00'}/, failure.message)
  end

  # On the fallback, the bound carries what the machine adds to the counter's
  # own gaps, which a loaded machine makes several milliseconds long.
  def test_how_long_the_lock_is_held_at_a_stretch
    held = usleep_function(true)
    failure = outcome { assert_holds_gvl_at_most(0.005) { held.call(20_000) } }
    expected = if EXACT
                 /\AExpected the block to hold the GVL for at most 5 ms at a stretch: the block's thread held the GVL for up to (\d+\.\d+) ms at a stretch while another thread wanted it/
               else
                 /\AExpected the block to hold the GVL for at most 5 ms at a stretch: a counter thread that wanted the GVL was kept from it for up to (\d+\.\d+) ms .*: inferred, since exact lock accounting is unavailable/
               end
    assert_match expected, failure&.message
    assert_operator Float(failure.message[expected, 1]), :>=, 20 * 0.9
    assert_nil outcome { assert_holds_gvl_at_most(EXACT ? 0.001 : 0.005) { Bug::Thread.runnable_sleep(0.05) } }
    # A Ruby loop is made to hand the lock over at the end of a time slice.
    slice = CallWithoutGvl::Probe::CallMeter.new.longest_hold { busy(0.3) }.longest
    assert_operator slice, :>, 0.02
    assert_operator slice, :<, 0.3
  end

  def busy(seconds)
    ends = now + seconds
    nil while now < ends
  end

  def test_waits_that_every_interrupt_ends
    reader, writer = pipe
    {
      "runnable_sleep" => -> { Bug::Thread.runnable_sleep(LONG) },
      "ubf_async_safe" => -> { Bug::Thread.ubf_async_safe(writer.fileno) }
    }.each do |name, call|
      CallWithoutGvl::Probe::CallMeter::BY.each do |by|
        assert_nil outcome { assert_interruptible(by: by, &call) }, "#{name}, #{by}"
        reader.read_nonblock(64, exception: false)
      end
    end
  end

  def test_a_call_without_an_unblocking_function_cannot_be_interrupted
    held = usleep_function(false)
    failure = outcome { assert_interruptible(within: 0.3) { held.call(1_500_000) } }
    assert_match(/\AThread#raise did not end the block within 0\.3 s; the call ended by itself \d\.\d+ s after it\. /,
                 failure.message)
  end

  def test_what_never_blocks_cannot_be_interrupted
    [-> { 1 + 1 }, -> { raise IOError, "at once" }].each do |call|
      assert_equal "the block never blocked: nothing to interrupt.", outcome { assert_interruptible(&call) }.message
    end
  end

  def test_an_error_of_the_blocks_own_is_raised
    assert_raises(IOError) { assert_releases_gvl { raise IOError, "of its own" } }
    assert_raises(IOError) { assert_holds_gvl_at_most(1) { raise IOError, "of its own" } }
    assert_raises(ArgumentError) { assert_interruptible(by: :hug) { sleep } }
  end

  def test_settings_that_cannot_work_are_refused
    {
      -> { assert_releases_gvl(ratio: 0) { nil } } => /ratio: must be a positive number, not 0/,
      -> { refute_releases_gvl(ratio: "0.5") { nil } } => /ratio: must be a positive number, not "0\.5"/,
      -> { assert_holds_gvl_at_most(nil) { nil } } => /assert_holds_gvl_at_most takes a positive number of seconds, not nil/,
      -> { assert_holds_gvl_at_most(-1) { nil } } => /not -1/
    }.each do |call, message|
      assert_match message, assert_raises(ArgumentError, &call).message
    end
  end
end
