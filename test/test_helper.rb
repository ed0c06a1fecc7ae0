# frozen_string_literal: true

require "minitest/autorun"
require "io/wait"
require "rbconfig"
require "timeout"
require "call_without_gvl"

# Shared harness. The machines are shared and may have two cores, so every
# bound here is wide: a test asserts what must hold, never how fast.
class CallWithoutGvlTest < Minitest::Test
  LIB = File.expand_path("../lib", __dir__)

  # An interrupted wait must be back well within this many seconds.
  PROMPTLY = 5
  # A wait that only an interrupt can end before the test gives up on it.
  LONG = 60
  # A stretch of counting: long enough that the one 100 ms time slice which
  # the counter may take from the main thread as it starts stays well below
  # half of it.
  STRETCH = 0.5

  def setup
    @threads = []
    @ios = []
    @pids = []
  end

  def teardown
    @threads.each(&:kill).each do |t|
      t.join(PROMPTLY)
    rescue Exception # the thread's own ending, judged by the test already
      nil
    end
    @pids.each do |pid|
      Process.kill(:KILL, pid)
      Process.wait(pid)
    rescue Errno::ESRCH, Errno::ECHILD
      nil
    end
    @ios.each { |io| io.close unless io.closed? }
  end

  def monotonic = Process.clock_gettime(Process::CLOCK_MONOTONIC)

  def elapsed
    start = monotonic
    yield
    monotonic - start
  end

  # A thread that teardown kills and joins; its exception surfaces in #join.
  def thread(&block)
    track(Thread.new do
      Thread.current.report_on_exception = false
      block.call
    end)
  end

  def track(thread)
    @threads << thread
    thread
  end

  def pipe
    ios = IO.pipe
    @ios.concat(ios)
    ios
  end

  # Runs the block in its own thread, fails unless it ends within +seconds+,
  # and returns its value (or raises its exception).
  def within(seconds = PROMPTLY, &block)
    worker = thread(&block)
    assert worker.join(seconds), "still running after #{seconds} s"
    worker.value
  end

  # What +thread+ ended with, promptly: its value, or the error that ended it.
  def ending(thread)
    begin
      finished = thread.join(PROMPTLY)
    rescue StandardError => e
      return e
    end
    assert finished, "still running after #{PROMPTLY} s"
    thread.value
  end

  # Ways of interrupting a thread that waits outside the lock, and what the
  # thread then ends with (nil: the method's own result, or a killed thread).
  INTERRUPTS = {
    "Thread#wakeup" => [->(t) { t.wakeup }, nil],
    "Thread#raise" => [->(t) { t.raise(IOError, "woken") }, IOError],
    "Thread#kill" => [->(t) { t.kill }, nil]
  }.freeze

  def assert_ending(expected, thread, message)
    result = ending(thread)
    if expected
      assert_instance_of expected, result, message
    else
      assert_nil result, message
    end
  end

  # Reads the one notification byte, failing if it does not come promptly.
  def read_notification(reader)
    assert reader.wait_readable(PROMPTLY), "no notification byte"
    assert_equal "\0", reader.read_nonblock(1)
  end

  # A thread in ubf_async_safe, returned with the read end of its pipe once
  # the notification byte has arrived, that is once it waits outside the lock.
  def waiter
    reader, writer = pipe
    waiting = thread { Bug::Thread.ubf_async_safe(writer.fileno) }
    read_notification(reader)
    [waiting, reader]
  end

  # How far a CPU-bound counter in another thread gets while the block runs.
  def counter_progress
    count = 0
    counter = thread { loop { count += 1 } }
    Thread.pass until count.positive?
    before = count
    yield
    count - before
  ensure
    counter&.kill&.join
  end

  def cpu_time
    clock = Process::CLOCK_PROCESS_CPUTIME_ID
    start = Process.clock_gettime(clock)
    yield
    Process.clock_gettime(clock) - start
  end

  # A fresh, single-threaded interpreter with the extension loaded, running
  # +script+; its stdout and stderr come back through the returned pipe.
  def ruby_child(script)
    io = IO.popen([RbConfig.ruby, "-I", LIB, "-rcall_without_gvl", "-e", script], err: %i[child out])
    @ios << io
    @pids << io.pid
    io
  end

  # Sends +signal+ to +pid+ every 0.2 s until +io+ has output to read, so a
  # signal that lands just before the child starts waiting is not fatal.
  def signal_until_output(signal, pid, io)
    deadline = monotonic + PROMPTLY
    until io.wait_readable(0.2)
      flunk "the child did not react to SIG#{signal}" if monotonic > deadline
      Process.kill(signal, pid)
    end
  end

  # The output of a child up to its exit, and its exit status.
  def finish_child(io)
    output = within { io.read }
    io.close
    [output, $?]
  end
end
