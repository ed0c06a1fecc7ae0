# frozen_string_literal: true

require "minitest/autorun"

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
