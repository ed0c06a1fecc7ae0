# frozen_string_literal: true

# The one recipe that builds both shared objects, with mkmf and make, and the
# one place they go: call_without_gvl/ in a lib folder, where
# `require "call_without_gvl"` loads them from. `rake compile` builds them
# with rake-compiler into lib/ by this recipe's list and place; script/row
# and script/faults, which must build with an interpreter that may have no
# rake, run it:
#
#   RUBY ext/build.rb LIB [BUILD]
#
# builds with RUBY, against its own headers, in BUILD (default: build/ beside
# LIB), and puts the objects in LIB/call_without_gvl/. The settings of
# ext/extconf_common.rb apply (CALL_WITHOUT_GVL_STRICT, CALL_WITHOUT_GVL_SANITIZE).

require "fileutils"
require "open3"
require "rbconfig"

module CallWithoutGvl
  # The extensions, where their objects go, and how to build them.
  module Build
    EXTENSIONS = %w[call_without_gvl gvl_events].freeze
    PLACE = "call_without_gvl" # the folder of a lib folder that holds them
    SOURCES = File.expand_path(__dir__)

    module_function

    # Builds each extension in BUILD/NAME, and copies its object into
    # LIB/PLACE; a failed step prints what it printed, and exits.
    def run(lib, build = File.join(File.dirname(File.expand_path(lib)), "build"))
      FileUtils.mkdir_p(File.join(lib, PLACE))
      EXTENSIONS.each do |name|
        dir = File.join(build, name)
        FileUtils.mkdir_p(dir)
        step(dir, RbConfig.ruby, File.join(SOURCES, name, "extconf.rb"))
        step(dir, "make", "V=1")
        FileUtils.cp(File.join(dir, "#{name}.so"), File.join(lib, PLACE))
      end
    end

    def step(dir, *command)
      output, status = Open3.capture2e(*command, chdir: dir)
      File.write(File.join(dir, "build.log"), output, mode: "a")
      abort "#{command.join(' ')} failed in #{dir}:\n#{output}" unless status.success?
    end
  end
end

CallWithoutGvl::Build.run(*ARGV) if $PROGRAM_NAME == __FILE__
