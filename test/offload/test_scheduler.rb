# frozen_string_literal: true

require_relative "../test_helper"
require "call_without_gvl/offload/scheduler"

# The scheduler on its own, on every Ruby: a fiber that waits in it leaves
# the other fibers running, and wakes when its wait is over. Its
# blocking_operation_wait, which Ruby 3.4 calls for an offloaded native
# call, is called here directly, with a block for the operation.
class TestOffloadScheduler < CallWithoutGvlTest
  Scheduler = CallWithoutGvl::Offload::Scheduler
  PAUSE = 0.05 # seconds a wait lasts before it is over

  # How each wait is set up: [what the fiber waits in, what ends it from
  # another thread PAUSE seconds in (nil: it ends by itself)].
  WAITS = {
    "Kernel#sleep" => -> { [-> { sleep(PAUSE) && :woke }, nil] },
    "Thread#join" => lambda {
      other = thread { sleep(PAUSE) && :woke }
      [-> { other.value }, nil]
    },
    "Thread::Queue#pop" => lambda {
      queue = Thread::Queue.new
      [-> { queue.pop }, -> { queue << :woke }]
    },
    "Thread::Mutex#lock" => lambda {
      mutex = Thread::Mutex.new
      locked = Thread::Queue.new
      go = Thread::Queue.new
      thread do
        mutex.synchronize do
          locked << true
          go.pop
        end
      end
      locked.pop
      [-> { mutex.synchronize { :woke } }, -> { go << true }]
    },
    "IO#read on a pipe" => lambda {
      reader, writer = pipe
      [-> { reader.read(4).to_sym }, -> { writer.write("woke") }]
    },
    "Thread::ConditionVariable#wait with a timeout" => lambda {
      mutex = Thread::Mutex.new
      [-> { mutex.synchronize { ConditionVariable.new.wait(mutex, PAUSE) } && :woke }, nil]
    }
  }.freeze

  def test_a_fiber_waits_while_the_others_run
    WAITS.each do |name, setup|
      wait, ending = instance_exec(&setup)
      thread { sleep(PAUSE) && ending.call } if ending
      seen = scheduled(wait)
      assert_equal :woke, seen[:value], name
      assert_operator seen[:ticks], :>=, 2, "#{name}: the other fiber did not run while it waited"
    end
  end

  def test_an_operation_runs_on_the_worker_and_the_others_run_meanwhile
    scheduler = nil
    seen = scheduled(-> { scheduler.blocking_operation_wait(-> { sleep(PAUSE) && Thread.current }) }) { scheduler = _1 }
    refute_equal seen[:thread], seen[:value], "the operation ran on the fiber's own thread"
    assert_operator seen[:ticks], :>=, 2, "the other fiber did not run during the operation"
    assert_equal 1, scheduler.operations
    assert_operator scheduler.operation_seconds, :>=, PAUSE / 2, "the operation's time was not counted"
  end

  def test_an_operation_that_raises_raises_in_its_fiber_and_the_worker_goes_on
    scheduler = nil
    raising = lambda do
      scheduler.blocking_operation_wait(-> { raise IOError, "from the operation" })
    rescue IOError => e
      [e.message, scheduler.blocking_operation_wait(-> { :next })]
    end
    seen = scheduled(raising) { scheduler = _1 }
    assert_equal ["from the operation", :next], seen[:value]
  end

  # The worker killed in one operation, with another queued behind it:
  # each fiber is told which, and the next operation gets a new worker.
  def test_operations_whose_worker_is_killed_fail_in_their_fibers
    scheduler = nil
    started = Thread::Queue.new
    attempt = lambda do |work|
      scheduler.blocking_operation_wait(work)
    rescue CallWithoutGvl::Failure => e
      [e.message, scheduler.blocking_operation_wait(-> { :next })]
    end
    during = nil
    long = lambda do
      started << true
      sleep LONG
    end
    both = lambda do
      Fiber.schedule { during = attempt.call(long) }
      attempt.call(-> { :queued_behind })
    end
    thread do
      started.pop
      scope.threads.find { _1.name&.include?("offloaded") }.kill
    end
    before = scheduled(both) { scheduler = _1 }[:value]
    assert_equal [Scheduler::KILLED_DURING, :next], during
    assert_equal [Scheduler::KILLED_BEFORE, :next], before
  end

  def test_a_thread_killed_during_an_operation_ends
    runner = thread do
      Fiber.set_scheduler(Scheduler.new(scope))
      Fiber.schedule { Fiber.scheduler.blocking_operation_wait(-> { sleep LONG }) }
      Fiber.set_scheduler(nil)
    end
    sleep 0.01 until scope.threads.any? { _1.name&.include?("offloaded") }
    runner.kill
    assert runner.join(PROMPTLY), "the thread did not end once killed"
  end

  private

  # Runs +wait+ in a fiber under a Scheduler (yielded first) in this
  # thread, beside a fiber that ticks every millisecond until it is over:
  # what the fiber got, its thread, and the ticks. This thread, the main
  # one: under M:N, fibers switching in another crash the interpreter.
  def scheduled(wait)
    seen = { ticks: 0 }
    scheduler = Scheduler.new(scope, deadline: now + PROMPTLY)
    yield scheduler if block_given?
    Fiber.set_scheduler(scheduler)
    seen[:thread] = Thread.current
    Fiber.schedule do
      seen[:value] = wait.call
    ensure
      seen[:done] = true
    end
    Fiber.schedule do
      until seen[:done]
        seen[:ticks] += 1
        sleep 0.001
      end
    end
    Fiber.set_scheduler(nil)
    assert seen[:done], "the fiber still waited after #{PROMPTLY} s"
    seen
  end
end
