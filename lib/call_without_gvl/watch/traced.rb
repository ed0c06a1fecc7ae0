# frozen_string_literal: true

require_relative "session"
require_relative "trace"

module CallWithoutGvl
  module Watch
    # A block watched with a trace when CALL_WITHOUT_GVL_TRACE names a file
    # (%p: the process id, %n: the number of the block in the process), so
    # that a failing hold can say where the timeline of its threads is.
    module Traced
      VARIABLE = "CALL_WITHOUT_GVL_TRACE"
      @count = 0

      # The block's value, and a lambda that writes the trace and returns
      # the words that say where ("" if there is none: the variable is not
      # set, the interpreter has no thread events, or a watch runs already).
      def self.run(env = ENV)
        pattern = env[VARIABLE].to_s
        session = start unless pattern.empty? || REASON
        return [yield, -> { "" }] unless session

        begin
          value = yield
        ensure
          session.stop
        end
        path = pattern.gsub("%p", Process.pid.to_s).gsub("%n", (@count += 1).to_s)
        [value, lambda do
          Trace.write(session, path)
          "; the threads' timeline is in #{path} (#{VARIABLE})"
        end]
      end

      # A session with a trace; nil if another watch of this process runs.
      def self.start
        Session.new(trace: true).start
      rescue RuntimeError
        nil
      end
    end
  end
end
