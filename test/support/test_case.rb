# frozen_string_literal: true

require "digest"
require "timeout"
require "call_without_gvl/child/procfs"
require "call_without_gvl/child/ruby"
require "call_without_gvl/lock/counter"
require "call_without_gvl/probe/waits"
require "call_without_gvl/support/clock"
require "call_without_gvl/support/scope"
require "call_without_gvl/support/stuck"

# The suite's shared harness: each test gets a scope that takes down what it
# started, and the probe's waits. The machines are shared and may have two
# cores, so every bound here is wide: a test asserts what must hold, never
# how fast.
class CallWithoutGvlTest < Minitest::Test
  Waits = CallWithoutGvl::Probe::Waits
  Procfs = CallWithoutGvl::Child::Procfs
  Scope = CallWithoutGvl::Support::Scope

  # An interrupted wait must be back well within this many seconds.
  PROMPTLY = Waits::SOON
  # A wait that only an interrupt can end before the test gives up on it.
  LONG = Waits::LONG
  # A stretch of counting: several of the interpreter's time slices.
  STRETCH = 0.5
  # A megabyte to compress or hash: Zlib deflates outside the lock, Digest
  # hashes with it held. SHA256 is loaded on first use, which reads files
  # outside the lock: it is loaded now.
  DATA = Random.new(1).bytes(1 << 20)
  SHA256 = Digest::SHA256

  def scope = @scope ||= Scope.new

  def waits = @waits ||= Waits.new(scope)

  # Each test starts in a quiet process: threads that still run by then
  # (one of ours on its way out, say) would run beside its measurements,
  # where a verdict that reads the wall clock rightly cannot tell.
  def setup
    super
    deadline = now + PROMPTLY
    Thread.pass until Thread.list.none? { _1 != Thread.current && _1.status == "run" } || now > deadline
  end

  # Seconds a thread left in native code (which no interrupt ends) is given
  # to end by itself after its test: their calls here end within a second,
  # and one that ends during the next test's measurement runs beside it.
  SETTLE = 2

  def teardown
    scope.close(PROMPTLY)
    deadline = now + SETTLE
    CallWithoutGvl::Support::Stuck.threads.each_key { Scope.ending(_1, [deadline - now, 0].max) }
  end

  def thread(name = nil, &) = scope.thread(name, &)

  def pipe = scope.pipe

  def now = CallWithoutGvl::Support::Clock.now

  def elapsed(&) = CallWithoutGvl::Support::Clock.elapsed(&)

  # Runs the block in its own thread, fails unless it ends within +seconds+,
  # and returns its value (or raises its exception).
  def within(seconds = PROMPTLY, what = "the block", &)
    worker = thread(&)
    assert worker.join(seconds), "#{what}: still running after #{seconds} s"
    worker.value
  end

  # What +thread+ ended with, promptly: its value, or the error that ended it.
  def ending(thread)
    ended, outcome = Scope.ending(thread, PROMPTLY)
    assert ended, "still running after #{PROMPTLY} s"
    outcome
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
    assert_equal "\0", waits.notification(reader, PROMPTLY), "the notification byte"
  end

  # A thread in ubf_async_safe, returned with the read end of its pipe once
  # the notification byte has arrived, that is once it waits outside the lock.
  def waiter
    reader, writer = pipe
    waiting = thread { Bug::Thread.ubf_async_safe(writer.fileno) }
    read_notification(reader)
    [waiting, reader]
  end

  # Asserts that in at least one of three tries the counter's rate while
  # the block runs (for STRETCH seconds), against its rate during
  # Kernel#sleep(STRETCH), is as +compare+ wants: a retry absorbs a stretch
  # that the machine took away, while a real fault shows in every try.
  def assert_counter_progress(compare, what, &)
    counter = CallWithoutGvl::Lock::Counter.new(scope)
    tries = Array.new(3) do
      reference = counter.rate(STRETCH) { sleep STRETCH }.rate
      during = counter.rate(STRETCH, &).rate
      return pass if compare.call(during, reference)

      format("%.0f against %.0f", during, reference)
    end
    flunk "#{what}: the counter ran at #{tries.join(', ')} a second during Kernel#sleep"
  end

  # libc's usleep through Fiddle: with +need_gvl+ it keeps the lock through
  # the call, without it releases it with no unblocking function.
  def usleep_function(need_gvl)
    require_relative "../fixtures/usleep"
    need_gvl ? Usleep::HOLDING : Usleep::RELEASING
  rescue LoadError
    skip "fiddle is not available"
  end

  # The two methods, each as a wait that only an interrupt ends: the
  # probe's own table of waits.
  METHODS = Waits::WAITS.slice("runnable_sleep", "ubf_async_safe").freeze

  # A thread waiting in +method+, returned with the pipes of its wait once it
  # waits outside the lock; a wait that returns at once fails.
  def waiting_in(method)
    pipes = waits.pipes
    waiting = thread { METHODS.fetch(method).call.call(pipes) }
    if method == "ubf_async_safe"
      read_notification(pipes.reader)
    else
      assert waits.asleep?(waiting, PROMPTLY), "#{method} did not start to wait"
    end
    [waiting, pipes]
  end

  # A thread in runnable_sleep(LONG), returned once it sleeps outside the lock.
  def sleeper = waiting_in("runnable_sleep").first

  # Sends +signal+ to +pid+, and again every 0.2 s until +io+ has output to
  # read, so a signal that lands just before the child starts waiting is not
  # fatal.
  def signal_until_output(signal, pid, io)
    deadline = now + PROMPTLY
    loop do
      Process.kill(signal, pid)
      break if io.wait_readable(0.2)

      flunk "the child did not react to SIG#{signal}" if now > deadline
    end
  end

  # The command line of a child interpreter with this checkout's library
  # and the extension that this suite loaded.
  def ruby_command(*args) = CallWithoutGvl::Child::Ruby.command(*args)

  # A fresh interpreter with the extension loaded, running +script+;
  # its stdout and stderr come back through the pipe, which the scope closes
  # (and whose process it kills).
  def ruby_child(script)
    io = scope.adopt(IO.popen(ruby_command("-e", script), err: %i[child out]))
    scope.child(io.pid)
    io
  end

  # Whether process +pid+ still runs (a zombie that its new parent has not
  # reaped yet does not).
  def running?(pid) = Procfs.running?(pid)

  # The output of a child up to its exit, and its exit status.
  def finish_child(io, what = "the child", seconds = PROMPTLY)
    output = within(seconds, what) { io.read }
    io.close
    [output, $?]
  end
end
