# frozen_string_literal: true

require "io/wait"
require "timeout"
require_relative "../child/procfs"
require_relative "../interrupts/kinds"
require_relative "../support/clock"
require_relative "../support/failure"
require_relative "../support/scope"

module CallWithoutGvl
  module Probe
    # What the probe's measurements are made of: the two methods' waits and
    # the interpreter's own, the interrupts that end them, and the helpers
    # that watch them. The threads and pipes it starts are its scope's.
    class Waits
      # ubf_async_safe's pass, as the extension sets it (poll_usec); a test
      # holds the two to each other.
      POLL = 0.010
      LONG = 60 # seconds of a wait that only an interrupt ends
      SOON = 5 # seconds a wait's start or end may take, at most

      # The pipes of a latency measurement: +reader+ and +writer+ carry
      # ubf_async_safe's notification byte, +idle+ never becomes readable.
      Pipes = Struct.new(:reader, :writer, :idle)

      # A wait that a thread can be interrupted in: what people call it, and
      # the wait itself, given the Pipes.
      Wait = Struct.new(:label, :call)

      WAITS = {
        "ubf_async_safe" => Wait.new("ubf_async_safe", ->(pipes) { Bug::Thread.ubf_async_safe(pipes.writer.fileno) }),
        "runnable_sleep" => Wait.new("runnable_sleep", ->(_) { Bug::Thread.runnable_sleep(LONG) }),
        # The interpreter's own wait that RUBY_UBF_IO's kind of unblocking
        # ends: a signal to the thread, under either scheduler.
        "io_select" => Wait.new("IO.select", ->(pipes) { IO.select([pipes.idle]) }),
        "sleep" => Wait.new("Kernel#sleep", ->(_) { sleep })
      }.freeze

      # The interrupts, by name: every kind there is.
      INTERRUPTS = Interrupts::KINDS.transform_keys(&:to_s).freeze

      TIMEOUT = 0.02 # a Timeout's limit, plus up to one pass

      # What people call a wait or an interrupt.
      def self.label(key) = WAITS[key]&.label || INTERRUPTS[key]&.label || key

      def initialize(scope)
        @scope = scope
      end

      def pipes = Pipes.new(*@scope.pipe, @scope.pipe.first)

      # Waits until the main thread of process +pid+ sleeps in the kernel, or
      # +timeout+ seconds have passed; true if it does.
      def blocked?(pid, timeout = SOON)
        deadline = Support::Clock.now + timeout
        until Child::Procfs.state(pid) == "S"
          return false if Support::Clock.now > deadline

          sleep 0.0005
        end
        true
      end

      # Waits until +thread+ shows the status of a thread that waits, outside
      # the lock or in one of the interpreter's own waits; false if it ends
      # or +timeout+ seconds pass first.
      def asleep?(thread, timeout = SOON)
        deadline = Support::Clock.now + timeout
        until thread.status == "sleep"
          return false if !thread.alive? || Support::Clock.now > deadline

          Thread.pass
        end
        true
      end

      # The one notification byte on +reader+, or nil if none came in time.
      def notification(reader, timeout)
        reader.read_nonblock(1) if reader.wait_readable(timeout)
      end

      def expect_notification(reader)
        raise Failure, "ubf_async_safe sent no notification byte within #{SOON} s" unless notification(reader, SOON) == "\0"
      end

      # Seconds from +kind+ of interrupt to the return of a thread waiting in
      # +wait+ (a key of WAITS), once it has been seen to wait; the interrupt
      # comes at a random point of a pass. A Timeout, whose limit is shorter
      # than a busy machine may take to look, is not waited for. A thread still
      # there SOON seconds after its interrupt is a Failure.
      def interrupt_latency(kind, wait, pipes)
        what = Waits.label(wait)
        block = -> { WAITS.fetch(wait).call.call(pipes) }
        returned = nil
        deliver = INTERRUPTS.fetch(kind).deliver
        unless deliver
          limit = TIMEOUT + (rand * POLL)
          deadline = nil
          waiting = @scope.thread do
            deadline = Support::Clock.now + limit
            Timeout.timeout(limit) { block.call }
          rescue Timeout::Error
            nil
          ensure
            returned = Support::Clock.now
          end
          finish(waiting, kind, what)
          return returned - deadline
        end

        waiting = @scope.thread do
          block.call
        ensure
          returned = Support::Clock.now
        end
        if wait == "ubf_async_safe"
          expect_notification(pipes.reader)
        elsif !asleep?(waiting)
          raise Failure, "#{what} did not start to wait"
        end
        sleep(rand * POLL)
        start = Support::Clock.now
        deliver.call(waiting)
        finish(waiting, kind, what)
        returned - start
      ensure
        pipes.reader.read_nonblock(64, exception: false)
      end

      private

      # Settles a measured thread: its interrupt's own error is how it was
      # meant to end; any other is raised.
      def finish(waiting, kind, what)
        ended, outcome = Support::Scope.ending(waiting, SOON)
        raise Failure, "#{Waits.label(kind)} did not end #{what} within #{SOON} s" unless ended
        raise outcome if outcome.is_a?(Exception) && !outcome.is_a?(Interrupts::Raised)
      end
    end
  end
end
