# Files kept out of the unity units of their target (CI type): each shares a
# file-local name (or a namespace alias) with another file of its target, so
# the two cannot be compiled as one unit. Renaming the clashing name, or
# folding it into one shared helper where it is the same logic, lets a file
# leave this list.
function(kavro_unity_exclude target)
  if(NOT TARGET ${target})
    return()
  endif()
  list(TRANSFORM ARGN PREPEND ${PROJECT_SOURCE_DIR}/)
  set_source_files_properties(${ARGN} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

