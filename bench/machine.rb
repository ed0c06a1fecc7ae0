# frozen_string_literal: true

require "etc"

module CallWithoutGvl
  module Bench
    # The machine a run was made on, for the record beside its figures.
    module Machine
      module_function

      def read
        cpu = File.foreach("/proc/cpuinfo").grep(/^model name/).first&.split(":", 2)&.last&.strip
        memory = File.foreach("/proc/meminfo").grep(/^MemTotal/).first&.split&.[](1).to_i
        uname = Etc.uname
        { "cpu" => cpu, "processors" => Etc.nprocessors, "memory_gib" => (memory / 1024.0 / 1024).round(1),
          "kernel" => "#{uname[:sysname]} #{uname[:release]} #{uname[:machine]}" }
      end

      def describe(machine = read)
        "#{machine['cpu']} (#{machine['processors']} processors, #{machine['memory_gib']} GiB, #{machine['kernel']})"
      end
    end
  end
end
