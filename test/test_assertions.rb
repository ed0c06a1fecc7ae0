# frozen_string_literal: true

require_relative "test_helper"
require "call_without_gvl/assertions"

# The assertions, calibrated in both directions on calls whose behaviour is
# known.
class TestAssertions < CallWithoutGvlTest
  include CallWithoutGvl::Assertions

  def usleep(need_gvl)
    require "fiddle"
    Fiddle::Function.new(Fiddle::Handle::DEFAULT["usleep"], [Fiddle::TYPE_INT], Fiddle::TYPE_INT, need_gvl: need_gvl)
  rescue LoadError
    skip "fiddle is not available"
  end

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
    held = usleep(false)
    {
      "runnable_sleep" => -> { Bug::Thread.runnable_sleep(0.05) },
      "ubf_async_safe" => -> { Bug::Thread.ubf_async_safe(writer.fileno) },
      "usleep without the lock" => -> { held.call(20_000) },
      # Far shorter than the window, so repeated many times.
      "runnable_sleep(0.0001)" => -> { Bug::Thread.runnable_sleep(0.0001) }
    }.each do |name, call|
      assert_nil outcome { assert_releases_gvl(&call) }, name
    end
    assert_match(/\AExpected the block to keep the GVL: a counter thread ran at \d\.\d\d of its own rate/,
                 outcome { refute_releases_gvl { Bug::Thread.runnable_sleep(0.05) } }.message)
  end

  def test_calls_that_keep_the_lock
    held = usleep(true)
    {
      "usleep holding the lock, one long call" => -> { held.call(400_000) },
      "usleep holding the lock, short calls" => -> { held.call(10) },
      "a Ruby loop" => -> { 10_000.times { nil } }
    }.each do |name, call|
      assert_nil outcome { refute_releases_gvl(&call) }, name
    end
    assert_match(/\AExpected the block to release the GVL: a counter thread ran at \d\.\d\d of its own rate .* against \d\.\d\d beside a Ruby loop/,
                 outcome { assert_releases_gvl { held.call(1_000) } }.message)
  end

  def test_a_stricter_ratio_and_a_message_of_ones_own
    failure = outcome { assert_releases_gvl("compress", ratio: 2.0) { Bug::Thread.runnable_sleep(0.05) } }
    assert_match(/\Acompress\.\nExpected the block to release the GVL: .*at least 2\.00/, failure.message)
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
    held = usleep(false)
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
    assert_raises(ArgumentError) { assert_interruptible(by: :hug) { sleep } }
  end
end
