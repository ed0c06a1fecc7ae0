# frozen_string_literal: true

require "io/wait"
require "rbconfig"
require "timeout"
require_relative "../measure/extension"
require_relative "../measure/interruptibility"
require_relative "../measure/procfs"
require_relative "../measure/resources"

module CallWithoutGvl
  module Probe
    Failure = Measure::Failure

    # What the probe's measurements are made of, beside the measuring pieces
    # (clocks, threads, the counter): the two methods' waits and the
    # interpreter's own, the interrupts that end them, and the helpers that
    # watch them.
    module Harness
      include Measure::Counter

      # ubf_async_safe's pass, as the extension sets it (poll_usec); a test
      # holds the two to each other.
      POLL = 0.010
      LONG = 60 # a wait that only an interrupt ends
      SOON = 5 # what a wait's start or end may take, at most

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

      # The interrupts, by name; Timeout's comes from its own limit, see
      # #interrupt_latency.
      INTERRUPTS = %w[wakeup kill raise].to_h { [_1, Measure::Interruptibility::SENT.fetch(_1.to_sym)] }
                                        .merge("timeout" => nil).freeze

      TIMEOUT = 0.02 # a Timeout's limit, plus up to one pass

      # What people call a wait or an interrupt.
      def self.label(key)
        WAITS[key]&.label || Measure::Interruptibility::LABELS.fetch(key.to_sym, key)
      end

      def latency_pipes = Pipes.new(*pipe, pipe.first)

      # A fresh interpreter with the extension loaded, running +script+ with
      # +args+ in ARGV; its stdout and stderr come back through the pipe.
      def ruby_child(script, *args)
        command = [RbConfig.ruby, "-I", Measure::Extension.dir, "-rcall_without_gvl", "-e", script, "--", *args.map(&:to_s)]
        io = IO.popen(command, err: %i[child out])
        resources[:ios] << io
        resources[:pids] << io.pid
        io
      end

      # Waits until the main thread of process +pid+ sleeps in the kernel, or
      # +timeout+ seconds have passed; true if it does.
      def wait_until_blocked(pid, timeout = SOON)
        deadline = now + timeout
        until Measure::Procfs.state(pid) == "S"
          return false if now > deadline

          sleep 0.0005
        end
        true
      end

      # Waits until +thread+ shows the status of a thread that waits, outside
      # the lock or in one of the interpreter's own waits; false if it ends
      # or +timeout+ seconds pass first.
      def wait_until_asleep(thread, timeout = SOON)
        deadline = now + timeout
        until thread.status == "sleep"
          return false if !thread.alive? || now > deadline

          Thread.pass
        end
        true
      end

      def native_threads(pid) = Measure::Procfs.native_threads(pid)

      # The one notification byte on +reader+, or nil if none came in time.
      def notification(reader, timeout)
        reader.read_nonblock(1) if reader.wait_readable(timeout)
      end

      def expect_notification(reader)
        raise Failure, "ubf_async_safe sent no notification byte within #{SOON} s" unless notification(reader, SOON) == "\0"
      end

      # A thread waiting in ubf_async_safe on +writer+, and the byte it sent
      # (nil if none came within +timeout+): once that has come, the thread
      # is outside the lock.
      def waiter(reader, writer, timeout = SOON)
        waiting = thread { Bug::Thread.ubf_async_safe(writer.fileno) }
        [waiting, notification(reader, timeout)]
      end

      # Seconds from +kind+ of interrupt to the return of a thread waiting in
      # +wait+ (a key of WAITS), once it has been seen to wait; the interrupt
      # comes at a random point of a pass. A Timeout, whose limit is shorter
      # than a busy machine may take to look, is not waited for. A thread still
      # there SOON seconds after its interrupt is a Failure.
      def interrupt_latency(kind, wait, pipes)
        what = Harness.label(wait)
        block = -> { WAITS.fetch(wait).call.call(pipes) }
        returned = nil
        if kind == "timeout"
          limit = TIMEOUT + (rand * POLL)
          deadline = nil
          waiting = thread do
            deadline = now + limit
            Timeout.timeout(limit) { block.call }
          rescue Timeout::Error
            nil
          ensure
            returned = now
          end
          finish(waiting, kind, what)
          return returned - deadline
        end

        waiting = thread do
          block.call
        ensure
          returned = now
        end
        if wait == "ubf_async_safe"
          expect_notification(pipes.reader)
        elsif !wait_until_asleep(waiting)
          raise Failure, "#{what} did not start to wait"
        end
        sleep(rand * POLL)
        start = now
        INTERRUPTS.fetch(kind).call(waiting)
        finish(waiting, kind, what)
        returned - start
      ensure
        pipes.reader.read_nonblock(64, exception: false)
      end

      # Settles a measured thread: its interrupt's own error is how it was
      # meant to end; any other is raised.
      def finish(waiting, kind, what)
        ended, outcome = settle(waiting, SOON)
        raise Failure, "#{Harness.label(kind)} did not end #{what} within #{SOON} s" unless ended
        raise outcome if outcome.is_a?(Exception) && !outcome.is_a?(Measure::Interruptibility::Raised)
      end
    end
  end
end
