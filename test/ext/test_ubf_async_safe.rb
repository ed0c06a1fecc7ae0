# frozen_string_literal: true

require_relative "../test_helper"
require "call_without_gvl/support/schedstat"

class TestUbfAsyncSafe < CallWithoutGvlTest
  def test_one_zero_byte_then_a_wait_that_only_the_interpreter_ends
    waiting, reader = waiter
    refute waiting.join(0.3), "returned without being unblocked"
    assert_equal "sleep", waiting.status
    assert_equal :wait_readable, reader.read_nonblock(1, exception: false), "a second byte"
    waiting.wakeup
    assert_nil ending(waiting)
    assert_equal :wait_readable, reader.read_nonblock(1, exception: false)
  end

  # An unblocking function may be called more than once for one wait.
  def test_repeated_unblocking_changes_nothing
    waiting, reader = waiter
    3.times { waiting.wakeup }
    assert_nil ending(waiting)
    assert_equal :wait_readable, reader.read_nonblock(1, exception: false)
  end

  # select zeroes the interval it is given; a wait that reused it would spin.
  # Each waiting thread's own CPU time, so that another thread of the
  # process that runs meanwhile is not taken for them.
  def test_waiting_threads_burn_almost_no_cpu
    waiting = Array.new(8) { waiter.first }
    cpu = lambda do
      waiting.sum { |t| CallWithoutGvl::Support::Schedstat.read(t.native_thread_id)&.first || flunk("no CPU time for #{t}") }
    end
    before = cpu.call
    sleep 1
    used = cpu.call - before
    assert_operator used, :<, 0.25, "8 waiting threads used #{used} s of CPU in 1 s"
    waiting.each(&:wakeup).each { |t| assert_nil ending(t) }
  end

  def test_descriptors_that_are_not_ints_are_refused_by_the_conversion
    [
      [nil, TypeError, /nil/],
      ["1", TypeError, /String/],
      [2**31, RangeError, /too big/],
      [-2**31 - 1, RangeError, /too small/],
      [2**64, RangeError, /too big/],
      [Float::NAN, RangeError, /NaN/]
    ].each do |value, error, message|
      raised = assert_raises(error, value.inspect) { within { Bug::Thread.ubf_async_safe(value) } }
      assert_match message, raised.message
    end
  end

  # A failed notification means the caller learns nothing: raise, don't wait.
  def test_a_failed_notification_raises_without_waiting
    [
      ["a closed descriptor", Errno::EBADF, -> { pipe.last.then { |w| w.fileno.tap { w.close } } }],
      ["a read end", Errno::EBADF, -> { pipe.first.fileno }],
      ["a pipe without reader", Errno::EPIPE, -> { pipe.then { |r, w| r.close.then { w.fileno } } }],
      ["a full device", Errno::ENOSPC, -> { scope.adopt(File.open("/dev/full", "w")).fileno }]
    ].each do |name, error, descriptor|
      fd = descriptor.call
      raised = assert_raises(error, name) { within { Bug::Thread.ubf_async_safe(fd) } }
      assert_match(/write error/, raised.message, name)
    end
  end
end
