# frozen_string_literal: true

require "timeout"

module CallWithoutGvl
  # Whether an interrupt gets a thread out of a block, told apart from the
  # block ending by itself: see Judge.
  module Interrupts
    # Raised into the block's thread by :raise.
    class Raised < StandardError; end

    # What :timeout's Timeout raises into the block: told apart from a
    # Timeout::Error of the block's own.
    class TimedOut < Timeout::Error; end

    # A kind of interrupt: what people call it (+label+); how another
    # thread sends it to a thread (+deliver+; nil for Timeout, whose own
    # thread sends it at its limit); whether it ends the thread, rather than
    # let the block return (+ends+), and whether the block can rescue it
    # (+rescuable+); and whether `gvl-probe --call` asks it (+probed+).
    Kind = Struct.new(:label, :deliver, :ends, :rescuable, :probed, keyword_init: true)

    # The kinds, by the name the assertions take (by:).
    KINDS = {
      raise: Kind.new(label: "Thread#raise", deliver: ->(thread) { thread.raise(Raised) }, ends: true, rescuable: true,
                      probed: true),
      kill: Kind.new(label: "Thread#kill", deliver: lambda(&:kill), ends: true, rescuable: false, probed: true),
      wakeup: Kind.new(label: "Thread#wakeup", deliver: lambda(&:wakeup), ends: false, rescuable: false, probed: false),
      timeout: Kind.new(label: "Timeout", deliver: nil, ends: true, rescuable: true, probed: true)
    }.freeze

    def self.kind(by) = KINDS.fetch(by)

    def self.label(by) = KINDS.fetch(by).label
  end
end
