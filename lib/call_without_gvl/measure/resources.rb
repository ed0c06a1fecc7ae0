# frozen_string_literal: true

require_relative "clock"

module CallWithoutGvl
  module Measure
    # A measurement that could not be made: a wait that did not start, or
    # did not end.
    class Failure < StandardError; end

    # The threads, pipes and child processes a measurement starts, which
    # #release_all takes down again.
    module Resources
      include Clock

      TAKE_DOWN = 0.5 # seconds a thread of ours may take to end once killed

      def resources
        @resources ||= { threads: [], ios: [], pids: [] }
      end

      # A thread whose exception surfaces only in #settle (or #join).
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

      # Whether +thread+ ends within +seconds+, however it ends, and with
      # what: [true, its value or the exception that ended it], or [false,
      # nil].
      def settle(thread, seconds)
        return [false, nil] unless thread.join(seconds)

        [true, thread.value]
      rescue Exception => e # how it ended is the answer
        [true, e]
      end

      # Takes down what the measurements started, giving the threads +grace+
      # seconds in all to end; returns those that did not, which are stuck
      # in native code.
      def release_all(grace)
        threads, ios, pids = resources.values_at(:threads, :ios, :pids)
        deadline = now + grace
        threads.each(&:kill).each { settle(_1, [deadline - now, 0].max) }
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
    end

    # A CPU-bound thread that counts, and how fast.
    module Counter
      include Resources

      # The rate, per second, of a CPU-bound counter in another thread over
      # the +window+ seconds that start as the block does; the block is given
      # the time the window ends, and should last that long.
      def counter_rate(window, &) = counter(window, &).first

      # The counter's rate, as for #counter_rate, and the longest stretch
      # between two of its looks at the clock: the longest it was kept from
      # running, by a thread that held the lock or by the machine. With
      # +settled+, the window goes on past +window+ until +settled+ says so,
      # for +longest+ seconds in all at most: the calls begun in it are
      # counted whole.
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
      def counter(window, settled: nil, longest: window)
        count = 0
        opened = ends = nil
        reached = nil # the count, and the time, at the counter's last look at the clock
        gap = 0.0
        counter = thread("call_without_gvl: a counter") do
          looked = now
          count = 1
          Thread.pass # hand the lock straight back, rather than keep it a whole time slice
          loop do
            count += 1
            next unless (count & 1023).zero?

            Thread.pass if (count & 0xffff).zero? # every few milliseconds
            # It looks before the window too: a stretch it is kept from
            # running that began before the window counts from its last look.
            t = now
            gap = t - looked if ends && t - looked > gap
            looked = t
            next unless ends

            reached = [count, t]
            break if t >= ends && (settled.nil? || t >= opened + longest || settled.call)
          end
        end
        Thread.pass until count.positive?
        before = count
        opened = now
        reached = [count, opened]
        ends = opened + window
        yield ends
        # Its last look, once whatever keeps it from running lets it: a
        # stretch that ends after the window counts whole.
        counter.join
        counted, last = reached
        [last > opened ? (counted - before) / (last - opened) : 0.0, gap]
      ensure
        counter&.kill&.join
      end
    end
  end
end
