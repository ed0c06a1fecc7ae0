# frozen_string_literal: true

module CallWithoutGvl
  module Probe
    # How figures, waits and interrupts are named to people.
    LABELS = {
      "sleep" => "Kernel#sleep", "runnable_sleep" => "runnable_sleep", "ubf_async_safe" => "ubf_async_safe",
      "busy" => "busy loop (keeps the lock)", "io_select" => "IO.select",
      "self_pipe_select" => "IO.select, trap writes",
      "wakeup" => "Thread#wakeup", "kill" => "Thread#kill", "raise" => "Thread#raise", "timeout" => "Timeout"
    }.freeze

    def self.label(key) = LABELS.fetch(key, key)

    # The probe's table layout: a section is a title, a header of columns,
    # rows of a name and cells, and notes below them.
    module Table
      PERCENTILES = %w[p50 p90 p99 max].freeze

      Section = Struct.new(:title, :columns, :rows, :notes) do
        def initialize(title, columns = [], rows = [], notes = []) = super
      end

      module_function

      # The section as text, ending in +verdict+.
      def render(section, verdict)
        rows = section.rows
        width = [*rows.map { |row| row.first.size }, 30].max
        line = ->(name, cells) { format("  %-#{width}s  %s", name, cells.map { |c| c.to_s.rjust(9) }.join(" ")).rstrip }
        lines = [section.title]
        lines << line.call("", section.columns) unless rows.empty?
        rows.each { |name, *cells| lines << line.call(name, cells) }
        section.notes.each { |note| lines << "  #{note}" }
        lines << "  #{verdict}"
        lines.join("\n")
      end
    end
  end
end
