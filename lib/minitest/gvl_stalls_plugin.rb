# frozen_string_literal: true

# `--gvl-stalls` watches a Minitest run for the calls that held the GVL
# while other threads waited, with the test that made each, and reports
# them after the run (see call_without_gvl/watch). Minitest 5 finds this
# file by its plugin convention; Minitest 6 loads no plugin by itself, so
# there require it (ruby -rminitest/gvl_stalls_plugin, or in a test
# helper), which registers it.

require "minitest"

# The plugin's two hooks, by the names Minitest calls.
module Minitest
  def self.plugin_gvl_stalls_options(opts, options)
    return if opts.top.long.key?("gvl-stalls") # registered and found both

    opts.on("--gvl-stalls", "Report the calls that held the GVL while other threads waited (call_without_gvl)") do
      options[:gvl_stalls] = true
    end
  end

  def self.plugin_gvl_stalls_init(options)
    return unless options[:gvl_stalls] == true

    options[:gvl_stalls] = :watching
    require "call_without_gvl/watch/minitest"
    CallWithoutGvl::Watch::Minitest.install(reporter, options)
  end
end

if Minitest.respond_to?(:register_plugin) && Minitest.extensions.none? { _1.to_s == "gvl_stalls" }
  Minitest.register_plugin(:gvl_stalls)
end
