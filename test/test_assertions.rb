# frozen_string_literal: true

require_relative "test_helper"
require "call_without_gvl/assertions"

# The Minitest assertions: each passes or fails on its verdict (cannot tell
# fails both), with the verdict's own message, and leaves the process as it
# found it: no thread of its, and its exit its own.
class TestAssertions < CallWithoutGvlTest
  include CallWithoutGvl::Assertions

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

  # Each lock assertion and its refute, with a message of one's own and the
  # verdict's.
  def test_the_lock_assertions_pass_and_fail_on_the_verdict
    held = usleep_function(true)
    waits = -> { Bug::Thread.runnable_sleep(0.05) }
    keeps = -> { held.call(1_000) }
    assert_nil outcome { assert_releases_gvl(&waits) }
    assert_nil outcome { refute_releases_gvl(&keeps) }
    assert_nil outcome { assert_holds_gvl_at_most(0.01, &waits) }
    {
      -> { assert_releases_gvl("compress", &keeps) } => /\Acompress\.\nExpected the block to release the GVL: .*; releasing it means /,
      -> { refute_releases_gvl(&waits) } => /\AExpected the block to keep the GVL: .*; keeping it means /,
      -> { assert_holds_gvl_at_most(0.005) { held.call(20_000) } } =>
        /\AExpected the block to hold the GVL for at most 5 ms at a stretch: .*up to \d+\.\d+ ms at a stretch/
    }.each do |assertion, message|
      assert_match message, outcome(&assertion)&.message
    end
  end

  def test_the_assertions_pass_and_fail_on_the_verdict
    idle, = pipe
    wait = -> { IO.select([idle]) }
    assert_nil outcome { assert_interruptible(by: :kill, &wait) }
    assert_match(/\AExpected the block not to be interruptible: Thread#kill ended the block/,
                 outcome { refute_interruptible(by: :kill, &wait) }.message)
    assert_match(/\AExpected the block to be interruptible: Thread#wakeup did not end the block/,
                 outcome { assert_interruptible(by: :wakeup) { idle.read(1) } }.message)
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
    # The stuck threads, named with where they are, and the status it ends with.
    stuck = /^call_without_gvl: \d+ threads? (?:is|are) still in native code.*"call_without_gvl: [^"]+"> at .*stuck_thread\.rb:\d+:.*its own status, (\d),/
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
      assert_equal status, Integer(output[stuck, 1]), "#{ending}: #{output}"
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
