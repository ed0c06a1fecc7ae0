# frozen_string_literal: true

require_relative "../test_helper"
require "call_without_gvl/child/supervisor"

# The child's output and reply, whatever bytes come, in whatever chunks.
class TestSupervisor < Minitest::Test
  Supervisor = CallWithoutGvl::Child::Supervisor

  # A child whose parent died before it could ask for the parent-death
  # signal would run on for good: it does not start at all.
  def test_a_child_that_outlived_its_parent_does_not_start
    wrapper = Supervisor.with_parent_death or skip "no setpriv here"
    refute system(*wrapper, "1", "true"), "started for a parent that is not its own"
    assert system(*wrapper, Process.pid.to_s, "true")
  end

  def test_output_is_kept_within_bounds
    kept = Supervisor::Output.new(8)
    ["ab", "cd\xff", "e" * 100, "xyz"].each { kept << _1.b }
    assert_equal "abcd\n[100 bytes left out]\nexyz".b, kept.to_s
    assert_equal "ab\xff".b, (Supervisor::Output.new(8) << "ab\xff".b).to_s
  end

  def test_a_reply_is_one_length_prefixed_message
    [
      [["5\nhello"], "hello", nil],
      [%W[1 0\n0123 456789 extra], "0123456789", nil],
      [["0\n"], "", nil],
      [["stray5\nhello"], nil, 'an unreadable reply, beginning "stray5"'],
      [["x" * 30], nil, "an unreadable reply, beginning #{('x' * 30).inspect}"],
      [["99999999999\n"], nil, "a reply of 99999999999 bytes, more than #{Supervisor::Reply::MAX}"],
      [["9\nhalf"], nil, "an incomplete reply (6 bytes)"],
      [[], nil, nil]
    ].each do |chunks, message, unreadable|
      reply = Supervisor::Reply.new
      chunks.each { reply << _1.b }
      [[message, reply.message], [unreadable, reply.unreadable || reply.ended]].each do |expected, actual|
        expected ? assert_equal(expected, actual, chunks.inspect) : assert_nil(actual, chunks.inspect)
      end
    end
  end
end
