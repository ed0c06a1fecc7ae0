# frozen_string_literal: true

require_relative "clock"
require_relative "procfs"

module CallWithoutGvl
  module Measure
    # Runs a command as a child process under a deadline, and takes down
    # everything it started, however the run ends.
    #
    # - The child runs in a process group of its own, with a parent-death
    #   signal (see .with_parent_death): killed outright, we take it with us.
    # - We are a child subreaper: what it starts and abandons becomes ours,
    #   and a final sweep kills and reaps the child's group, everything below
    #   the child, and whatever it left to us.
    # - Its output is kept within bounds: the first and the last KEEP / 2
    #   bytes, whatever they are.
    # - With +reply+, descriptor 3 carries one message back: its length in
    #   decimal, a newline, then that many bytes. A complete message is kept
    #   even if something the child started holds the descriptor open.
    #
    # Call it from a thread that outlives the child: the parent-death signal
    # follows the thread that started it.
    class Child
      include Clock

      REPLY_FD = 3
      KEEP = 1 << 16
      REPLY_MAX = 16 << 20
      AFTER_REPLY = 2 # seconds a child may take to exit once its reply is in
      POLL = 0.005 # seconds between looks at whether the child has exited

      # How a run ended: the child's exit +status+ (nil if it had to be
      # killed: it +overran+ its deadline, or sat on after its reply), its
      # +output+ (bounded, binary), its +reply+ or why there is none
      # (+unreadable+), and the seconds it took.
      Ended = Struct.new(:status, :overran, :output, :reply, :unreadable, :seconds, keyword_init: true)

      # Output within +limit+ bytes: the first half, the last half, and how
      # much was left out between.
      class Kept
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

      # One length-prefixed message, taken in as its bytes come.
      class Reply
        attr_reader :message, :unreadable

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
          return refuse(nil, "a reply of #{length} bytes, more than #{REPLY_MAX}") if length > REPLY_MAX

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

      class << self
        def run(command, deadline:, **options) = new(command, deadline: deadline, **options).run

        # Writes +message+ (a String) as the reply, in a child.
        def reply(message)
          io = IO.for_fd(REPLY_FD, autoclose: false)
          io.write("#{message.bytesize}\n", message)
          io.flush
        end

        # Makes this process a child subreaper, once: a process that our
        # children start and leave behind becomes ours, not init's.
        def subreaper!
          return if defined?(@subreaper)

          @subreaper = begin
            require "fiddle"
            prctl = Fiddle::Function.new(Fiddle::Handle::DEFAULT["prctl"], [Fiddle::TYPE_INT] + ([Fiddle::TYPE_LONG] * 4),
                                         Fiddle::TYPE_INT)
            prctl.call(36, 1, 0, 0, 0).zero? # PR_SET_CHILD_SUBREAPER
          rescue LoadError, Fiddle::DLError
            false
          end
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
      end

      # +output+: :stderr keeps the child's stderr (its stdout goes nowhere),
      # :both keeps the two together. +spawn+ options go to Process.spawn.
      def initialize(command, deadline:, reply: false, output: :stderr, **spawn)
        @command = command
        @deadline = deadline
        @reply = Reply.new if reply
        @output = output
        @spawn = spawn
        @kept = Kept.new
      end

      def run
        Child.subreaper!
        started = now
        pipes = { kept: IO.pipe }
        pipes[:reply] = IO.pipe if @reply
        ours = Procfs.all.select { _1.ppid == Process.pid }.map(&:pid)
        pid = nil
        # An interrupt (Ctrl-C) must not come between the child's start and
        # the assignment that lets the ensure below take it down: a deferred
        # one is raised as the block ends, so the assignment is inside it.
        wrapper = Child.with_parent_death&.then { [*_1, Process.pid.to_s] }
        Thread.handle_interrupt(Object => :never) { pid = Process.spawn(*wrapper, *@command, **redirects(pipes)) }
        born = Procfs.stat(pid)&.started || 0
        pipes.each_value { |_, writer| writer.close }
        overran = watch(pid, started + @deadline, pipes)
        status = take_down(pid, born, ours)
        pid = nil
        Ended.new(status: overran ? nil : status, overran: overran == :deadline, output: @kept.to_s,
                  reply: @reply&.message, unreadable: @reply && (@reply.unreadable || @reply.ended), seconds: now - started)
      ensure
        begin
          take_down(pid, born || 0, ours || []) if pid
        rescue Errno::ECHILD # reaped already, on the way here
          nil
        end
        pipes&.each_value { |ios| ios.each { _1.close unless _1.closed? } }
      end

      private

      def redirects(pipes)
        out = @output == :both ? pipes[:kept].last : File::NULL
        options = { in: File::NULL, out: out, err: pipes[:kept].last, pgroup: true, **@spawn }
        options[REPLY_FD] = pipes[:reply].last if @reply
        options
      end

      # Takes in the output and the reply until the child exits (a zombie, not
      # yet reaped); nil then, or :deadline if it overran, or :sat_on if it
      # would not exit after its reply.
      def watch(pid, deadline, pipes)
        open = { pipes[:kept].first => @kept }
        open[pipes[:reply].first] = @reply if @reply
        replied = nil
        loop do
          return nil if Procfs.state(pid) == "Z"
          return :sat_on if replied && now > replied + AFTER_REPLY

          left = deadline - now
          return :deadline if left <= 0

          take_in(open, [left, POLL].min)
          replied ||= now if @reply&.complete?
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

      # Kills the child's group and everything below the child or left to
      # us since it started (but the children we had before it), reaps them,
      # and returns the child's exit status.
      def take_down(pid, born, ours)
        kill(-pid, pid)
        # Leftovers go before the child is reaped, while its pid, and so the
        # group's id, cannot be taken by another.
        3.times do
          processes = Procfs.all
          left = processes.select { _1.ppid == Process.pid && _1.pid != pid && _1.started >= born && !ours.include?(_1.pid) }
          doomed = Procfs.descendants([pid, *left.map(&:pid)], processes) | left.map(&:pid)
          break if doomed.empty?

          kill(*doomed)
          left.each { reap(_1.pid) }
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
