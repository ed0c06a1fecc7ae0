# frozen_string_literal: true

require "mkmf"
require_relative "../extconf_common"

create_makefile("call_without_gvl/call_without_gvl")
