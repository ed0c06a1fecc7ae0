# frozen_string_literal: true

module CallWithoutGvl
  module Probe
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
