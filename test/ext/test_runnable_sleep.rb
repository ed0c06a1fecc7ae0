# frozen_string_literal: true

require_relative "../test_helper"

class TestRunnableSleep < CallWithoutGvlTest
  def test_nil_is_refused_at_once
    took = elapsed do
      error = assert_raises(ArgumentError) { within { Bug::Thread.runnable_sleep(nil) } }
      assert_equal "timeout must be non nil", error.message
    end
    assert_operator took, :<, 1
  end

  def test_sleeps_about_the_interval_and_returns_nil
    [0, 0.25, Rational(1, 10)].each do |interval|
      result = nil
      took = elapsed { result = within { Bug::Thread.runnable_sleep(interval) } }
      assert_nil result
      assert_operator took, :>=, interval * 0.8, "slept #{took} s for #{interval}"
      assert_operator took, :<, interval + PROMPTLY
    end
  end

  # Kernel#sleep converts with the same interpreter function, so it is the
  # oracle for class and message on every release.
  def test_refused_intervals_raise_the_interpreters_error_without_sleeping
    refused = [-1, -0.5, "1", :one, true, [], 2**64, Float::INFINITY, Float::NAN]
    took = elapsed do
      refused.each do |value|
        expected = begin
          sleep(value)
        rescue StandardError => e
          e
        end
        assert_kind_of Exception, expected, "Kernel#sleep took #{value.inspect}"
        error = assert_raises(expected.class, value.inspect) { Bug::Thread.runnable_sleep(value) }
        assert_equal expected.message, error.message
      end
    end
    assert_operator took, :<, 1
  end

  # Shows that the comparison of TestBothMethods can tell: a native sleep
  # that keeps the lock stalls the counter.
  def test_a_sleep_holding_the_lock_stalls_the_counter
    usleep = usleep_function(true)
    assert_counter_progress(->(held, reference) { held < reference / 2 }, "usleep holding the lock") do
      usleep.call(Integer(STRETCH * 1_000_000))
    end
  end

  def test_a_trapped_signal_cuts_the_sleep_short_for_good
    child = ruby_child(<<~RUBY)
      $stdout.sync = true
      traps = 0
      trap("USR1") { traps += 1 }
      puts "ready"
      start = Process.clock_gettime(Process::CLOCK_MONOTONIC)
      result = Bug::Thread.runnable_sleep(#{LONG})
      took = Process.clock_gettime(Process::CLOCK_MONOTONIC) - start
      puts [result.inspect, took, traps].join(" ")
    RUBY
    assert_equal "ready\n", within { child.gets }
    signal_until_output(:USR1, child.pid, child)
    output, status = finish_child(child)
    assert status.success?, output
    result, took, traps = output.split
    assert_equal "nil", result
    assert_operator Float(took), :<, PROMPTLY
    assert_operator Integer(traps), :>=, 1
  end
end
