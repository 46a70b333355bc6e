# Helpers that give every project target the same warnings, layout and test wiring.

set(KAVRO_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)

# kavro_static_library(NAME name DIR src [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# Compiles every .cpp below DIR; the folder itself is the include root.
function(kavro_static_library)
  cmake_parse_arguments(A "" "NAME;DIR" "PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${A_DIR}/*.cpp)
  add_library(${A_NAME} STATIC ${sources})
  target_include_directories(${A_NAME} PUBLIC ${A_DIR})
  target_compile_options(${A_NAME} PRIVATE ${KAVRO_WARNINGS})
  target_link_libraries(${A_NAME} PUBLIC ${A_PUBLIC_LIBS} PRIVATE ${A_PRIVATE_LIBS})
endfunction()

# kavro_program(NAME name SOURCES ... LIBS ...)
function(kavro_program)
  cmake_parse_arguments(A "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${A_NAME} ${A_SOURCES})
  target_compile_options(${A_NAME} PRIVATE ${KAVRO_WARNINGS})
  target_link_libraries(${A_NAME} PRIVATE ${A_LIBS})
endfunction()

# kavro_test(NAME name DIR dir [LIBS ...] [LABELS ...] [DB])
# One test program per folder of tests, registered as one ctest entry. DB marks
# programs that start the database front: they share one front per program and
# carry the "db" label, so `ctest -L db` selects them.
function(kavro_test)
  if(NOT KAVRO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "DB" "NAME;DIR" "LIBS;LABELS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${A_DIR}/*.cpp)
  add_executable(${A_NAME} ${sources})
  target_compile_options(${A_NAME} PRIVATE ${KAVRO_WARNINGS})
  set(main GTest::gtest_main)
  set(labels ${A_LABELS})
  if(A_DB)
    set(main kavro_db_test_main)
    list(APPEND labels db)
  endif()
  target_link_libraries(${A_NAME} PRIVATE ${A_LIBS} kavro_test_support GTest::gmock ${main})
  add_test(NAME ${A_NAME} COMMAND ${A_NAME} --gtest_brief=1)
  set_tests_properties(${A_NAME} PROPERTIES LABELS "${labels}" TIMEOUT 900)
endfunction()

# kavro_benchmark(NAME name SOURCES ... LIBS ...): built, never run by ctest.
function(kavro_benchmark)
  if(NOT KAVRO_BUILD_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(A "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${A_NAME} ${A_SOURCES})
  target_compile_options(${A_NAME} PRIVATE ${KAVRO_WARNINGS})
  target_link_libraries(${A_NAME} PRIVATE ${A_LIBS} benchmark::benchmark)
endfunction()
