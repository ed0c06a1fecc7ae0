# frozen_string_literal: true

require "io/wait"
require "rbconfig"
require "timeout"
require_relative "extension"
require_relative "procfs"
require_relative "table"

module CallWithoutGvl
  module Probe
    # A measurement that could not be made: a wait that did not start, or
    # did not end.
    class Failure < StandardError; end

    # Raised into waiting threads by the Thread#raise measurements.
    class Interruption < StandardError; end

    # The pieces every measurement is made of: clocks, a CPU-bound counter,
    # waits and the interrupts that end them, and the threads, pipes and
    # child processes they need, which #release_all takes down again.
    module Harness
      POLL = 0.010 # ubf_async_safe's pass
      LONG = 60 # a wait that only an interrupt ends
      SOON = 5 # what a wait's start or end may take, at most

      # The pipes of a latency measurement: +reader+ and +writer+ carry
      # ubf_async_safe's notification byte, +idle+ never becomes readable.
      Pipes = Struct.new(:reader, :writer, :idle)

      # Waits that a thread can be interrupted in.
      WAITS = {
        "ubf_async_safe" => ->(pipes) { Bug::Thread.ubf_async_safe(pipes.writer.fileno) },
        "runnable_sleep" => ->(_) { Bug::Thread.runnable_sleep(LONG) },
        # The interpreter's own wait that RUBY_UBF_IO's kind of unblocking
        # ends: a signal to the thread, under either scheduler.
        "io_select" => ->(pipes) { IO.select([pipes.idle]) },
        "sleep" => ->(_) { sleep }
      }.freeze

      INTERRUPTS = {
        "wakeup" => ->(t) { t.wakeup },
        "kill" => ->(t) { t.kill },
        "raise" => ->(t) { t.raise(Interruption) },
        "timeout" => nil # raised by Timeout itself, see #interrupt_latency
      }.freeze

      TIMEOUT = 0.02 # a Timeout's limit, plus up to one pass

      def now = Process.clock_gettime(Process::CLOCK_MONOTONIC)

      def elapsed
        start = now
        yield
        now - start
      end

      def cpu_time
        clock = Process::CLOCK_PROCESS_CPUTIME_ID
        start = Process.clock_gettime(clock)
        yield
        Process.clock_gettime(clock) - start
      end

      def resources
        @resources ||= { threads: [], ios: [], pids: [] }
      end

      # A thread whose exception surfaces only in #join or #value.
      def thread(name = nil, &block)
        started = Thread.new do
          Thread.current.report_on_exception = false
          Thread.current.name = name if name
          block.call
        end
        resources[:threads] << started
        started
      end

      def pipe
        ios = IO.pipe
        resources[:ios].concat(ios)
        ios
      end

      def latency_pipes = Pipes.new(*pipe, pipe.first)

      # A fresh interpreter with the extension loaded, running +script+ with
      # +args+ in ARGV; its stdout and stderr come back through the pipe.
      def ruby_child(script, *args)
        command = [RbConfig.ruby, "-I", Extension.dir, "-rcall_without_gvl", "-e", script, "--", *args.map(&:to_s)]
        io = IO.popen(command, err: %i[child out])
        resources[:ios] << io
        resources[:pids] << io.pid
        io
      end

      # Takes down what the measurements started, giving the threads +grace+
      # seconds in all to end; returns those that did not, which are stuck
      # in native code.
      def release_all(grace = SOON)
        threads, ios, pids = resources.values_at(:threads, :ios, :pids)
        deadline = now + grace
        threads.each(&:kill).each do |t|
          t.join([deadline - now, 0].max)
        rescue Exception # how the thread ended was the measurement's business
          nil
        end
        stuck = threads.select(&:alive?)
        pids.each do |pid|
          Process.kill(:KILL, pid)
          Process.wait(pid)
        rescue Errno::ESRCH, Errno::ECHILD
          nil
        end
        ios.each { |io| io.close unless io.closed? }
        resources.each_value(&:clear)
        stuck
      end

      # Waits until the main thread of process +pid+ sleeps in the kernel, or
      # +timeout+ seconds have passed; true if it does.
      def wait_until_blocked(pid, timeout = SOON)
        deadline = now + timeout
        until Procfs.state(pid) == "S"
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

      def native_threads(pid) = Procfs.native_threads(pid)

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

      # The rate, per second, of a CPU-bound counter in another thread over
      # the +window+ seconds that start as the block does; the block is given
      # the time the window ends, and should last that long.
      def counter_rate(window, &) = counter(window, &).first

      # The counter's rate, as for #counter_rate, and the longest stretch
      # between two of its looks at the clock: the longest it was kept from
      # running, by a thread that held the lock or by the machine.
      #
      # The counter keeps the time itself, now and then as it counts: a count
      # read from the main thread once the block is over would come only when
      # the main thread has the lock back, which it may wait a whole time slice
      # for while the counter runs alone. And every few milliseconds it hands
      # the lock to any thread that waits for it: so beside a thread that
      # keeps the lock it gets next to nothing, not its share of the
      # interpreter's time slices, which differs from one scheduler and
      # machine to the next; beside one that waits outside the lock it runs at
      # its full rate, even if that thread comes back for the lock often.
      def counter(window)
        count = 0
        ends = nil
        reached = nil # the count at the counter's last look at the clock before the end
        gap = 0.0
        counter = thread do
          count = 1
          Thread.pass # hand the lock straight back, rather than keep it a whole time slice
          looked = nil
          loop do
            count += 1
            next unless (count & 1023).zero?

            Thread.pass if (count & 0xffff).zero? # every few milliseconds
            next unless ends

            t = now
            gap = t - looked if looked && t - looked > gap
            looked = t
            break if t >= ends

            reached = count
          end
        end
        Thread.pass until count.positive?
        reached = before = count
        ends = now + window
        yield ends
        [(reached - before) / window, gap]
      ensure
        counter&.kill&.join
      end

      # Seconds from +kind+ of interrupt to the return of a thread waiting in
      # +wait+ (a key of WAITS), once it has been seen to wait; the interrupt
      # comes at a random point of a pass. A Timeout, whose limit is shorter
      # than a busy machine may take to look, is not waited for. A thread still
      # there SOON seconds after its interrupt is a Failure.
      def interrupt_latency(kind, wait, pipes)
        what = Probe.label(wait)
        block = -> { WAITS.fetch(wait).call(pipes) }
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
        else
          wait_until_asleep(waiting) or raise Failure, "#{what} did not start to wait"
        end
        sleep(rand * POLL)
        start = now
        INTERRUPTS.fetch(kind).call(waiting)
        finish(waiting, kind, what)
        returned - start
      ensure
        pipes.reader.read_nonblock(64, exception: false)
      end

      # Joins a measured thread, whatever it ended with.
      def finish(waiting, kind, what)
        begin
          returned = waiting.join(SOON)
        rescue Interruption
          returned = true
        end
        raise Failure, "#{Probe.label(kind)} did not end #{what} within #{SOON} s" unless returned
      end
    end
  end
end
