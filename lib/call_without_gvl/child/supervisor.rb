# frozen_string_literal: true

require "securerandom"
require_relative "../support/clock"
require_relative "procfs"

module CallWithoutGvl
  module Child
    # Runs a command as a child process under a deadline, and takes down
    # everything it started, however the run ends, and nothing else.
    #
    # - The child runs in a process group of its own, with a parent-death
    #   signal (see .with_parent_death): killed outright, we take it with us.
    # - Every process it starts carries a mark of this run in its
    #   environment. While it runs we are a child subreaper: what it starts
    #   and abandons becomes ours, not init's. A final sweep kills the
    #   child's group, everything below the child, and every process that
    #   carries the mark, and reaps those that are ours. No other process is
    #   touched, the caller's other children included.
    # - Its output is kept within bounds: the first and the last KEEP / 2
    #   bytes, whatever they are.
    # - With +reply+, descriptor REPLY_FD carries one message back (see
    #   Reply). A complete message is kept even if something the child
    #   started holds the descriptor open; one that cannot be read stops the
    #   child at once.
    #
    # Call it from a thread that outlives the child: the parent-death signal
    # follows the thread that started it.
    class Supervisor
      REPLY_FD = 3
      # The environment variable that marks the processes of a run: the runs
      # it is under, nested ones included, by their tokens.
      MARK = "CALL_WITHOUT_GVL_CHILD"
      KEEP = 1 << 16
      AFTER_REPLY = 2 # seconds a child may take to exit once its reply is in
      POLL = 0.005 # seconds between looks at whether the child has exited

      # How a run ended: the child's exit +status+ (nil if it had to be
      # +stopped+: :deadline when it overran its deadline, :sat_on when it
      # sat on after its reply, :unreadable when its reply could not be
      # read), its +output+ (bounded, binary), its +reply+ or why there is
      # none (+unreadable+), and the seconds it took.
      Result = Struct.new(:status, :stopped, :output, :reply, :unreadable, :seconds, keyword_init: true) do
        def overran = stopped == :deadline
      end

      # Output within +limit+ bytes: the first half, the last half, and how
      # much was left out between.
      class Output
        def initialize(limit = KEEP)
          @half = limit / 2
          @head = +"".b
          @tail = +"".b
          @dropped = 0
        end

        def <<(chunk)
          chunk = chunk.b
          room = @half - @head.bytesize
          if room.positive?
            @head << chunk.byteslice(0, room)
            chunk = chunk.byteslice(room..) || +""
          end
          @tail << chunk
          return self if @tail.bytesize <= @half

          @dropped += @tail.bytesize - @half
          @tail = @tail.byteslice(-@half..)
          self
        end

        def to_s = @dropped.zero? ? @head + @tail : "#{@head}\n[#{@dropped} bytes left out]\n#{@tail}".b
      end

      # One message, taken in as its bytes come: its length in decimal, a
      # newline, then that many bytes.
      class Reply
        MAX = 16 << 20

        attr_reader :message, :unreadable

        # Writes +message+ (a String) as the reply, in a child.
        def self.write(message)
          io = IO.for_fd(REPLY_FD, autoclose: false)
          io.write("#{message.bytesize}\n", message)
          io.flush
        end

        def initialize
          @bytes = +"".b
        end

        def complete? = !@message.nil?

        def done? = complete? || !@unreadable.nil?

        def <<(chunk)
          return self if done?

          @bytes << chunk
          header, newline, body = @bytes.partition("\n")
          if newline.empty?
            refuse(header) if header.bytesize > 20 || !header.match?(/\A\d*\z/)
            return self
          end
          return refuse(header) unless header.match?(/\A\d{1,20}\z/)

          length = Integer(header, 10)
          return refuse(nil, "a reply of #{length} bytes, more than #{MAX}") if length > MAX

          @message = body.byteslice(0, length) if body.bytesize >= length
          self
        end

        # Why what came is no whole message, once the channel has closed.
        def ended
          return @unreadable if done? || @bytes.empty?

          @unreadable = "an incomplete reply (#{@bytes.bytesize} bytes)"
        end

        private

        def refuse(start, why = nil)
          @unreadable = why || "an unreadable reply, beginning #{start.byteslice(0, 40).inspect}"
          self
        end
      end

      @subreapers = Thread::Mutex.new
      @subreaping = 0

      class << self
        def run(command, deadline:, **options) = new(command, deadline: deadline, **options).run

        # Runs the block with this process a child subreaper: a process that
        # our children start and leave behind becomes ours, not init's. Runs
        # may overlap: the last to end makes it an ordinary process again.
        def subreaping
          @subreapers.synchronize { subreaper(1) if (@subreaping += 1) == 1 }
          yield
        ensure
          @subreapers.synchronize { subreaper(0) if (@subreaping -= 1).zero? }
        end

        # Whether process +pid+ carries the mark of the run whose token is
        # +token+.
        def marked?(pid, token)
          File.binread("/proc/#{pid}/environ").split("\0").any? do |variable|
            name, value = variable.split("=", 2)
            name == MARK && value.split(":").include?(token)
          end
        rescue SystemCallError
          false
        end

        # What starts the child with a parent-death signal: setpriv
        # (util-linux) sets it, then a shell execs the command only if we are
        # still its parent. Had we died before setpriv set it, the signal
        # would never come: the shell sees another parent, and the child ends.
        def with_parent_death
          return @with_parent_death if defined?(@with_parent_death)

          path = ENV.fetch("PATH", "").split(File::PATH_SEPARATOR).map { File.join(_1, "setpriv") }.find { File.executable?(_1) }
          @with_parent_death = path && [path, "--pdeathsig", "KILL", "--", "/bin/sh", "-c", 'test "$PPID" = "$0" && exec "$@"']
        end

        private

        def subreaper(on)
          @prctl ||= begin
            require "fiddle"
            arguments = [Fiddle::TYPE_INT] + ([Fiddle::TYPE_LONG] * 4)
            Fiddle::Function.new(Fiddle::Handle::DEFAULT["prctl"], arguments, Fiddle::TYPE_INT)
          rescue LoadError, Fiddle::DLError
            false
          end
          @prctl&.call(36, on, 0, 0, 0) # PR_SET_CHILD_SUBREAPER
        end
      end

      # +output+: :stderr keeps the child's stderr (its stdout goes nowhere),
      # :both keeps the two together. +spawn+ options go to Process.spawn.
      def initialize(command, deadline:, reply: false, output: :stderr, **spawn)
        @command = command
        @deadline = deadline
        @reply = Reply.new if reply
        @output = output
        @spawn = spawn
        @kept = Output.new
      end

      def run = Supervisor.subreaping { supervise }

      private

      def supervise
        started = Support::Clock.now
        pipes = { kept: IO.pipe }
        pipes[:reply] = IO.pipe if @reply
        pid = nil
        token = "#{Process.pid}.#{SecureRandom.hex(6)}"
        mark = { MARK => [ENV.fetch(MARK, nil), token].compact.join(":") }
        # An interrupt (Ctrl-C) must not come between the child's start and
        # the assignment that lets the ensure below take it down: a deferred
        # one is raised as the block ends, so the assignment is inside it.
        wrapper = Supervisor.with_parent_death&.then { [*_1, Process.pid.to_s] }
        Thread.handle_interrupt(Object => :never) { pid = Process.spawn(mark, *wrapper, *@command, **redirects(pipes)) }
        pipes.each_value { |_, writer| writer.close }
        stopped = watch(pid, started + @deadline, pipes)
        status = sweep(pid, token)
        pid = nil
        Result.new(status: stopped ? nil : status, stopped: stopped, output: @kept.to_s, reply: @reply&.message,
                   unreadable: @reply && (@reply.unreadable || @reply.ended), seconds: Support::Clock.now - started)
      ensure
        begin
          sweep(pid, token) if pid
        rescue Errno::ECHILD # reaped already, on the way here
          nil
        end
        pipes&.each_value { |ios| ios.each { _1.close unless _1.closed? } }
      end

      def redirects(pipes)
        out = @output == :both ? pipes[:kept].last : File::NULL
        options = { in: File::NULL, out: out, err: pipes[:kept].last, pgroup: true, **@spawn }
        options[REPLY_FD] = pipes[:reply].last if @reply
        options
      end

      # Takes in the output and the reply until the child exits (a zombie, not
      # yet reaped); nil then, or :deadline if it overran, :sat_on if it
      # would not exit after its reply, or :unreadable once its reply cannot
      # be read.
      def watch(pid, deadline, pipes)
        open = { pipes[:kept].first => @kept }
        open[pipes[:reply].first] = @reply if @reply
        replied = nil
        loop do
          return nil if Procfs.state(pid) == "Z"
          return :sat_on if replied && Support::Clock.now > replied + AFTER_REPLY
          return :unreadable if @reply&.unreadable

          left = deadline - Support::Clock.now
          return :deadline if left <= 0

          take_in(open, [left, POLL].min)
          replied ||= Support::Clock.now if @reply&.complete?
        end
      ensure
        take_in(open, 0) # what the pipes hold by now
      end

      # Reads what +open+'s pipes have, waiting up to +timeout+ seconds for
      # some; a pipe at its end, or whose reply is done, leaves +open+.
      def take_in(open, timeout)
        return sleep(timeout) if open.empty?

        ready, = IO.select(open.keys, nil, nil, timeout)
        ready&.each do |io|
          while (chunk = io.read_nonblock(1 << 16, exception: false)).is_a?(String)
            taker = open[io] << chunk
            break open.delete(io) if taker.is_a?(Reply) && taker.done?
          end
          open.delete(io) if chunk.nil?
        end
      end

      # Kills the child's group, everything below the child and every
      # process that carries the run's mark, reaps those that are ours, and
      # returns the child's exit status.
      def sweep(pid, token)
        kill(-pid, pid)
        # The others go before the child is reaped, while its pid, and so the
        # group's id, cannot be taken by another.
        3.times do
          processes = Procfs.all.reject { _1.pid == Process.pid || _1.pid == pid }
          marked = Procfs.descendants([pid], processes) | processes.map(&:pid).select { Supervisor.marked?(_1, token) }
          break if marked.empty?

          kill(*marked)
          processes.each { |process| reap(process.pid) if process.ppid == Process.pid && marked.include?(process.pid) }
        end
        _, status = Process.wait2(pid)
        status
      end

      def kill(*targets)
        targets.each do |target|
          Process.kill(:KILL, target)
        rescue Errno::ESRCH, Errno::EPERM
          nil
        end
      end

      def reap(pid)
        Process.wait(pid)
      rescue Errno::ECHILD
        nil
      end
    end
  end
end
