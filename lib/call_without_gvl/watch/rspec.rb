# frozen_string_literal: true

require "rspec/core"
require_relative "run"

# Watches an RSpec run for the calls that held the GVL while other threads
# waited, each with the example that made it, and reports them after the
# suite: `rspec -r call_without_gvl/watch/rspec`, set by
# CALL_WITHOUT_GVL_WATCH as call_without_gvl/watch is.
RSpec.configure do |config|
  session = settings = nil
  config.before(:suite) do
    session, settings = CallWithoutGvl::Watch::Run.session(what: "the examples run")
  end
  config.around do |example|
    session&.test(example.full_description)
    example.run
  ensure
    session&.test(nil)
  end
  config.after(:suite) do
    next unless session

    $stdout.flush
    $stderr.puts # the progress line is still open
    CallWithoutGvl::Watch::Run.finish(session, **settings.slice(:trace, :json))
  end
end
