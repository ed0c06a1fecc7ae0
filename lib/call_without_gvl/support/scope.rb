# frozen_string_literal: true

require_relative "clock"
require_relative "stuck"

module CallWithoutGvl
  module Support
    # What a measurement starts, taken down again when it is over, however it
    # ends: its threads, pipes and child processes.
    #
    #   Scope.open do |scope|
    #     worker = scope.thread("call_without_gvl: the block") { ... }
    #     reader, writer = scope.pipe
    #   end
    #
    # A thread that does not end once killed is stuck in native code: it is
    # left to end when its call returns, and Stuck watches the exit for it.
    class Scope
      TAKE_DOWN = 0.5 # seconds a thread of ours may take to end once killed

      # The threads it started, whether they still run or not.
      attr_reader :threads

      # Yields a scope, and takes down what it started once the block is
      # over, giving its threads +grace+ seconds in all to end.
      def self.open(grace: TAKE_DOWN)
        scope = new
        yield scope
      ensure
        scope&.close(grace)
      end

      # Whether +thread+ ends within +seconds+, however it ends, and with
      # what: [true, its value or the exception that ended it], or [false,
      # nil].
      def self.ending(thread, seconds)
        return [false, nil] unless thread.join(seconds)

        [true, thread.value]
      rescue Exception => e # how it ended is the answer
        [true, e]
      end

      def initialize
        @threads = []
        @ios = []
        @pids = []
      end

      # A thread whose exception surfaces only in Scope.ending (or #join).
      def thread(name = nil, &block)
        started = Thread.new do
          Thread.current.report_on_exception = false
          Thread.current.name = name if name
          block.call
        end
        @threads << started
        started
      end

      def pipe = adopt(*IO.pipe)

      # +ios+ (the same, or an Array of them), closed with the scope. The
      # process behind a pipe from IO.popen is killed first: closing waits
      # for it.
      def adopt(*ios)
        @ios.concat(ios)
        ios.one? ? ios.first : ios
      end

      # A child process of ours, killed and reaped with the scope.
      def child(pid) = @pids << pid

      # Kills +thread+ and gives it TAKE_DOWN seconds: whether it ended. One
      # that did not is left to the scope's close.
      def take_down(thread)
        thread.kill
        Scope.ending(thread, TAKE_DOWN).first
      end

      # Takes down what it started, giving its threads +grace+ seconds in all
      # to end; those that do not are stuck, and left to Stuck.
      def close(grace = TAKE_DOWN)
        deadline = Clock.now + grace
        @threads.each(&:kill).each { Scope.ending(_1, [deadline - Clock.now, 0].max) }
        @threads.select(&:alive?).each { Stuck.add(_1) }
        @pids.each do |pid|
          Process.kill(:KILL, pid)
          Process.wait(pid)
        rescue Errno::ESRCH, Errno::ECHILD
          nil
        end
        @ios.reject(&:closed?).each do |io|
          begin
            Process.kill(:KILL, io.pid) if io.pid
          rescue Errno::ESRCH
            nil
          end
          io.close
        end
        [@threads, @ios, @pids].each(&:clear)
      end
    end
  end
end
