# frozen_string_literal: true

require_relative "counter"
require_relative "events"

module CallWithoutGvl
  module Lock
    # Where the lock figures come from, chosen once for the process: the
    # interpreter's thread events where it has them, a counter thread's time
    # elsewhere. Each source answers the same questions: whether a block
    # releases the lock (#release), how long it holds it at a stretch
    # (#hold), and, for an interrupt's judge, whether a thread waits outside
    # the lock now and how long it waited for it (.track).
    SOURCE = Events.reason ? Counter : Events
  end
end
