# frozen_string_literal: true

require "rspec/expectations"
require "call_without_gvl/probe/call_meter"

# The assertions of CallWithoutGvl::Assertions as RSpec matchers, for block
# expectations:
#
#   require "call_without_gvl/rspec"
#
#   expect { MyExtension.compress(big_input) }.to release_the_gvl
#   expect { 100_000.times { } }.not_to release_the_gvl
#   expect { MyExtension.blocking_read(fd) }.to be_interruptible(by: :kill, within: 0.5)
#
# Options as for the assertions: release_the_gvl(ratio: 0.6),
# be_interruptible(by: :raise, within: 1.0).
meter = CallWithoutGvl::Probe::CallMeter

RSpec::Matchers.define :release_the_gvl do |options = {}|
  supports_block_expectations
  match { |block| (@result = meter.new.lock_release(ratio: options.fetch(:ratio, meter::RATIO), &block)).releases? }
  failure_message { "expected the block to release the GVL: #{@result}" }
  failure_message_when_negated { "expected the block to keep the GVL: #{@result}" }
end

RSpec::Matchers.define :be_interruptible do |options = {}|
  supports_block_expectations
  match do |block|
    @result = meter.new.interruption(by: options.fetch(:by, :raise), within: options.fetch(:within, 1.0), &block)
    @result.ended?
  end
  failure_message { @result.to_s }
end
