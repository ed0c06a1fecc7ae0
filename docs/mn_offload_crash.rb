# frozen_string_literal: true

# The interpreter's crash under M:N when fibers switch around offloaded calls
# in a thread other than the main one, once any thread has waited outside the
# lock in a native call. It loads nothing of this project: a thread sleeps in
# libc's usleep without the lock (through Fiddle), then a bare fiber
# scheduler runs Zlib.deflate, which Ruby 3.4 offloads to the scheduler's
# worker, while its loop polls for the worker's answer a millisecond at a
# time.
#
#   RUBY_MN_THREADS=1 ruby3.4 docs/mn_offload_crash.rb thread   # [BUG] Segmentation fault, nearly always
#   RUBY_MN_THREADS=1 ruby3.4 docs/mn_offload_crash.rb main     # the same in the main thread: 10 rounds, no crash
#   ruby3.4 docs/mn_offload_crash.rb thread                     # 1:1: no crash
#
# Without the usleep beforehand, or with the loop waiting once for the whole
# operation instead of polling, it does not crash either.

require "fiddle"
require "zlib"

usleep = Fiddle::Function.new(Fiddle::Handle::DEFAULT["usleep"], [Fiddle::TYPE_INT], Fiddle::TYPE_INT, need_gvl: false)

# Just enough of a scheduler for one offloaded call.
class Bare
  def initialize
    @jobs = Thread::Queue.new
    @worker = Thread.new do
      while (job = @jobs.pop)
        job.call
      end
    end
  end

  def blocking_operation_wait(work)
    fiber = Fiber.current
    @answers = Thread::Queue.new
    @jobs << lambda do
      work.call
      @answers << fiber
    end
    Fiber.yield
  end

  def fiber(&) = Fiber.new(blocking: false, &).tap(&:resume)

  def kernel_sleep(*) = nil

  def block(*) = nil

  def unblock(*) = nil

  def io_wait(*) = nil

  def close
    while @answers
      fiber = @answers.pop(timeout: 0.001) or next
      @answers = nil
      fiber.resume
    end
    @jobs.close
    @worker.join
  end
end

where = ARGV.fetch(0, "thread")
data = Random.new(1).bytes(1 << 20)
10.times do |round|
  Thread.new { usleep.call(20_000) }.join
  deflate = lambda do
    Fiber.set_scheduler(Bare.new)
    Fiber.schedule { Zlib.deflate(data) }
    Fiber.set_scheduler(nil)
  end
  where == "main" ? deflate.call : Thread.new(&deflate).join
  puts "round #{round + 1}: no crash"
end
