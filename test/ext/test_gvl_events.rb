# frozen_string_literal: true

require_relative "../test_helper"
require "call_without_gvl/lock/events"

# The thread events extension: one thread's time with the lock, released and
# waiting for it, exactly, where the interpreter has the events.
class TestGvlEvents < CallWithoutGvlTest
  Events = CallWithoutGvl::Lock::Events

  def setup
    super
    skip Events.reason if Events.reason
  end

  # The figures of a thread that starts a meter, runs the block and stops.
  def watched(&block)
    within { Events.read(Events.start.tap { block.call }.stop) }
  end

  def test_a_wait_outside_the_lock_is_one_release_and_all_but_the_time
    figures = watched { 3.times { Bug::Thread.runnable_sleep(0.05) } }
    assert_equal 3, figures.releases
    assert_operator figures.released_share, :>=, 0.9
    assert_operator figures.released, :>=, 0.15 * 0.8
    assert_in_delta figures.total, figures.held + figures.released + figures.waiting
  end

  def test_a_native_call_that_keeps_the_lock_releases_it_never
    usleep = usleep_function(true)
    figures = watched { usleep.call(50_000) }
    assert_equal 0, figures.releases
    assert_equal 0.0, figures.released
    assert_operator figures.held, :>=, 0.05 * 0.8
    assert_operator figures.longest_hold, :>=, 0.05 * 0.8
  end

  # Split between calls, three calls that keep the lock are three stretches.
  def test_a_split_ends_a_stretch_held
    usleep = usleep_function(true)
    stretches = []
    figures = within do
      meter = Events.start
      3.times do
        usleep.call(30_000)
        stretches << meter.split
      end
      Events.read(meter.stop)
    end
    assert_operator figures.held, :>=, 0.09 * 0.9
    assert_operator figures.longest_hold, :<, 0.06
    # Each split gives the stretch it ended.
    stretches.each { assert_in_delta 0.03, _1, 0.025 }
    assert_equal 0, figures.releases
    assert_operator watched { 3.times { usleep.call(30_000) } }.longest_hold, :>=, 0.09 * 0.9
  end

  def test_another_threads_waits_are_not_counted
    others = Array.new(3) { thread { 20.times { Bug::Thread.runnable_sleep(0.005) } } }
    figures = watched { 20_000.times { nil } }
    others.each(&:join)
    assert_equal 0, figures.releases
    assert_equal 0.0, figures.released
  end

  def test_nothing_is_recorded_once_stopped_and_a_meter_measures_once
    meter = Events.start
    Bug::Thread.runnable_sleep(0.01)
    stopped = meter.stop.read
    refute meter.recording?
    Bug::Thread.runnable_sleep(0.01)
    assert_equal stopped, meter.stop.read
    assert_equal 1, stopped[:releases]
    assert stopped.frozen?
    assert_raises(RuntimeError) { meter.start }
  end

  def test_a_watched_thread_that_dies_mid_measurement
    meter = nil
    dying = thread do
      meter = Events.start
      Bug::Thread.runnable_sleep(LONG)
    end
    Thread.pass until dying.status == "sleep"
    dying.kill
    ending(dying)
    figures = Events.read(meter)
    sleep 0.05
    # Nothing is accounted after its exit, though the meter still records
    # (the seconds may move by the clock's rate, measured again each time).
    assert meter.recording?
    [Events.read(meter), Events.read(meter.stop)].each do |later|
      assert_equal figures.releases, later.releases
      assert_in_delta figures.total, later.total, figures.total * 0.1
    end
    assert_operator figures.releases, :>=, 1
  end

  # A child forked while meters record stops them, and frees them at its
  # exit, without the interpreter's lock on its hooks, which another thread
  # may have held at the fork: the child would wait for it for good.
  def test_a_child_forked_while_meters_record
    stopped = Events.start
    left = Events.start
    thread("makes events") { loop { Bug::Thread.runnable_sleep(0) } }
    50.times do
      pid = fork do
        stopped.stop
        exit(stopped.recording? || !left.recording? ? 1 : 0)
      end
      scope.child(pid)
      _, status = within(PROMPTLY, "a child forked while meters record") { Process.wait2(pid) }
      assert status.success?, "the child's meters: #{status.inspect}"
    end
  ensure
    [stopped, left].each { _1&.stop }
  end

  def test_under_gc_stress_and_with_meters_left_to_the_collector
    figures = nil
    begin
      GC.stress = true
      figures = watched { 5.times { Bug::Thread.runnable_sleep(0.001) } }
      # Started and dropped: the collector must take their hooks down with them.
      thread { 20.times { Events.start } }.join
    ensure
      GC.stress = false
    end
    GC.start
    assert_equal 5, figures.releases
    within { 1_000.times { Bug::Thread.runnable_sleep(0) } }
  end
end

# Where the interpreter cannot name the thread an event concerns, the
# extension still loads and says why it cannot account.
class TestGvlEventsUnavailable < CallWithoutGvlTest
  Events = CallWithoutGvl::Lock::Events

  def test_says_plainly_why
    skip "this interpreter has thread events" unless Events.reason
    assert_match(/\Aexact lock accounting is unavailable on Ruby #{Regexp.escape(RUBY_VERSION)}: /, Events.reason)
    error = assert_raises(NotImplementedError) { CallWithoutGvl::GvlEvents::Meter.new.start }
    assert_equal CallWithoutGvl::GvlEvents::UNAVAILABLE, error.message
  end
end
