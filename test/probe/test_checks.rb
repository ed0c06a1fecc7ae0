# frozen_string_literal: true

require_relative "../test_helper"
require "call_without_gvl/probe"

class TestProbeVerdicts < Minitest::Test
  Probe = CallWithoutGvl::Probe

  def counted(runnable_sleep, ubf_async_safe)
    { "ratios" => { "runnable_sleep" => runnable_sleep, "ubf_async_safe" => ubf_async_safe, "busy" => 0.0 },
      "events" => { "available" => false, "reason" => "none here" } }
  end

  def events(runnable_sleep, ubf_async_safe)
    { "available" => true, **{ "runnable_sleep" => runnable_sleep, "ubf_async_safe" => ubf_async_safe }.transform_values do |(n, share)|
      { "releases_per_call" => n, "share_released" => share }
    end }
  end

  def p90(millis) = { "p50" => 0.0, "p90" => millis / 1000.0, "p99" => 1.0, "max" => 1.0 }

  def wakeup(ubf, sleep) = { "latency" => { "kill" => { "ubf_async_safe" => p90(ubf), "sleep" => p90(sleep) } } }

  def signal(ubf, reference, extra)
    { "latency" => { "ubf_async_safe" => p90(ubf), "self_pipe_select" => p90(reference) },
      "extra_threads" => extra }
  end

  def compared(value, reference, spread)
    { "comparisons" => [{ "runnable_sleep" => value, "reference" => reference, "spread" => spread }] }
  end

  # Zlib.deflate's operations and the seconds the ticker ran, runnable_sleep's,
  # in 0.2 s.
  def offloads(deflate, sleep)
    { "available" => true, "calls" => { "zlib_deflate" => deflate, "runnable_sleep" => sleep }.transform_values do |(n, ran)|
      { "operations" => n, "seconds" => 0.2, "ticks" => (ran * 1000).round, "ran" => ran, "returned" => true }
    end }
  end

  # Each bound on either side of its line; latencies in ms.
  def test_bounds_on_either_side
    [
      [true, Probe::LockRelease, counted(0.75, 1.2)],
      [false, Probe::LockRelease, counted(0.74, 1.0)],
      [false, Probe::LockRelease, counted(1.0, nil)],
      # Where there are events, they decide, whatever the counter says.
      [true, Probe::LockRelease, counted(0.1, 0.1).merge("events" => events([1, 0.9], [2, 0.99]))],
      [false, Probe::LockRelease, counted(1.0, 1.0).merge("events" => events([1, 0.89], [1, 1.0]))],
      [false, Probe::LockRelease, counted(1.0, 1.0).merge("events" => events([1, 1.0], [0, 1.0]))],
      [true, Probe::WakeupLatency, wakeup(11.9, 0.0)],
      [false, Probe::WakeupLatency, wakeup(12.1, 0.0)],
      # What the machine adds to the reference's wake-up, the bound carries.
      [true, Probe::WakeupLatency, wakeup(14.9, 3.0)],
      [false, Probe::WakeupLatency, wakeup(15.1, 3.0)],
      [true, Probe::SignalPath, signal(4.9, 0.0, 0)],
      [false, Probe::SignalPath, signal(5.1, 0.0, 0)],
      [true, Probe::SignalPath, signal(6.9, 2.0, 0)],
      [false, Probe::SignalPath, signal(0.1, 0.1, 1)],
      [true, Probe::WaitCost, { "cpu_per_thread_per_second" => { "ubf_async_safe" => 0.0099, "sleep" => 0.5 } }],
      [false, Probe::WaitCost, { "cpu_per_thread_per_second" => { "ubf_async_safe" => 0.01 } }],
      [true, Probe::RunnableSleep, compared(1.49, 1.0, 0.0)],
      [false, Probe::RunnableSleep, compared(1.51, 1.0, 0.0)],
      [true, Probe::RunnableSleep, compared(1.99, 1.0, 0.5)],
      [false, Probe::RunnableSleep, compared(2.01, 1.0, 0.5)],
      [true, Probe::Offload, offloads([400, 0.1], [0, 0.0])],
      [false, Probe::Offload, offloads([400, 0.099], [0, 0.0])],
      [true, Probe::Offload, offloads([400, 0.18], [1, 0.019])],
      [false, Probe::Offload, offloads([400, 0.18], [1, 0.021])],
      [false, Probe::Offload, offloads([0, 0.18], [0, 0.0])],
      [true, Probe::Offload, { "available" => false, "reason" => "none here" }]
    ].each do |expected, check, figures|
      assert_equal expected, check.verdict(figures)["holds"], "#{check.check_name} #{figures.inspect}"
    end
  end

  def test_native_threads_beyond_the_waits_own
    [[1, 1, 1, 0], [1, 2, 1, 1], [2, 2, 3, 0], [2, 3, 3, 0], [2, 4, 3, 1]].each do |before, during, reference, extra|
      counts = { "before" => before, "during" => during, "reference" => reference }
      assert_equal extra, Probe::SignalPath.extra_threads(counts), counts.inspect
    end
  end

  def test_checks_are_found_by_name
    names = Probe::Checks::NAMES
    assert_equal names, Probe::Checks.named(names).map(&:check_name)
    assert_raises(ArgumentError) { Probe::Check.named("nonesuch") }
  end
end
