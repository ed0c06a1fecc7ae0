# frozen_string_literal: true

require "json"
require "rbconfig"
require_relative "child"
require_relative "extension"

module CallWithoutGvl
  module Measure
    # Runs one measurement in a child interpreter of its own, under a
    # deadline (see Child, which takes down whatever the child starts). A
    # wait that keeps the lock stops every thread of its process, watchdogs
    # included, so only another process can bound it.
    #
    # The child sends its result as one JSON object on descriptor 3, so that
    # whatever a measured call prints cannot get in the way.
    class Isolation
      LIB_DIR = File.expand_path("../..", __dir__)
      # The child's own children must not hold the result pipe open.
      PRELUDE = "IO.for_fd(#{Child::REPLY_FD}, autoclose: false).close_on_exec = true\n".freeze

      # What came back from one child: its +result+ (a Hash) or the +error+
      # that stands in for it, and the wall time it took.
      Outcome = Struct.new(:result, :error, :seconds)

      attr_reader :deadline

      # +deadline+ in seconds, and what set it (nil: the default), for the
      # message of an overrun; +load_path+ and +requires+ are added to the
      # child's command line before the child's own script is loaded, with
      # the extension, where it is built.
      def initialize(deadline:, load_path: [], requires: [], set_by: nil)
        @deadline = deadline
        @set_by = set_by
        @load_path = load_path
        @requires = requires
      end

      # What an overrun most likely means, unless the caller knows better.
      KEEPS_LOCK = "a wait that keeps the lock stops every thread"

      # Runs +script+ (Ruby source that must call Isolation.reply with a Hash)
      # with +args+ in ARGV. +overrun_cause+ says what an overrun most likely
      # means.
      def run(script, *args, overrun_cause: KEEPS_LOCK)
        extension = Extension.built? ? ["-I", Extension.dir, "-r", "call_without_gvl"] : []
        loads = [*extension, "-I", LIB_DIR, *@load_path.flat_map { ["-I", _1] }]
        requires = ["call_without_gvl/measure/isolation", *@requires].flat_map { ["-r", _1] }
        command = [RbConfig.ruby, *loads, *requires, "-e", PRELUDE + script, "--", *args]
        ended = Child.run(command, deadline: @deadline, reply: true)
        Outcome.new(*interpret(ended, overrun_cause), ended.seconds)
      end

      # In the child: sends +result+ and leaves at once. Threads still
      # stuck in native code would hold up a normal exit.
      def self.reply(result)
        Child.reply(JSON.generate(Isolation.valid(result)))
        exit!(0)
      end

      # +value+ with every string made valid UTF-8, which JSON requires:
      # what a measured call raises or prints may be any bytes.
      def self.valid(value)
        case value
        when Hash then value.to_h { |key, item| [valid(key), valid(item)] }
        when Array then value.map { valid(_1) }
        when String then value.dup.force_encoding(Encoding::UTF_8).scrub
        else value
        end
      end

      private

      def interpret(ended, overrun_cause)
        return [nil, overrun(overrun_cause)] if ended.overran

        if ended.reply
          result = begin
            JSON.parse(ended.reply)
          rescue JSON::ParserError
            nil
          end
          return [result, result["error"]] if result.is_a?(Hash)

          return [nil, "#{ending(ended)} with a reply that is not a JSON object#{detail(ended.output)}"]
        end
        if ended.stopped == :unreadable
          return [nil, "its interpreter sent #{ended.unreadable}, and was stopped at once#{detail(ended.output)}"]
        end
        return [nil, "#{ending(ended)} with #{ended.unreadable}#{detail(ended.output)}"] if ended.unreadable

        [nil, "#{ending(ended)} without a result#{detail(ended.output)}"]
      end

      def overrun(cause)
        seconds = format("%g", @deadline)
        if @set_by
          "did not finish within the #{seconds} s that #{@set_by} set: too short for it, or #{cause}"
        else
          "did not finish within #{seconds} s: #{cause}"
        end
      end

      def ending(ended)
        status = ended.status
        if status.nil?
          "its interpreter sat on after its result, and was killed,"
        elsif status.signaled?
          "its interpreter crashed (SIG#{Signal.signame(status.termsig)})"
        else
          "its interpreter exited with status #{status.exitstatus}"
        end
      end

      # The telling line of what the child printed: the interpreter's report
      # of a crash or a sanitizer's report, or else of an error, or else its
      # last line.
      def detail(output)
        lines = Isolation.valid(output).lines.map(&:strip).reject(&:empty?)
        line = lines.find { |l| l.match?(/\[BUG\]|ERROR: \w+Sanitizer|runtime error: /) } ||
               lines.find { |l| l.match?(/\(\w+(::\w+)*\)\z/) } || lines.last
        line ? ": #{line[0, 200]}" : ""
      end
    end
  end
end
