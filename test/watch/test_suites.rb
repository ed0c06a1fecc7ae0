# frozen_string_literal: true

require_relative "../test_helper"
require "call_without_gvl/watch/run"

# The watch over test suites: each stall goes to the test that made it, in
# Minitest (its plugin, --gvl-stalls) and in RSpec (its hook).
class TestWatchSuites < CallWithoutGvlTest
  FIXTURES = File.expand_path("../fixtures", __dir__)
  # The line of the call that stalls, in each fixture.
  def stall_line(file) = "#{file}:#{File.foreach(File.join(FIXTURES, file)).find_index { _1.include?('HOLDING') } + 1}:"

  def setup
    super
    skip CallWithoutGvl::Watch::REASON if CallWithoutGvl::Watch::REASON
  end

  def run_suite(*command, env: {})
    io = scope.adopt(IO.popen(env, ruby_command(*command), err: %i[child out]))
    output, status = finish_child(io, "the suite", 120)
    assert status.success?, output
    output
  end

  # Minitest 5 finds the plugin on the load path; 6 finds none by itself.
  def minitest(*args, env: {})
    plugin = Gem::Version.new(Minitest::VERSION) >= Gem::Version.new("6") ? ["-rminitest/gvl_stalls_plugin"] : []
    run_suite(*plugin, File.join(FIXTURES, "stalls_test.rb"), *args, env: env)
  end

  # The fixture's stall is 30 ms. Its threshold is well below that and well
  # above the machine's own pauses, which are real stalls too: under
  # AddressSanitizer, a sleeping test was charged one of 9 ms.
  def test_the_minitest_plugin_names_the_test_that_stalled_and_no_other
    output = minitest("--gvl-stalls", "--seed", "1", env: { "CALL_WITHOUT_GVL_WATCH" => "threshold=20ms" })
    report = output[/^call_without_gvl watch:.*/m]
    assert report, output
    assert_match(/#{Regexp.escape(stall_line('stalls_test.rb'))}in .*\n\s+by TestStalls#test_stalling$/, report)
    refute_match(/test_before|test_after/, report)
  end

  def test_without_the_flag_the_plugin_does_nothing
    refute_includes minitest, "call_without_gvl watch"
  end

  def test_the_rspec_hook_names_the_example_that_stalled_and_no_other
    rspec = begin
      Gem.bin_path("rspec-core", "rspec")
    rescue Gem::Exception
      skip "RSpec is not installed (Debian: ruby-rspec)"
    end
    output = run_suite(rspec, "--no-color", "-r", "call_without_gvl/watch/rspec", File.join(FIXTURES, "stalls_example.rb"))
    report = output[/^call_without_gvl watch:.*/m]
    assert report, output
    assert_match(/#{Regexp.escape(stall_line('stalls_example.rb'))}in .*\n\s+by a suite stalls$/, report)
    refute_includes report, "waits without the lock"
  end
end
