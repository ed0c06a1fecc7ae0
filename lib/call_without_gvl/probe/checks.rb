# frozen_string_literal: true

require "json"
require_relative "../child/ruby"
require_relative "../support/failure"
require_relative "check"

module CallWithoutGvl
  module Probe
    # The probe's checks, in the order they run and are shown. A check is a
    # file of its own under checks/, named as in this list.
    module Checks
      NAMES = %w[lock_release wakeup_latency signal_path wait_cost runnable_sleep offload].freeze
      NAMES.each { |name| require_relative "checks/#{name}" }

      # What a check's child runs, given the check's name and settings.
      ENTRY = ["call_without_gvl/probe/checks", "CallWithoutGvl::Probe::Checks.measure"].freeze

      module_function

      # Children for the checks, each under +deadline+ seconds (+set_by+ what,
      # if not the default); +requires+ may add checks of their own.
      def children(deadline, requires: [], set_by: nil)
        Child::Ruby.new(deadline: deadline, requires: requires, set_by: set_by)
      end

      # The checks of these names, in this order.
      def named(names) = names.map { Check.named(_1) }

      # Runs +check+ in a child interpreter under the +children+'s deadline,
      # and judges what comes back: its figures with "holds", "bound" and
      # "seconds", or a FAIL with the "error" that stands in.
      def run(check, settings, children)
        outcome = children.run(ENTRY, check.check_name, JSON.generate(settings.to_h))
        figures = outcome.result&.dig("figures")
        result = if outcome.error || !figures
                   { "holds" => false, "error" => outcome.error || "its interpreter sent no figures" }
                 else
                   figures.merge(check.verdict(figures))
                 end
        result.merge("seconds" => outcome.seconds.round(2))
      end

      # In the child: the figures of the check named +name+, or the reason
      # there are none.
      def measure(name, settings)
        settings = Settings.new(**JSON.parse(settings, symbolize_names: true))
        Support::Scope.open { |scope| { "figures" => Check.named(name).new(settings, scope).measure } }
      rescue Failure => e
        { "error" => e.message }
      rescue StandardError => e
        { "error" => "the measurement raised #{e.class}: #{e.message}" }
      end
    end
  end
end
