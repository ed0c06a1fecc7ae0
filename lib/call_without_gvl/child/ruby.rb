# frozen_string_literal: true

require "json"
require "rbconfig"
require_relative "supervisor"
require_relative "../support/extension"

module CallWithoutGvl
  module Child
    # A child interpreter of this one: the one command line that starts one,
    # with the shared objects this process would load and this library, and
    # the one way a child replies.
    #
    # A child runs a named entry point, a method that returns a Hash; it is
    # sent back as one JSON object on descriptor Supervisor::REPLY_FD, so
    # that whatever a measured call prints cannot get in the way. Each runs
    # under a deadline (see Supervisor, which takes down whatever the child
    # starts): a wait that keeps the lock stops every thread of its process,
    # watchdogs included, so only another process can bound it.
    class Ruby
      LIB = File.expand_path("../..", __dir__)
      FEATURE = "call_without_gvl/child/ruby" # what a child requires to run an entry point
      # What a child evaluates to run an entry point, and to reply with what
      # it returns: the entry point's feature, its receiver and method, and
      # their arguments are in ARGV.
      RUN = "CallWithoutGvl::Child::Ruby.run_entry(*ARGV)"
      ENTER = "CallWithoutGvl::Child::Ruby.enter(*ARGV)"
      # What an overrun most likely means, unless the caller knows better.
      KEEPS_LOCK = "a wait that keeps the lock stops every thread"

      # What came back from one child: its +result+ (a Hash) or the +error+
      # that stands in for it, and the wall time it took.
      Outcome = Struct.new(:result, :error, :seconds)

      # The command line of a child interpreter that loads the shared objects
      # this process would (where they are built, with the methods loaded)
      # and this library, then +load_path+ and +requires+, and runs +args+ (a
      # script and its arguments, or -e and Ruby).
      def self.command(*args, load_path: [], requires: [])
        extension = Support::Extension.built? ? ["-I", Support::Extension.lib, "-r", "call_without_gvl"] : []
        [RbConfig.ruby, *extension, "-I", LIB, *load_path.flat_map { ["-I", _1] }, *requires.flat_map { ["-r", _1] }, *args]
      end

      # The command line of a child that runs +entry+ ([feature,
      # "Receiver.method"]) with +args+ (strings), and nothing else.
      def self.entry_command(entry, *args, requires: [], **options)
        command("-e", RUN, "--", *entry, *args, requires: [FEATURE, *requires], **options)
      end

      # In the child: requires +feature+ and calls +entry+ ("Receiver.method")
      # with +args+.
      def self.run_entry(feature, entry, *args)
        require feature
        receiver, method = entry.split(".", 2)
        Object.const_get(receiver).public_send(method, *args)
      end

      # In the child: runs the entry point, and replies with the Hash it
      # returns.
      def self.enter(*entry)
        # The child's own children must not hold the reply's descriptor open.
        IO.for_fd(Supervisor::REPLY_FD, autoclose: false).close_on_exec = true
        reply(run_entry(*entry))
      end

      # In the child: sends +result+ and leaves at once. Threads still stuck
      # in native code would hold up a normal exit.
      def self.reply(result)
        Supervisor::Reply.write(JSON.generate(valid(result)))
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

      attr_reader :deadline

      # +deadline+ in seconds, and what set it (nil: the default), for the
      # message of an overrun; +load_path+ and +requires+ come before the
      # entry point's own feature.
      def initialize(deadline:, load_path: [], requires: [], set_by: nil)
        @deadline = deadline
        @set_by = set_by
        @load_path = load_path
        @requires = requires
      end

      # Runs +entry+ ([feature, "Receiver.method"]) with +args+ in a child.
      # +overrun_cause+ says what an overrun most likely means.
      def run(entry, *args, overrun_cause: KEEPS_LOCK)
        command = Ruby.command("-e", ENTER, "--", *entry, *args, load_path: @load_path, requires: [FEATURE, *@requires])
        ended = Supervisor.run(command, deadline: @deadline, reply: true)
        Outcome.new(*interpret(ended, overrun_cause), ended.seconds)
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
        lines = Ruby.valid(output).lines.map(&:strip).reject(&:empty?)
        line = lines.find { |l| l.match?(/\[BUG\]|ERROR: \w+Sanitizer|runtime error: /) } ||
               lines.find { |l| l.match?(/\(\w+(::\w+)*\)\z/) } || lines.last
        line ? ": #{line[0, 200]}" : ""
      end
    end
  end
end
