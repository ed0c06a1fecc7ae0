# frozen_string_literal: true

module CallWithoutGvl
  module Support
    # Figures as people read them in messages.
    module Text
      module_function

      # +value+ with at least +digits+ decimals, and as many more (up to four
      # more) as tell it apart from each of +bars+: a figure must never read
      # the same as the bar it was held to.
      def distinct(value, *bars, digits: 2)
        shown = (digits..digits + 4).find do |d|
          bars.none? { |bar| bar != value && format("%.#{d}f", bar) == format("%.#{d}f", value) }
        end
        format("%.#{shown || (digits + 4)}f", value)
      end

      # A share as a percentage, told apart from the +bars+ (shares too) and
      # from none and all.
      def percent(share, *bars) = "#{distinct(share * 100, 0, 100, *bars.map { _1 * 100 }, digits: 0)} %"

      def ratio(value, *bars) = distinct(value, *bars)

      # "1 return", "2 returns"; "3 tries".
      def count(number, noun, plural = "#{noun}s") = "#{number} #{number == 1 ? noun : plural}"
    end
  end
end
