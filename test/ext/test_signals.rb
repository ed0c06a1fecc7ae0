# frozen_string_literal: true

require_relative "../test_helper"

# A lone main thread waiting in a fresh interpreter, signalled from another
# process: the only way to reach the interpreter's real signal handler, which
# for ubf_async_safe calls the unblocking function right there.
class TestSignals < CallWithoutGvlTest
  CALLS = {
    "ubf_async_safe" => "Bug::Thread.ubf_async_safe($stdout.fileno)",
    "runnable_sleep" => "Bug::Thread.runnable_sleep(#{LONG})"
  }.freeze

  # What the script prints after each signal; no helper thread may be left.
  SIGNALS = {
    USR1: "returned nil, trapped threads=1",
    INT: "Interrupt threads=1",
    TERM: "SignalException SIGTERM threads=1"
  }.freeze

  def script(call)
    <<~RUBY
      $stdout.sync = true
      # SIGINT may come in ignored (a background job's lot); we want Ruby's own.
      trap("INT", "DEFAULT")
      puts Dir.children("/proc/self/task").size
      trapped = false
      trap("USR1") { trapped = true }
      begin
        result = #{call}
        print "returned ", result.inspect, ", ", trapped ? "trapped" : "not trapped"
      rescue SignalException => e
        print e.class, e.message.empty? ? "" : " \#{e.message}"
      end
      print " threads=", Thread.list.size
    RUBY
  end

  # Starts a child that waits in +method+ and returns once it does. A wait
  # that needed a helper thread to take the signal would show up as one more
  # native thread.
  def waiting_child(method)
    child = ruby_child(script(CALLS.fetch(method)))
    before = Integer(within(PROMPTLY, "#{method}: the first line") { child.gets })
    if method == "ubf_async_safe"
      read_notification(child)
      assert_equal before, Procfs.native_threads(child.pid), "native threads during the wait"
    else
      assert waits.blocked?(child.pid, PROMPTLY), "the child did not start to sleep"
    end
    child
  end

  def test_a_signal_from_another_process_ends_the_wait
    CALLS.each_key do |method|
      SIGNALS.each do |signal, expected|
        child = waiting_child(method)
        if signal == :USR1
          # A trapped signal that lands just before a sleep starts is gone
          # without ending it; sending it again is harmless.
          signal_until_output(signal, child.pid, child)
        else
          Process.kill(signal, child.pid)
        end
        output, status = finish_child(child, "#{method}, SIG#{signal}")
        assert status.success?, "#{method}, SIG#{signal}: #{output}"
        assert_equal expected, output, "#{method}, SIG#{signal}"
      end
    end
  end
end
