# g++ 12 false positives that only optimised builds report (-Werror would
# stop the build on each). They are silenced here and nowhere else: for g++ 12
# only, and only in the types that inline (every type but Debug and CI, which
# compile at -O0 and keep these checks on), so a per-file list cannot go stale
# as the inliner reaches other files. Drop an entry once the compiler no
# longer needs it. To see them again, configure with
# -DKAVRO_GCC12_WORKAROUNDS=OFF and build with `ninja -k 0`.
option(KAVRO_GCC12_WORKAROUNDS "Silence g++ 12's known false positives in optimised builds" ON)
if(NOT KAVRO_GCC12_WORKAROUNDS OR NOT (CMAKE_CXX_COMPILER_ID STREQUAL "GNU"
    AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12 AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13))
  return()
endif()

# Asio allocates a coroutine frame with its awaitable_frame_base::operator
# new and frees it with the matching operator delete; once the frame's
# allocation is inlined into a coroutine (-O2 and up) g++ 12 no longer sees
# the pair and reports -Wmismatched-new-delete at the coroutine's closing
# brace, in any file with Asio coroutines (e.g. db/connection.cpp).
add_compile_options($<$<NOT:$<CONFIG:Debug,CI>>:-Wno-mismatched-new-delete>)

# Once std::string's copies are inlined (-O2 and up) g++ 12's value ranges
# lose the invariants the string keeps, and the one char_traits copy or move
# call is reported as a memcpy/memmove bound above PTRDIFF_MAX
# (-Wstringop-overflow, e.g. `"literal" + std::move(s)`, replace/insert in
# place) or as a read past the end of the object that holds a short string
# (-Warray-bounds, the small-buffer copy of a move construction), in
# whichever file the inliner happens to reach. With those two off the same
# call comes back under the other checks of that pass: as a copy whose source
# and destination overlap (-Wrestrict) and as a read of 32 bytes from a
# 24-byte region (-Wstringop-overread), so all four go together.
add_compile_options(
  $<$<NOT:$<CONFIG:Debug,CI>>:-Wno-stringop-overflow>
  $<$<NOT:$<CONFIG:Debug,CI>>:-Wno-array-bounds>
  $<$<NOT:$<CONFIG:Debug,CI>>:-Wno-restrict>
  $<$<NOT:$<CONFIG:Debug,CI>>:-Wno-stringop-overread>)
