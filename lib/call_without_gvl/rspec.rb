# frozen_string_literal: true

require "rspec/expectations"
require "call_without_gvl/measure/call_meter"

# The assertions of CallWithoutGvl::Assertions as RSpec matchers, for block
# expectations:
#
#   require "call_without_gvl/rspec"
#
#   expect { MyExtension.compress(big_input) }.to release_the_gvl
#   expect { 100_000.times { } }.not_to release_the_gvl
#   expect { MyExtension.parse(document) }.to hold_the_gvl_at_most(0.005)
#   expect { MyExtension.blocking_read(fd) }.to be_interruptible(by: :kill, within: 0.5)
#
# Options as for the assertions: release_the_gvl(ratio: 0.6),
# be_interruptible(by: :raise, within: 1.0, timeout: nil). Negated,
# be_interruptible asks refute_interruptible's question.
meter = CallWithoutGvl::Measure::CallMeter

options_of = lambda do |matcher, options, known|
  raise ArgumentError, "#{matcher} takes #{known.map { "#{_1}:" }.join(', ')}, not #{options.inspect}" unless options.is_a?(Hash)

  unknown = options.keys - known
  return options if unknown.empty?

  raise ArgumentError, "#{matcher} takes #{known.map { "#{_1}:" }.join(', ')}, not #{unknown.map { "#{_1}:" }.join(', ')}"
end

RSpec::Matchers.define :release_the_gvl do |options = {}|
  supports_block_expectations
  ratio = meter.bar(options_of.call("release_the_gvl", options, %i[ratio])[:ratio])
  # Negated, the matcher asks the opposite question: does the block keep the lock?
  match { |block| (@result = meter.new.lock_release(bar: ratio, &block)).releases? }
  match_when_negated { |block| (@result = meter.new.lock_release(keep_bar: ratio, &block)).keeps? }
  failure_message { "expected the block to release the GVL: #{@result}; #{@result.release_bar}" }
  failure_message_when_negated { "expected the block to keep the GVL: #{@result}; #{@result.keep_bar_text}" }
end

RSpec::Matchers.define :hold_the_gvl_at_most do |seconds|
  supports_block_expectations
  meter.seconds!(seconds, "hold_the_gvl_at_most")
  match { |block| (@result = meter.new.longest_hold(&block)).within?(seconds) }
  match_when_negated { |block| (@result = meter.new.longest_hold(&block)).beyond?(seconds) }
  bound = "#{format('%g', seconds * 1000)} ms at a stretch"
  failure_message { "expected the block to hold the GVL for at most #{bound}: #{@result.message(seconds)}" }
  failure_message_when_negated { "expected the block to hold the GVL for more than #{bound}: #{@result.message(seconds)}" }
end

RSpec::Matchers.define :be_interruptible do |options = {}|
  supports_block_expectations
  settings = options_of.call("be_interruptible", options, %i[by within timeout])
  verdict = ->(block) { CallWithoutGvl::Measure::Interruptibility.new.judge(**settings, &block) }
  match { |block| (@result = verdict.call(block)).interruptible? }
  match_when_negated { |block| (@result = verdict.call(block)).not_interruptible? }
  failure_message { @result.to_s }
  failure_message_when_negated { "expected the block not to be interruptible: #{@result}" }
end
