# frozen_string_literal: true

require_relative "../test_helper"
require "json"
require "tmpdir"
require "call_without_gvl/assertions"
require "call_without_gvl/watch/session"

# A session in this process: the stalls of any thread, with its name and
# its test, and a native watch that records nothing once stopped.
class TestWatchSession < CallWithoutGvlTest
  include CallWithoutGvl::Assertions
  Watch = CallWithoutGvl::Watch

  # A watch is one to a process: under one of its own (this suite run
  # with -rcall_without_gvl/watch, as bench/watch.rb --suite does), these
  # cannot start theirs.
  def setup
    super
    skip Watch::REASON if Watch::REASON
    skip "a watch of this process runs already" if Watch::Session.running?
  end

  def test_a_stall_in_another_thread_is_found_with_its_thread_its_test_and_its_line
    holding = usleep_function(true)
    session = Watch::Session.new.start
    line = __LINE__ + 1
    worker = thread("stalling") { holding.call(30_000) }
    session.test("the test", thread: worker)
    worker.join
    session.test(nil, thread: worker)
    stall = session.stop.stalls.find { _1.holder == "stalling" }
    assert stall, session.stalls.inspect
    assert_equal "call", stall.kind
    assert_equal "the test", stall.test
    assert_operator stall.seconds, :>=, 0.025
    assert_includes Watch::Report.location(stall.frames), "#{__FILE__}:#{line}:in "
    refute session.stop.stalls.empty?, "stopping again keeps what was found"
  end

  # A session starts only once its contender contends: a call that keeps
  # the lock as soon as it has started, in a program with no other thread
  # of its own, is a stall at its line.
  def test_a_call_made_as_soon_as_a_session_starts_is_found
    holding = usleep_function(true)
    line = __LINE__ + 3
    3.times do
      session = Watch::Session.new.start
      holding.call(30_000)
      stalls = session.stop.stalls.select { Watch::Report.location(_1.frames).to_s.include?("#{__FILE__}:#{line}:in ") }
      assert_equal 1, stalls.size, session.stalls.map { [_1.holder, _1.held, _1.frames.first(2)] }.inspect
    end
  end

  # A busy Ruby thread is not always the one that the interpreter runs the
  # job in (the one it last switched to), but the timer's turns reach it:
  # every stall it makes has its line, and the watch lets it hand the lock
  # over as before.
  def test_a_busy_ruby_thread_s_stalls_all_have_its_line
    holding = usleep_function(true)
    session = Watch::Session.new.start
    line = __LINE__ + 1
    busy = thread("a busy Ruby thread") { loop { nil } }
    4.times do
      sleep 0.05
      thread { holding.call(20_000) }.join
    end
    busy.kill.join
    stalls = session.stop.stalls.select { _1.holder == "a busy Ruby thread" }
    refute_empty stalls, session.stalls.inspect
    assert_equal [true] * stalls.size,
                 stalls.map { Watch::Report.location(_1.frames).to_s.include?("#{__FILE__}:#{line}:in ") },
                 stalls.map { [_1.held, _1.unanswered, _1.frames.first(2)] }.inspect
  end

  # A stall without a line says why; GC.stress, which keeps the job
  # silent, can only be why one was never asked.
  def test_stalls_without_a_line_are_grouped_by_why
    stall = lambda do |unanswered|
      Watch::Stall.new(holder: "a thread", key: [1, 1], start: 0.0, held: 0.03, in_call: 0.03, waiters: [],
                       waited: 0.03, frames: [], answered_after: nil, unanswered: unanswered, test: nil)
    end
    session = Struct.new(:stalls, :threshold, :started, :stopped, :threads, :dropped, :contender_cpu)
                    .new([stall[true], stall[false], stall[false]], 0.005, 0.0, 1.0, [], Hash.new(0), 0.0)
    session.dropped[:unanswered] = 2
    report = Watch::Report.new(session)
    assert_equal [[nil, Watch::Report::UNASKED, 2], [nil, Watch::Report::ELSEWHERE, 1]],
                 report.to_h["places"].map { _1.values_at("location", "unknown", "stalls") }
    assert_includes report.to_s, "(where unknown: #{Watch::Report::UNASKED}, or GC.stress was on"
    assert_includes report.to_s, "(where unknown: #{Watch::Report::ELSEWHERE})"
  end

  # One at a time, a bare native watch too: its start would take over the
  # job that finds where holders are, and its stop end it.
  def test_one_watch_at_a_time
    first = Watch::Session.new.start
    assert_predicate Watch::Session, :running?
    assert_raises(RuntimeError) { Watch::Session.new.start }
    error = assert_raises(RuntimeError) { CallWithoutGvl::GvlEvents::Watch.new.start(0.005, false).stop }
    assert_equal "a watch of this process is running already", error.message
    holding = usleep_function(true)
    line = __LINE__ + 1
    thread("stalling") { holding.call(30_000) }.join
    stall = first.stop.stalls.find { _1.holder == "stalling" }
    assert stall, first.stalls.inspect
    assert_includes Watch::Report.location(stall.frames), "#{__FILE__}:#{line}:in ", "the first still finds lines"
    refute_predicate Watch::Session, :running?
    Watch::Session.new.start.stop
  end

  def test_a_native_watch_watches_once_records_nothing_once_stopped_and_refuses_a_bad_threshold
    watch = CallWithoutGvl::GvlEvents::Watch.new
    assert_raises(RuntimeError) { watch.drain }
    assert_raises(ArgumentError) { watch.start(0, false) }
    watch.start(0.001, true)
    assert_predicate watch, :recording?
    assert_raises(RuntimeError) { watch.start(0.001, true) }
    watch.stop.stop
    refute_predicate watch, :recording?
    watch.drain
    thread { usleep_function(true).call(10_000) }.join
    taken = watch.drain
    assert_empty taken[:stalls] + taken[:spans], "recorded after its stop"
    assert_raises(ArgumentError) { Watch::Session.new(threshold: -1) }
  end

  # Read by no one, the ring of spans (32768) overflows: what is lost is
  # counted, and what is kept is whole.
  def test_a_ring_read_too_late_counts_what_it_lost
    watch = CallWithoutGvl::GvlEvents::Watch.new.start(0.005, true)
    20_000.times { Bug::Thread.runnable_sleep(0) } # three spans each
    taken = watch.stop.drain
    spans = taken[:spans].unpack("Q*").each_slice(5).to_a
    assert_operator taken[:dropped_spans], :>, 0
    assert_operator spans.size + taken[:dropped_spans], :>=, 59_000 # but the phase under way at the start
    assert(spans.all? { |_, _, phase, from, to| (1..3).cover?(phase) && from <= to }, "a torn span")
  end

  def test_a_failing_hold_says_where_the_threads_timeline_is_when_asked_for
    holding = usleep_function(true)
    Dir.mktmpdir do |dir|
      ENV["CALL_WITHOUT_GVL_TRACE"] = File.join(dir, "hold-%n.json")
      failed = assert_raises(Minitest::Assertion) { assert_holds_gvl_at_most(0.005) { holding.call(20_000) } }
      path = failed.message[/the threads' timeline is in (\S+) \(CALL_WITHOUT_GVL_TRACE\)/, 1]
      assert path, failed.message
      assert_match(/hold-\d+\.json\z/, path)
      assert(JSON.parse(File.read(path))["traceEvents"].any? { _1["cat"] == "stall" })
      assert_holds_gvl_at_most(0.5) { sleep 0.001 }
      assert_equal [path], Dir[File.join(dir, "*")], "a hold that passes writes none"
    ensure
      ENV.delete("CALL_WITHOUT_GVL_TRACE")
    end
  end
end
