# frozen_string_literal: true

require "mkmf"
require_relative "../extconf_common"

# Thread event hooks came with Ruby 3.2; the thread an event concerns is
# named in its data from 3.3 on. Without both, the extension still builds,
# and says why it cannot account.
have_func("rb_internal_thread_add_event_hook", "ruby/thread.h")
have_struct_member("rb_internal_thread_event_data_t", "thread", "ruby/thread.h")

create_makefile("call_without_gvl/gvl_events")
