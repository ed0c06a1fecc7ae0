# frozen_string_literal: true

require_relative "../support/clock"
require_relative "../support/extension"
require_relative "../support/failure"

module CallWithoutGvl
  module Offload
    # A fiber scheduler for measuring: small, plain Ruby, and no event
    # library. It runs what Kernel#sleep, Thread#join, Queue and Mutex waits
    # and IO waits need of a scheduler, in one thread, and hands each
    # blocking operation (#blocking_operation_wait, Ruby 3.4 and later: a
    # native call that passes RB_NOGVL_OFFLOAD_SAFE to rb_nogvl) to its
    # worker thread, parking only the fiber that made it until the worker
    # wakes it (through #unblock, the one hook other threads call). It
    # counts the operations and the time they took, and, from the thread
    # events, how long its worker held the lock.
    #
    # One worker, for all the operations, in turn: a thread started and
    # ended for each (a deflate makes hundreds) costs more than the
    # operation. The worker is its scope's, and ends with the scheduler.
    #
    #   Fiber.set_scheduler(Scheduler.new(scope))
    #   Fiber.schedule { Zlib.deflate(data) }
    #   Fiber.set_scheduler(nil) # runs the fibers to their end
    class Scheduler
      POLL = 0.001 # seconds of a turn of the loop

      attr_reader :operations, :operation_seconds

      # Its worker thread is +scope+'s. Past +deadline+ (on Clock.now), if
      # given, it stops running fibers: those still waiting are left as
      # they are, the one in an operation referenced by the worker as long
      # as the operation runs.
      def initialize(scope, deadline: nil)
        @scope = scope
        @deadline = deadline
        @ready = []
        @suspended = {} # fiber => what it waits for
        @timers = {} # fiber => when it wakes at the latest, on Clock.now
        @readers = {} # io => fiber
        @writers = {}
        @unblocked = []
        @lock = Thread::Mutex.new
        @arrived = Thread::ConditionVariable.new
        @operations = 0
        @operation_seconds = 0.0
        @meters = []
      end

      # Seconds its worker held the lock, from the thread events; nil where
      # they are unavailable.
      def worker_held
        return if Support::Extension.events_unavailable

        @meters.sum { _1.read[:held] }
      end

      def fiber(&) = Fiber.new(blocking: false, &).tap(&:resume)

      def kernel_sleep(duration = nil)
        suspend(:sleep, duration)
        true
      end

      # Waits until #unblock, or +timeout+ seconds: true if unblocked.
      def block(_blocker, timeout = nil) = suspend(:unblock, timeout) != :timeout

      # From any thread: +fiber+ may go on.
      def unblock(_blocker, fiber)
        @lock.synchronize do
          @unblocked << fiber
          @arrived.signal
        end
      end

      # Waits until +io+ is ready for +events+, or +timeout+ seconds: the
      # events, or false. The loop looks at it every turn.
      def io_wait(io, events, timeout)
        @readers[io] = Fiber.current if events.anybits?(IO::READABLE | IO::PRIORITY)
        @writers[io] = Fiber.current if events.anybits?(IO::WRITABLE)
        suspend(:io, timeout) == :timeout ? false : events
      ensure
        @readers.delete(io)
        @writers.delete(io)
      end

      # An operation handed to the worker: the call, the fiber that waits
      # for it, and what came of it ([:value, v] or [:error, e]) once known.
      Job = Struct.new(:work, :fiber, :outcome)
      KILLED_DURING = "the thread of an offloaded operation was killed during it"
      KILLED_BEFORE = "the thread of an offloaded operation was killed before it ran"

      # Runs +work+ (the native call, which releases the lock) on the worker
      # thread, and parks the calling fiber until it is done: its value, or
      # the error it raised, raised here. Should the worker be killed during
      # it, or before it ran, the fiber is told so instead of waiting for
      # ever.
      def blocking_operation_wait(work)
        @operations += 1
        started = Support::Clock.now
        job = Job.new(work, Fiber.current)
        hand(job)
        suspend(:operation) until job.outcome
        kind, value = job.outcome
        kind == :error ? raise(value) : value
      ensure
        @operation_seconds += Support::Clock.now - started
      end

      # Runs the fibers until none waits, or the deadline passes: whether
      # they all ended.
      def run
        until @suspended.empty? && @ready.empty?
          @ready.shift.call until @ready.empty?
          break if @suspended.empty?
          return false if @deadline && Support::Clock.now > @deadline

          wait
        end
        true
      end

      # Runs the fibers that wait, then ends its worker. Past the deadline,
      # or closed as its thread is killed (the interpreter closes it again
      # as the thread ends), it leaves the fibers and kills the worker, which
      # may be in an operation that would keep the thread alive until it
      # ends.
      def close
        return if @closed

        finished = run
      ensure
        @closed = true
        @jobs&.close
        @worker && (finished ? @worker.join : @worker.kill)
        @meters.each(&:stop)
      end

      private

      # Queues +job+ for the worker. A worker killed closes its queue on its
      # way out, and the job goes to the next; a queue closed with the
      # scheduler stays closed.
      def hand(job)
        worker << job
      rescue ClosedQueueError
        raise if @worker

        retry
      end

      # The worker's queue of jobs, the worker started on first use (and
      # again, with a queue of its own, should it have been killed).
      def worker
        return @jobs if @worker&.alive?

        jobs = @jobs = Thread::Queue.new
        @worker = @scope.thread("call_without_gvl: the offloaded operations") do
          @meters << GvlEvents::Meter.new.start unless Support::Extension.events_unavailable
          while (job = jobs.pop)
            perform(job)
          end
          ended = true
        ensure
          abandon(jobs) unless ended
        end
        jobs
      end

      def perform(job)
        job.outcome = [:value, job.work.call]
      rescue Exception => e # the fiber's to handle
        job.outcome = [:error, e]
      ensure
        finish(job, KILLED_DURING)
      end

      # A worker killed, on its way out (and still alive as the fibers it
      # wakes go on): the next operation starts another, and those queued
      # for this one fail in their fibers.
      def abandon(jobs)
        @worker = nil if @worker == Thread.current
        jobs.close
        while (job = jobs.pop)
          finish(job, KILLED_BEFORE)
        end
      end

      # Wakes +job+'s fiber: with what came of it, or else a Failure that
      # says +failure+.
      def finish(job, failure)
        job.outcome ||= [:error, Failure.new(failure)]
        unblock(nil, job.fiber)
      end

      # Parks the current fiber until the loop resumes it: the reason it was
      # resumed (:timeout when +timeout+ seconds passed first).
      def suspend(reason, timeout = nil)
        fiber = Fiber.current
        @suspended[fiber] = reason
        @timers[fiber] = Support::Clock.now + timeout if timeout
        Fiber.yield
      ensure
        @suspended.delete(fiber)
        @timers.delete(fiber)
      end

      # One turn of the loop, of POLL at most: waits for a timer or an
      # unblock, and makes ready the fibers they wake and those whose IO is
      # ready. The loop's thread waits for nothing but a condition variable,
      # a turn at a time, and looks at the IO without waiting: under the M:N
      # scheduler of Ruby 3.4, a thread of the scheduler's in IO.select, or
      # the loop's thread in a long wait, now and then crashes the
      # interpreter as the fiber it parks next yields.
      def wait
        next_timer = @timers.values.min
        turn = [next_timer ? next_timer - Support::Clock.now : POLL, POLL].min.clamp(0, POLL)
        wake(unblocked(turn), :unblock)
        wake(ready_io, :io)
        now = Support::Clock.now
        wake(@timers.select { |_, at| at <= now }.keys, :timeout)
      end

      # The fibers whose IO is ready now.
      def ready_io
        return [] if @readers.empty? && @writers.empty?

        readable, writable = IO.select(@readers.keys, @writers.keys, nil, 0)
        (readable.to_a.map { @readers[_1] } + writable.to_a.map { @writers[_1] }).uniq
      end

      # The fibers unblocked so far, waiting up to +timeout+ seconds for the
      # first.
      def unblocked(timeout)
        @lock.synchronize do
          @arrived.wait(@lock, timeout) if @unblocked.empty? && timeout.positive?
          @unblocked.slice!(0..)
        end
      end

      def wake(fibers, reason)
        fibers.each do |fiber|
          next unless @suspended.key?(fiber)

          @suspended.delete(fiber)
          @timers.delete(fiber)
          @ready << -> { fiber.resume(reason) }
        end
      end
    end
  end
end
