# frozen_string_literal: true

require "json"
require "rbconfig"
require_relative "harness"

module CallWithoutGvl
  module Probe
    # Runs one measurement in a child interpreter of its own, under a
    # deadline. A wait that keeps the lock stops every thread of its process,
    # watchdogs included, so only another process can bound it: on overrun
    # the child's whole process group is killed.
    #
    # The child sends its result as one JSON object on descriptor 3, so that
    # whatever a measured call prints cannot get in the way.
    class Isolation
      LIB_DIR = File.expand_path("../..", __dir__)
      RESULT_FD = 3
      # The child's own children must not hold the result pipe open.
      PRELUDE = "IO.for_fd(#{RESULT_FD}, autoclose: false).close_on_exec = true\n"

      # What came back from one child: its +result+ (a Hash) or the +error+
      # that stands in for it, and the wall time it took.
      Outcome = Struct.new(:result, :error, :seconds)

      attr_reader :deadline

      # +deadline+ in seconds; +load_path+ and +requires+ are added to the
      # child's command line before the child's own script is loaded.
      def initialize(deadline:, load_path: [], requires: [])
        @deadline = deadline
        @load_path = load_path
        @requires = requires
      end

      # What an overrun most likely means, unless the caller knows better.
      KEEPS_LOCK = "a wait that keeps the lock stops every thread"

      # Runs +script+ (Ruby source that must call Isolation.reply with a Hash)
      # with +args+ in ARGV. +overrun_cause+ says what an overrun most likely
      # means.
      def run(script, *args, overrun_cause: KEEPS_LOCK)
        started = clock
        reader, writer = IO.pipe
        errors, errors_writer = IO.pipe
        command = [RbConfig.ruby, "-I", EXTENSION_DIR, "-I", LIB_DIR, *@load_path.flat_map { ["-I", _1] },
                   *["call_without_gvl/probe/isolation", *@requires].flat_map { ["-r", _1] }, "-e", PRELUDE + script, "--", *args]
        # An interrupt (Ctrl-C) must not come between the child's start and
        # the assignment that lets the ensure below take it down: a deferred
        # one is raised as the block ends, so the assignment is inside it.
        pid = nil
        Thread.handle_interrupt(Object => :never) do
          pid = Process.spawn(*command, RESULT_FD => writer, out: File::NULL, err: errors_writer, in: File::NULL, pgroup: true)
        end
        [writer, errors_writer].each(&:close)
        output, stderr, finished = collect(reader, errors, started + @deadline)
        # Leftovers of the group (a grandchild) go before the child is reaped,
        # while its pid, and so the group's id, cannot be taken by another.
        exited = finished && exited?(pid, started + @deadline)
        kill_group(pid)
        _, status = Process.wait2(pid)
        pid = nil
        drain(errors, stderr)
        Outcome.new(*interpret(output, stderr, exited && status, overrun_cause), clock - started)
      ensure
        if pid
          kill_group(pid)
          Process.wait(pid)
        end
        [reader, writer, errors, errors_writer].each { |io| io&.close unless io&.closed? }
      end

      # In the child: sends +result+ and leaves at once. Threads still
      # stuck in native code would hold up a normal exit.
      def self.reply(result)
        io = IO.for_fd(RESULT_FD, autoclose: false)
        io.write(JSON.generate(result))
        io.flush
        exit!(0)
      end

      private

      def clock = Process.clock_gettime(Process::CLOCK_MONOTONIC)

      # Reads the result until its pipe ends, and what stderr has by then
      # (the rest comes once the child is gone); finished is false if the
      # deadline came first.
      def collect(reader, errors, deadline)
        output = +""
        stderr = +""
        open = { reader => output, errors => stderr }
        while open.key?(reader)
          left = deadline - clock
          return [output, stderr, false] if left <= 0

          ready, = IO.select(open.keys, nil, nil, left)
          ready&.each do |io|
            chunk = io.read_nonblock(1 << 16, exception: false)
            next if chunk == :wait_readable

            chunk ? open[io] << chunk : open.delete(io)
          end
        end
        [output, stderr, true]
      end

      # What is left in +io+, up to its end, after +text+.
      def drain(io, text)
        while (chunk = io.read_nonblock(1 << 16, exception: false)).is_a?(String)
          text << chunk
        end
      end

      # Waits, until +deadline+, for the child to exit (to become a zombie
      # that is not yet reaped).
      def exited?(pid, deadline)
        loop do
          return true if File.read("/proc/#{pid}/stat")[/\) (\S)/, 1] == "Z"
          return false if clock > deadline

          sleep 0.002
        end
      end

      # The child and whatever of its process group is left.
      def kill_group(pid)
        [-pid, pid].each do |target|
          Process.kill(:KILL, target)
        rescue Errno::ESRCH, Errno::EPERM
          nil
        end
      end

      def interpret(output, stderr, status, overrun_cause)
        return [nil, "did not finish within #{format('%g', @deadline)} s: #{overrun_cause}"] unless status

        unless output.empty?
          result = begin
            JSON.parse(output)
          rescue JSON::ParserError
            nil
          end
          return [result, result["error"]] if result.is_a?(Hash)
        end
        [nil, "#{ending(status)} without a result#{detail(stderr)}"]
      end

      def ending(status)
        if status.signaled?
          "its interpreter crashed (SIG#{Signal.signame(status.termsig)})"
        else
          "its interpreter exited with status #{status.exitstatus}"
        end
      end

      # The telling line of what the child printed: the interpreter's report
      # of a crash or a sanitizer's report, or else of an error, or else its
      # last line.
      def detail(stderr)
        lines = stderr.scrub.lines.map(&:strip).reject(&:empty?)
        line = lines.find { |l| l.match?(/\[BUG\]|ERROR: \w+Sanitizer|runtime error: /) } ||
               lines.find { |l| l.match?(/\(\w+(::\w+)*\)\z/) } || lines.last
        line ? ": #{line[0, 200]}" : ""
      end
    end
  end
end
