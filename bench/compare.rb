# frozen_string_literal: true

# gvl-probe's JSON from several interpreters side by side: prints the
# comparison and writes it as comparison.md, with a picture, comparison.svg
# (drawn by gnuplot), into the folder given. script/matrix --probe runs it.
#
# Usage: ruby -Ilib bench/compare.rb OUT_DIR JSON...  (each column is labelled
# with its document's interpreter and scheduler)

require_relative "comparison"
require_relative "machine"

out, *runs = ARGV
abort "usage: ruby -Ilib bench/compare.rb OUT_DIR JSON..." if out.nil? || runs.empty?

comparison = CallWithoutGvl::Bench::Comparison.load(runs)
File.write(File.join(out, "comparison.md"), comparison.to_markdown(CallWithoutGvl::Bench::Machine.describe))
comparison.draw(File.join(out, "comparison.svg"))
puts comparison
