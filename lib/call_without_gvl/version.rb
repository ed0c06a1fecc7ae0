# frozen_string_literal: true

module CallWithoutGvl
  VERSION = "0.2.0"
end
