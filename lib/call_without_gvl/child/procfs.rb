# frozen_string_literal: true

module CallWithoutGvl
  module Child
    # Processes as Linux's /proc shows them.
    module Procfs
      # What /proc/PID/stat says of a process: its state letter ("R", "S",
      # "Z", ...) and its parent.
      Stat = Struct.new(:pid, :state, :ppid)

      module_function

      def mounted? = File.directory?("/proc/self/task")

      # The process's Stat, or nil once it is gone. The command name comes in
      # brackets and may hold anything, brackets and spaces included: the
      # fields are counted from the last closing one.
      def stat(pid)
        fields = File.read("/proc/#{pid}/stat").rpartition(")").last.split
        Stat.new(pid, fields[0], Integer(fields[1]))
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

      def native_threads(pid) = Dir.children("/proc/#{pid}/task").size
    end
  end
end
