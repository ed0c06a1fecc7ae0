# frozen_string_literal: true

module CallWithoutGvl
  module Support
    # What the interpreter says of itself.
    module Interpreter
      # Whether its threads run under the M:N scheduler (Ruby 3.3 and later,
      # RUBY_MN_THREADS=1): its description says so, as RUBY_DESCRIPTION
      # and `ruby -v` show.
      MN = RUBY_DESCRIPTION.include?(" +MN ")
    end
  end
end
