# g++ 12 false positives that only optimised builds report, where -Werror
# would stop the build. Each is silenced for that compiler only and as
# narrowly as its cause allows; drop an entry once the compiler no longer
# needs it. Included after every folder is added, so the source properties
# below can name the files of their folders.
if(NOT (CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
        AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13))
  return()
endif()

# At -O3 g++ 12 inlines std::string's append/construct into these parsers
# and then "proves" a memcpy bound above PTRDIFF_MAX on a path where the
# length is a difference of two positions in the same string (always
# small): the one char_traits::copy call is reported three ways
# (-Wstringop-overflow, -Warray-bounds, -Wrestrict). Only these files.
if(TARGET kavro_schema_guard)
  set_source_files_properties(
    ${PROJECT_SOURCE_DIR}/schema-guard/src/schema_guard/admin_override.cpp
    ${PROJECT_SOURCE_DIR}/schema-guard/src/schema_guard/ddl_head.cpp
    ${PROJECT_SOURCE_DIR}/schema-guard/src/schema_guard/ddl_name.cpp
    TARGET_DIRECTORY kavro_schema_guard
    PROPERTIES COMPILE_OPTIONS "-Wno-stringop-overflow;-Wno-array-bounds;-Wno-restrict")
endif()
