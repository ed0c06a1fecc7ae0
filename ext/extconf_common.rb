# frozen_string_literal: true

# What both extensions' build descriptions share: C++ with the discipline of
# a C extension, strict warnings, and an object that needs nothing but libc.

# The interpreter's headers are not -Wextra-clean in C++: read them as system
# headers, so that our own warnings can stay strict.
$INCFLAGS = "-isystem $(arch_hdrdir) -isystem $(hdrdir) #{$INCFLAGS}"

$CXXFLAGS << " -std=c++17 -fno-exceptions -fno-rtti -fvisibility=hidden"
$CXXFLAGS << " -Wall -Wextra -Wpedantic"
$CXXFLAGS << " -Werror" if ENV["CALL_WITHOUT_GVL_STRICT"] == "1"

# AddressSanitizer and UndefinedBehaviorSanitizer, with no recovery: the
# first report ends the process. The interpreter is not built with them, so
# their runtimes must be preloaded into it (script/row does that), and the
# object then needs them as libraries of its own.
if ENV["CALL_WITHOUT_GVL_SANITIZE"] == "1"
  sanitizers = " -fsanitize=address,undefined -fno-sanitize-recover=all"
  $CXXFLAGS << sanitizers << " -fno-omit-frame-pointer -g"
  $LDFLAGS << sanitizers
end

# The interpreter's functions are resolved from the process that loads us, so
# the object needs nothing but libc: don't link the interpreter's library, and
# let the linker drop what the C++ driver adds (libstdc++, libm, libgcc_s).
$LIBRUBYARG = ""
$LDFLAGS << " -Wl,--as-needed"
