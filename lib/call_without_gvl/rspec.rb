# frozen_string_literal: true

require "rspec/expectations"
require_relative "interrupts/judge"
require_relative "lock/judge"
require_relative "offload/judge"
require_relative "watch/traced"

# The assertions of CallWithoutGvl::Assertions as RSpec matchers, for block
# expectations:
#
#   require "call_without_gvl/rspec"
#
#   expect { MyExtension.compress(big_input) }.to release_the_gvl
#   expect { 100_000.times { } }.not_to release_the_gvl
#   expect { MyExtension.parse(document) }.to hold_the_gvl_at_most(0.005)
#   expect { MyExtension.blocking_read(fd) }.to be_interruptible(by: :kill, within: 0.5)
#   expect { MyExtension.compress(big_input) }.to be_offloaded
#
# Options as for the assertions: release_the_gvl(ratio: 0.6),
# be_interruptible(by: :raise, within: 1.0, timeout: nil). Negated,
# be_interruptible asks refute_interruptible's question, and be_offloaded
# refute_offloaded's; where there is no offloading (before Ruby 3.4),
# be_offloaded leaves its example pending.
lock = CallWithoutGvl::Lock

options_of = lambda do |matcher, options, known|
  raise ArgumentError, "#{matcher} takes #{known.map { "#{_1}:" }.join(', ')}, not #{options.inspect}" unless options.is_a?(Hash)

  unknown = options.keys - known
  return options if unknown.empty?

  raise ArgumentError, "#{matcher} takes #{known.map { "#{_1}:" }.join(', ')}, not #{unknown.map { "#{_1}:" }.join(', ')}"
end

RSpec::Matchers.define :release_the_gvl do |options = {}|
  supports_block_expectations
  ratio = lock.bar(options_of.call("release_the_gvl", options, %i[ratio])[:ratio])
  # Negated, the matcher asks the opposite question: does the block keep the lock?
  match { |block| (@verdict = lock.release(bar: ratio, &block)).releases? }
  match_when_negated { |block| (@verdict = lock.release(keep_bar: ratio, &block)).keeps? }
  failure_message { "expected #{@verdict.expectation(:releases)}" }
  failure_message_when_negated { "expected #{@verdict.expectation(:keeps)}" }
end

RSpec::Matchers.define :hold_the_gvl_at_most do |seconds|
  supports_block_expectations
  lock.seconds!(seconds, "hold_the_gvl_at_most")
  match do |block|
    @verdict, @trace = CallWithoutGvl::Watch::Traced.run { lock.hold(&block) }
    @verdict.within?(seconds)
  end
  match_when_negated { |block| (@verdict = lock.hold(&block)).beyond?(seconds) }
  failure_message { "expected #{@verdict.expectation(:within, seconds)}#{@trace.call}" }
  failure_message_when_negated { "expected #{@verdict.expectation(:beyond, seconds)}" }
end

RSpec::Matchers.define :be_interruptible do |options = {}|
  supports_block_expectations
  settings = options_of.call("be_interruptible", options, %i[by within timeout])
  verdict = ->(block) { CallWithoutGvl::Interrupts::Judge.new.judge(**settings, &block) }
  match { |block| (@verdict = verdict.call(block)).interruptible? }
  match_when_negated { |block| (@verdict = verdict.call(block)).not_interruptible? }
  failure_message { "expected #{@verdict.expectation(:interruptible)}" }
  failure_message_when_negated { "expected #{@verdict.expectation(:not_interruptible)}" }
end

RSpec::Matchers.define :be_offloaded do
  supports_block_expectations
  offload = CallWithoutGvl::Offload
  # Where there is nothing to offload, the example is skipped as RSpec's
  # own skip does it, and shows as pending.
  judged = lambda do |block|
    return offload.judge(&block) if offload.available?

    example = RSpec.current_example
    RSpec::Core::Pending.mark_skipped!(example, offload::REASON) if example
    raise RSpec::Core::Pending::SkipDeclaredInExample, offload::REASON
  end
  match { |block| (@verdict = judged.call(block)).offloaded? }
  match_when_negated { |block| (@verdict = judged.call(block)).not_offloaded? }
  failure_message { "expected #{@verdict.expectation(:offloaded)}" }
  failure_message_when_negated { "expected #{@verdict.expectation(:not_offloaded)}" }
end
