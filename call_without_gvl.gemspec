# frozen_string_literal: true

require_relative "lib/call_without_gvl/version"

Gem::Specification.new do |spec|
  spec.name = "call_without_gvl"
  spec.version = CallWithoutGvl::VERSION
  spec.summary = "Native waits with the GVL released, ended by Ruby's unblocking functions"
  spec.description = <<~TEXT
    Bug::Thread.runnable_sleep and Bug::Thread.ubf_async_safe put the calling
    thread into native code with the global VM lock released until an interval
    ends or the interpreter calls their unblocking function: a tool for showing
    that other threads run meanwhile, and that Thread#kill, Thread#raise,
    signals, Timeout and exit bring a waiting thread back promptly.
  TEXT
  spec.authors = ["call_without_gvl developers"]
  spec.license = "MIT"
  spec.required_ruby_version = ">= 3.1"

  spec.files = Dir.chdir(__dir__) do
    Dir["ext/**/*.{cpp,h,rb}", "lib/**/*.rb", "exe/*", "README.md", "LICENSE.txt"]
  end
  spec.extensions = Dir.chdir(__dir__) { Dir["ext/*/extconf.rb"] }
  spec.bindir = "exe"
  spec.executables = ["gvl-probe"]
  spec.require_paths = ["lib"]
  spec.metadata["rubygems_mfa_required"] = "true"
end
