# frozen_string_literal: true

require_relative "../support/scope"
require_relative "../support/stats"
require_relative "source"

module CallWithoutGvl
  # Whether a block releases the lock, and how long it holds it at a
  # stretch: what the assertions and `gvl-probe --call` ask of any block,
  # answered by the source of the process (SOURCE), or another given. Each
  # measures in the calling process and takes down every thread it starts.
  module Lock
    module_function

    # Whether the block releases the lock: +bar+, if given, is the least
    # share that releases it, +keep_bar+ the share under which it keeps it,
    # of its time outside the lock (thread events) or of the counter's own
    # rate. An error the block raises is raised here.
    def release(bar: nil, keep_bar: nil, source: SOURCE, &block)
      Support::Scope.open { |scope| source.new(scope).release(bar: bar, keep_bar: keep_bar, &block) }
    end

    # How long the block holds the lock at a stretch while another thread
    # wants it.
    def hold(source: SOURCE, &block) = Support::Scope.open { |scope| source.new(scope).hold(&block) }

    # +ratio+ as a lock verdict's bar (nil: the calibrated one).
    def bar(ratio)
      return nil if ratio.nil?
      return ratio.to_f if Support::Stats.positive?(ratio) && ratio <= 1

      raise ArgumentError, "ratio: must be a number above 0 and at most 1, not #{ratio.inspect}"
    end

    # +value+, if it is a positive number of seconds, for +what+.
    def seconds!(value, what)
      return value if Support::Stats.positive?(value)

      raise ArgumentError, "#{what} takes a positive number of seconds, not #{value.inspect}"
    end
  end
end
