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

  # What the waiting script does with the signal, and what it then prints.
  SIGNALS = {
    "a trapped signal returns nil after the trap ran" => [:USR1, <<~RUBY, "nil true"],
      trapped = false
      trap("USR1") { trapped = true }
      result = Bug::Thread.ubf_async_safe($stdout.fileno)
      print result.inspect, " ", trapped
    RUBY
    "SIGINT raises Interrupt in the script" => [:INT, <<~RUBY, "Interrupt"]
      begin
        Bug::Thread.ubf_async_safe($stdout.fileno)
        print "returned"
      rescue Interrupt
        print "Interrupt"
      end
    RUBY
  }.freeze

  def test_a_signal_from_another_process_ends_the_wait_in_the_handler
    SIGNALS.each do |name, (signal, script, expected)|
      child = waiting_child(script)
      Process.kill(signal, child.pid)
      output, status = finish_child(child)
      assert status.success?, "#{name}: #{output}"
      assert_equal expected, output, name
    end
  end
end
