# frozen_string_literal: true

module CallWithoutGvl
  # A measurement that could not be made: a wait that did not start, or did
  # not end.
  class Failure < StandardError; end
end
