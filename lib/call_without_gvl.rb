# frozen_string_literal: true

# call_without_gvl: native waits with the global VM lock released, ended by
# the interpreter's unblocking machinery. Loads Bug::Thread, with its two
# methods, and CallWithoutGvl::VERSION; the assertions (call_without_gvl/
# assertions), the RSpec matchers (call_without_gvl/rspec) and the probe
# (call_without_gvl/probe) load on their own.

require_relative "call_without_gvl/version"
# Through the load path, not beside this file: a build of one's own on the
# path comes first.
require "call_without_gvl/call_without_gvl"
