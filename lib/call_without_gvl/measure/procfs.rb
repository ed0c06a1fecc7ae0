# frozen_string_literal: true

module CallWithoutGvl
  module Measure
    # Processes as Linux's /proc shows them.
    module Procfs
      # What /proc/PID/stat says of a process: its state letter ("R", "S",
      # "Z", ...), its parent, and when it started (in clock ticks since
      # boot).
      Stat = Struct.new(:pid, :state, :ppid, :started)

      module_function

      def mounted? = File.directory?("/proc/self/task")

      # The process's Stat, or nil once it is gone. The command name comes in
      # brackets and may hold anything, brackets and spaces included: the
      # fields are counted from the last closing one.
      def stat(pid)
        fields = File.read("/proc/#{pid}/stat").rpartition(")").last.split
        Stat.new(pid, fields[0], Integer(fields[1]), Integer(fields[19]))
      rescue Errno::ENOENT, Errno::ESRCH
        nil
      end

      def state(pid) = stat(pid)&.state

      # Whether the process runs: it exists and is not a zombie.
      def running?(pid) = !%w[Z X].include?(state(pid) || "X")

      # Every process there is.
      def all = Dir.children("/proc").grep(/\A\d+\z/).filter_map { stat(Integer(_1)) }

      # The processes below +roots+ (pids), at any depth, in +processes+.
      def descendants(roots, processes = all)
        children = processes.group_by(&:ppid)
        found = []
        queue = roots.dup
        while (pid = queue.shift)
          (children[pid] || []).each do |child|
            next if found.include?(child.pid)

            found << child.pid
            queue << child.pid
          end
        end
        found
      end

      # The calling thread's time off the processor while it could have run
      # (waiting for one, on a loaded machine), from one look to the next.
      class Delay
        def initialize = look

        # Seconds since the last look, or nil where the kernel keeps no such
        # figure or the thread moved to another native thread meanwhile.
        def since
          before = [@tid, @delay]
          look
          @delay - before.last if before.first == @tid && before.last && @delay
        end

        private

        def look
          @tid = Thread.current.native_thread_id
          @delay = @tid && Procfs.schedstat(@tid)&.last
        end
      end

      def native_threads(pid) = Dir.children("/proc/#{pid}/task").size

      # What the scheduler says of one of this process's native threads: the
      # seconds it has run on a processor, and the seconds it has waited for
      # one while it could run (schedstat); nil once it is gone, or where the
      # kernel keeps no such figures.
      def schedstat(tid)
        run, delay = File.read("/proc/self/task/#{tid}/schedstat").split
        [Integer(run) / 1e9, Integer(delay) / 1e9]
      rescue Errno::ENOENT, Errno::ESRCH, ArgumentError, TypeError
        nil
      end
    end
  end
end
