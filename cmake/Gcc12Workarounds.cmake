# g++ 12 false positives that only optimised builds report, where -Werror
# would stop the build. Each is silenced for that compiler only and as
# narrowly as its cause allows; drop an entry once the compiler no longer
# needs it. Included before the targets are defined (the first entry is a
# directory option they inherit); the second runs once every folder is in.
if(NOT (CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
        AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13))
  return()
endif()

# Asio allocates a coroutine frame with its awaitable_frame_base::operator
# new and frees it with the matching operator delete; once the frame's
# allocation is inlined into a coroutine (-O2 and up) g++ 12 no longer sees
# the pair and reports -Wmismatched-new-delete at the coroutine's closing
# brace, in any file with Asio coroutines (e.g. db/connection.cpp). Off in
# the optimised types only: Debug and CI keep the check for real mismatches.
add_compile_options($<$<NOT:$<CONFIG:Debug,CI>>:-Wno-mismatched-new-delete>)

# At -O2/-O3 g++ 12 inlines std::string's append/construct/insert and then
# "proves" a memcpy bound above PTRDIFF_MAX on paths where the length is a
# difference of two positions in the same string (always small); the one
# char_traits::copy call is reported three ways (-Wstringop-overflow,
# -Warray-bounds, -Wrestrict), in whichever file the inliner happens to
# reach. In the optimised types these stay warnings instead of failing the
# build; Debug and CI (no inlining) keep them as errors.
add_compile_options(
  $<$<NOT:$<CONFIG:Debug,CI>>:-Wno-error=stringop-overflow>
  $<$<NOT:$<CONFIG:Debug,CI>>:-Wno-error=array-bounds>
  $<$<NOT:$<CONFIG:Debug,CI>>:-Wno-error=restrict>)
