# frozen_string_literal: true

require "io/wait"
require "rbconfig"
require "call_without_gvl"

module CallWithoutGvl
  module Probe
    # Where the loaded extension lives, so that child interpreters load the
    # very same object.
    EXTENSION_DIR = File.dirname($LOADED_FEATURES.find { |f| f.end_with?("/call_without_gvl.so") })

    # The pieces every measurement is made of: clocks, a CPU-bound counter,
    # waiting threads, and the threads, pipes and child processes they need,
    # which #release_all takes down again.
    module Harness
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
      def thread(&block)
        started = Thread.new do
          Thread.current.report_on_exception = false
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

      # A fresh interpreter with the extension loaded, running +script+ with
      # +args+ in ARGV; its stdout and stderr come back through the pipe.
      def ruby_child(script, *args)
        command = [RbConfig.ruby, "-I", EXTENSION_DIR, "-rcall_without_gvl", "-e", script, "--", *args.map(&:to_s)]
        io = IO.popen(command, err: %i[child out])
        resources[:ios] << io
        resources[:pids] << io.pid
        io
      end

      def release_all(grace = 5)
        threads, ios, pids = resources.values_at(:threads, :ios, :pids)
        threads.each(&:kill).each do |t|
          t.join(grace)
        rescue Exception # how the thread ended was the measurement's business
          nil
        end
        pids.each do |pid|
          Process.kill(:KILL, pid)
          Process.wait(pid)
        rescue Errno::ESRCH, Errno::ECHILD
          nil
        end
        ios.each { |io| io.close unless io.closed? }
        resources.each_value(&:clear)
      end

      # Waits until the main thread of process +pid+ sleeps in the kernel, or
      # +timeout+ seconds have passed; true if it does.
      def wait_until_blocked(pid, timeout = 5)
        deadline = now + timeout
        until File.read("/proc/#{pid}/stat")[/\) (\S)/, 1] == "S"
          return false if now > deadline

          sleep 0.0005
        end
        true
      end

      def native_threads(pid) = Dir.children("/proc/#{pid}/task").size

      # The one notification byte on +reader+, or nil if none came in time.
      def notification(reader, timeout)
        reader.read_nonblock(1) if reader.wait_readable(timeout)
      end

      # A thread waiting in ubf_async_safe on +writer+, and the byte it sent
      # (nil if none came within +timeout+): once that has come, the thread
      # is outside the lock.
      def waiter(reader, writer, timeout = 5)
        waiting = thread { Bug::Thread.ubf_async_safe(writer.fileno) }
        [waiting, notification(reader, timeout)]
      end

      # How far a CPU-bound counter in another thread gets while the block
      # runs, and over how many seconds.
      def counter_progress
        count = 0
        counter = thread { loop { count += 1 } }
        Thread.pass until count.positive?
        before = count
        start = now
        yield
        [count - before, now - start]
      ensure
        counter&.kill&.join
      end
    end
  end
end
