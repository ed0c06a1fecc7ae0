# frozen_string_literal: true

require_relative "test_helper"

# A lone main thread waiting in ubf_async_safe, signalled from another
# process: the only way to reach the interpreter's real signal handler, which
# calls the unblocking function right there.
class TestSignals < CallWithoutGvlTest
  def native_threads(pid) = Dir.children("/proc/#{pid}/task").size

  # Starts +script+ after a prelude that reports the child's native threads,
  # and returns once the child waits. A wait that needs a helper thread to
  # take the signal would show up as one more native thread.
  def waiting_child(script)
    child = ruby_child(<<~RUBY + script)
      $stdout.sync = true
      puts Dir.children("/proc/self/task").size
    RUBY
    before = Integer(within { child.gets })
    read_notification(child)
    assert_equal before, native_threads(child.pid), "native threads during the wait"
    child
  end

  def test_a_trapped_signal_ends_the_wait_and_the_trap_runs
    child = waiting_child(<<~RUBY)
      trapped = false
      trap("USR1") { trapped = true }
      result = Bug::Thread.ubf_async_safe($stdout.fileno)
      print result.inspect, " ", trapped
    RUBY
    Process.kill(:USR1, child.pid)
    output, status = finish_child(child)
    assert status.success?, output
    assert_equal "nil true", output
  end

  def test_sigint_raises_interrupt_in_the_script
    child = waiting_child(<<~RUBY)
      begin
        Bug::Thread.ubf_async_safe($stdout.fileno)
        print "returned"
      rescue Interrupt
        print "Interrupt"
      end
    RUBY
    Process.kill(:INT, child.pid)
    output, status = finish_child(child)
    assert status.success?, output
    assert_equal "Interrupt", output
  end
end
