# frozen_string_literal: true

require "minitest/autorun"

# The tests run one at a time. Minitest's pool of parallel workers would be
# other threads beside every measurement, and a worker just started still
# runs for a millisecond or two after it reads as asleep: where there are no
# thread events, that is enough for a verdict to say, rightly, that it cannot
# tell.
Minitest.parallel_executor = Minitest::Parallel::Executor.new(0)

# A suite started in the background of a shell, or under nohup, inherits
# SIGINT or SIGHUP ignored, and so would every interpreter it starts, which
# the tests of signals need to react.
%w[INT HUP].each { trap(_1, "DEFAULT") }
require "call_without_gvl/support/extension"
begin
  require "call_without_gvl"
rescue LoadError
  abort "The test suite stops here: #{CallWithoutGvl::Support::Extension::NotBuilt.new.message}."
end
require_relative "support/preflight"

if (problem = Preflight.problem)
  abort "The test suite stops here: #{problem}. Most tests wait in these methods: on this build they would hang or fail."
end

require_relative "support/test_case"
