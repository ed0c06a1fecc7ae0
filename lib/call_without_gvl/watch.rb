# frozen_string_literal: true

# Watches the whole process from here on, for the stretches that one
# thread held the GVL while others waited for it, and reports them at
# exit on stderr:
#
#   ruby -rcall_without_gvl/watch script.rb
#
# Set by CALL_WITHOUT_GVL_WATCH, a comma-separated list:
# threshold=5ms (or 0.005s), trace=FILE (Chrome trace-event JSON),
# json=FILE (the report as data). Where the interpreter has no thread
# events, it says so in one line and the program runs unwatched.

require_relative "watch/run"

CallWithoutGvl::Watch::Run.from_environment
