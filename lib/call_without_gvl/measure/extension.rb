# frozen_string_literal: true

module CallWithoutGvl
  module Measure
    # Where the extension of the two methods is, found without loading it, so
    # that child interpreters load the very one this process would.
    module Extension
      # The extension is not where Ruby looks for it.
      class NotBuilt < StandardError
        def initialize(msg = "the call_without_gvl extension is not built: run `rake compile` in the checkout " \
                             "(or `script/test`), or install the gem")
          super
        end
      end

      module_function

      # The folder of the object that `require "call_without_gvl"` loads.
      def dir
        path = $LOADED_FEATURES.find { _1.end_with?("/call_without_gvl.so") } ||
               $LOAD_PATH.resolve_feature_path("call_without_gvl")&.then { |type, found| found if type == :so }
        path ? File.dirname(path) : raise(NotBuilt)
      end

      def built?
        dir
        true
      rescue NotBuilt
        false
      end
    end
  end
end
