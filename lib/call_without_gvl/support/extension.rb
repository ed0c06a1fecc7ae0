# frozen_string_literal: true

module CallWithoutGvl
  module Support
    # Where the two shared objects are, found without loading them, so that
    # child interpreters load the very ones this process would: both lie in
    # call_without_gvl/ of one folder on the load path.
    module Extension
      # The shared objects are not where Ruby looks for them.
      class NotBuilt < StandardError
        def initialize(msg = "the call_without_gvl extension is not built: run `rake compile` in the checkout " \
                             "(or `script/test`), or install the gem")
          super
        end
      end

      FEATURE = "call_without_gvl/call_without_gvl"

      module_function

      # The folder on the load path whose call_without_gvl/ holds them.
      def lib
        path = $LOADED_FEATURES.find { _1.end_with?("/#{FEATURE}.so") } ||
               $LOAD_PATH.resolve_feature_path(FEATURE)&.then { |type, found| found if type == :so }
        path ? File.dirname(path, 2) : raise(NotBuilt)
      end

      def built?
        lib
        true
      rescue NotBuilt
        false
      end

      # Why the interpreter's thread events cannot be read here, or nil once
      # their object (gvl_events) is loaded: from beside the main one, so
      # that a load path that a tool changes later (rspec puts lib/ first)
      # cannot pair it with another build's.
      def events_unavailable
        return @events_unavailable if defined?(@events_unavailable)

        @events_unavailable = begin
          require File.join(lib, "call_without_gvl/gvl_events")
          GvlEvents::UNAVAILABLE
        rescue NotBuilt, LoadError
          "the gvl_events extension is not built (rake compile)"
        end
      end
    end
  end
end
