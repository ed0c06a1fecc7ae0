# frozen_string_literal: true

require "minitest/autorun"

# A suite started in the background of a shell inherits SIGINT ignored, and
# so would every interpreter it starts, which the Ctrl-C tests need to react.
trap("INT", "DEFAULT")
require "timeout"
require "call_without_gvl/measure/extension"
begin
  require "call_without_gvl"
rescue LoadError
  abort "The test suite stops here: #{CallWithoutGvl::Measure::Extension::NotBuilt.new.message}."
end
require "call_without_gvl/measure/call_meter"
require "call_without_gvl/probe/harness"

# Before any test, in a child interpreter under a deadline: does each method
# release the lock, and does an interrupt end its wait? Most tests wait in
# these methods, and on a build that fails either they would hang (a wait
# that keeps the lock stops every thread, the tests' own timeouts included)
# or wait out every long wait.
module Preflight
  DEADLINE = 60
  SCRIPT = <<~RUBY
    meter = CallWithoutGvl::Measure::CallMeter
    _, writer = IO.pipe
    problems = {
      "runnable_sleep" => [-> { Bug::Thread.runnable_sleep(0.05) }, -> { Bug::Thread.runnable_sleep(60) }],
      "ubf_async_safe" => [-> { Bug::Thread.ubf_async_safe(writer.fileno) }] * 2
    }.filter_map do |method, (short, long)|
      lock = meter.new.lock_release(&short)
      next "\#{method} keeps the GVL (\#{lock})" unless lock.releases?

      interrupted = CallWithoutGvl::Measure::Interruptibility.new.judge(by: :raise, &long)
      "\#{method}: \#{interrupted}" unless interrupted.interruptible?
    end
    CallWithoutGvl::Measure::Isolation.reply("problems" => problems)
  RUBY

  # One line that says why the suite cannot run, or nil.
  def self.problem
    outcome = CallWithoutGvl::Measure::Isolation.new(deadline: DEADLINE,
                                                     requires: [CallWithoutGvl::Measure::CallMeter::CHILD_REQUIRE])
                                                .run(SCRIPT)
    outcome.error || outcome.result["problems"].then { |problems| problems.empty? ? nil : problems.join("; ") }
  end
end

if (problem = Preflight.problem)
  abort "The test suite stops here: #{problem}. Most tests wait in these methods: on this build they would hang or fail."
end

# Shared harness. The machines are shared and may have two cores, so every
# bound here is wide: a test asserts what must hold, never how fast.
class CallWithoutGvlTest < Minitest::Test
  include CallWithoutGvl::Probe::Harness

  # An interrupted wait must be back well within this many seconds.
  PROMPTLY = 5
  # A wait that only an interrupt can end before the test gives up on it.
  LONG = 60
  # A stretch of counting: several of the interpreter's time slices.
  STRETCH = 0.5

  def teardown
    release_all(PROMPTLY)
  end

  # Runs the block in its own thread, fails unless it ends within +seconds+,
  # and returns its value (or raises its exception).
  def within(seconds = PROMPTLY, what = "the block", &)
    worker = thread(&)
    assert worker.join(seconds), "#{what}: still running after #{seconds} s"
    worker.value
  end

  # What +thread+ ended with, promptly: its value, or the error that ended it.
  def ending(thread)
    ended, outcome = settle(thread, PROMPTLY)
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
    assert_equal "\0", notification(reader, PROMPTLY), "the notification byte"
  end

  # A thread in ubf_async_safe, returned with the read end of its pipe once
  # the notification byte has arrived, that is once it waits outside the lock.
  def waiter
    reader, writer = pipe
    waiting, byte = super(reader, writer, PROMPTLY)
    assert_equal "\0", byte, "the notification byte"
    [waiting, reader]
  end

  # Asserts that in at least one of three tries the counter's rate while
  # the block runs (for STRETCH seconds), against its rate during
  # Kernel#sleep(STRETCH), is as +compare+ wants: a retry absorbs a stretch
  # that the machine took away, while a real fault shows in every try.
  def assert_counter_progress(compare, what, &)
    tries = Array.new(3) do
      reference = counter_rate(STRETCH) { sleep STRETCH }
      during = counter_rate(STRETCH, &)
      return pass if compare.call(during, reference)

      format("%.0f against %.0f", during, reference)
    end
    flunk "#{what}: the counter ran at #{tries.join(', ')} a second during Kernel#sleep"
  end

  # libc's usleep through Fiddle: with +need_gvl+ it keeps the lock through
  # the call, without it releases it with no unblocking function.
  def usleep_function(need_gvl)
    require_relative "fixtures/usleep"
    need_gvl ? Usleep::HOLDING : Usleep::RELEASING
  rescue LoadError
    skip "fiddle is not available"
  end

  # The two methods, each as a wait that only an interrupt ends: the
  # probe's own table of waits.
  METHODS = CallWithoutGvl::Probe::Harness::WAITS.slice("runnable_sleep", "ubf_async_safe").freeze

  # A thread waiting in +method+, returned with the pipes of its wait once it
  # waits outside the lock; a wait that returns at once fails.
  def waiting_in(method)
    pipes = latency_pipes
    waiting = thread { METHODS.fetch(method).call.call(pipes) }
    if method == "ubf_async_safe"
      read_notification(pipes.reader)
    else
      assert wait_until_asleep(waiting, PROMPTLY), "#{method} did not start to wait"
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

  # A command line that runs this checkout's Ruby code with the extension
  # that this suite loaded.
  def ruby_command(*args) = [RbConfig.ruby, "-I", CallWithoutGvl::Measure::Extension.dir, "-I", LIB, *args]

  LIB = File.expand_path("../lib", __dir__)

  # Whether process +pid+ still runs (a zombie that its new parent has not
  # reaped yet does not).
  def running?(pid) = CallWithoutGvl::Measure::Procfs.running?(pid)

  # The output of a child up to its exit, and its exit status.
  def finish_child(io, what = "the child", seconds = PROMPTLY)
    output = within(seconds, what) { io.read }
    io.close
    [output, $?]
  end
end
