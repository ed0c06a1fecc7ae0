# frozen_string_literal: true

require_relative "../test_helper"
require "call_without_gvl/support/stats"

# What the two methods do alike, written once over both.
class TestBothMethods < CallWithoutGvlTest
  def test_interrupts_end_a_long_wait_promptly
    METHODS.each_key do |method|
      INTERRUPTS.each do |name, (interrupt, expected)|
        waiting, = waiting_in(method)
        interrupt.call(waiting)
        assert_ending expected, waiting, "#{method}, #{name}"
      end
    end
  end

  def test_timeout_ends_a_long_wait_promptly
    METHODS.each do |method, wait|
      pipes = waits.pipes
      assert_raises(Timeout::Error, method) { within { Timeout.timeout(0.1) { wait.call.call(pipes) } } }
      read_notification(pipes.reader) if method == "ubf_async_safe"
    end
  end

  def test_other_threads_run_during_the_wait
    METHODS.each_key do |method|
      assert_counter_progress(->(during, reference) { during > reference / 2 }, method) do
        waiting, = waiting_in(method)
        sleep STRETCH
        waiting.wakeup
        ending(waiting)
      end
    end
  end

  # The probe judges wake-ups by ubf_async_safe's pass: its own figure must be
  # the extension's. Woken at random points of its pass, a wait returns
  # within one pass, so the p90 of many wake-ups lies near 0.9 of the pass
  # (below 0.6 of it once in millions of healthy runs): a pass two thirds as
  # long, or half again as long, as the probe's shows.
  def test_the_probe_knows_the_extensions_pass
    pipes = waits.pipes
    p90 = CallWithoutGvl::Support::Stats.percentile(Array.new(60) { waits.interrupt_latency("wakeup", "ubf_async_safe", pipes) }, 90)
    assert_operator p90, :>, Waits::POLL * 0.6, "the pass is shorter than the probe's #{Waits::POLL} s"
    assert_operator p90, :<, Waits::POLL * 1.5, "the pass is longer than the probe's #{Waits::POLL} s"
  end
end
