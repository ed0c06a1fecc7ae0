# frozen_string_literal: true

require "minitest"
require_relative "run"

module CallWithoutGvl
  module Watch
    # The watch over a Minitest run: each stall goes to the test that its
    # thread was running, and the report follows the run's own.
    module Minitest
      # Tells the session which test each thread runs, and reports at the end.
      class Reporter < ::Minitest::AbstractReporter
        def initialize(session, settings, io)
          super()
          @session = session
          @settings = settings
          @io = io
        end

        def prerecord(klass, name) = @session.test("#{klass.name}##{name}")

        def record(_result) = @session.test(nil)

        def report = Run.finish(@session, **@settings.slice(:trace, :json), out: @io)
      end

      module_function

      # Starts a session set by CALL_WITHOUT_GVL_WATCH (the threshold, the
      # trace and the JSON), whose report the run's +reporter+ prints.
      def install(reporter, options, env = ENV)
        io = options[:io] || $stdout
        session, settings = Run.session(env, out: io, what: "the tests run")
        reporter << Reporter.new(session, settings, io) if session
      end
    end
  end
end
