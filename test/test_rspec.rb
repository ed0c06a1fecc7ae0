# frozen_string_literal: true

require_relative "test_helper"
require "call_without_gvl/offload/judge"

# The RSpec matchers, run by rspec itself in a child interpreter.
class TestRSpecMatchers < CallWithoutGvlTest
  EXAMPLE = File.expand_path("fixtures/matchers_example.rb", __dir__)

  def test_the_matchers_pass_and_fail_with_their_messages
    rspec = begin
      Gem.bin_path("rspec-core", "rspec")
    rescue Gem::Exception
      skip "RSpec is not installed (Debian: ruby-rspec)"
    end
    io = IO.popen(ruby_command(rspec, "--no-color", EXAMPLE), err: %i[child out])
    output, status = finish_child(io, "rspec", 120)
    refute status.success?, output
    offloads = CallWithoutGvl::Offload.available?
    assert_match(offloads ? /^13 examples, 7 failures$/ : /^13 examples, 6 failures, 2 pending$/, output)
    assert_match(/expected the block to release the GVL: (the block's thread held the GVL for|a counter thread was free to run)/, output)
    assert_match(/expected the block to keep the GVL: (the block's thread held the GVL for|a counter thread was free to run)/, output)
    assert_match(/the block never blocked: nothing to interrupt/, output)
    assert_match(/expected the block not to be interruptible: Thread#kill ended the block [\d.]+ ms after the interrupt/, output)
    assert_match(/ArgumentError:\s+release_the_gvl takes ratio:, not ration:/, output)
    assert_match(/ArgumentError:\s+release_the_gvl takes ratio:, not 0\.6/, output)
    failed = ["fail for a Ruby loop", "fail, negated, for a wait outside the lock", "fail for a block that never blocks",
              "fail, negated, for a wait that Thread#kill ends", "fail for a call that is not offloaded",
              "fail for a misspelt option", "fail for an option without its name"]
    failed.delete("fail for a call that is not offloaded") unless offloads
    assert_equal failed, output.scan(/^rspec \S+ # the call_without_gvl matchers (.*)$/).flatten
    if offloads
      assert_match(/expected the block to be offloaded: the call was not offloaded: 0 blocking operations/, output)
    else
      assert_equal 2, output.scan(/# offloading came with Ruby 3\.4/).size, output
    end
  end
end
