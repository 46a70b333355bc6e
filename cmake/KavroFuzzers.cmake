# Fuzz targets. Each target is one source defining LLVMFuzzerTestOneInput,
# with its seed corpus in `corpus/` and, where the format has keywords, a
# libFuzzer dictionary `<name>.dict` beside it.
#
# - KAVRO_BUILD_FUZZERS=ON (scripts/fuzz.sh; the Asan build type): every
#   project unit is compiled with g++'s coverage calls, and each target links
#   libFuzzer from clang's runtime (Debian's libclang-rt-14-dev) with the
#   counters of services/lib/fuzz/engine/coverage_slots.cpp. The targets are
#   built by g++ like the rest, so they use the project's own libraries.
# - KAVRO_BUILD_TESTS=ON: each target is also built as `<name>_replay`, which
#   runs every input of its corpus once, registered as the ctest entry
#   `fuzz_corpus.<name>` (label `fuzz`).
# scripts/fuzz.sh reads the list of targets from <build>/fuzz-targets.tsv.
set(KAVRO_FUZZ_ENGINE_DIR ${CMAKE_SOURCE_DIR}/services/lib/fuzz/engine)
set(KAVRO_FUZZ_TARGETS_FILE ${CMAKE_BINARY_DIR}/fuzz-targets.tsv)
file(WRITE ${KAVRO_FUZZ_TARGETS_FILE} "")

if(KAVRO_BUILD_FUZZERS)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    message(FATAL_ERROR "KAVRO_BUILD_FUZZERS builds with g++ (the coverage calls are g++'s)")
  endif()
  file(GLOB KAVRO_LIBFUZZER_CANDIDATES /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a)
  if(NOT KAVRO_LIBFUZZER_CANDIDATES)
    message(FATAL_ERROR "KAVRO_BUILD_FUZZERS needs libFuzzer: install libclang-rt-14-dev (scripts/setup.sh --fuzz)")
  endif()
  list(SORT KAVRO_LIBFUZZER_CANDIDATES COMPARE NATURAL)
  list(GET KAVRO_LIBFUZZER_CANDIDATES -1 KAVRO_LIBFUZZER)
  # libFuzzer's own trace-pc hook only says it is no longer supported;
  # weakened, the one of coverage_slots.cpp takes its place.
  set(KAVRO_LIBFUZZER_GCC ${CMAKE_BINARY_DIR}/libfuzzer-for-gcc.a)
  add_custom_command(OUTPUT ${KAVRO_LIBFUZZER_GCC}
    COMMAND ${CMAKE_OBJCOPY} --weaken-symbol=__sanitizer_cov_trace_pc ${KAVRO_LIBFUZZER} ${KAVRO_LIBFUZZER_GCC}
    DEPENDS ${KAVRO_LIBFUZZER} VERBATIM)
  add_custom_target(kavro_libfuzzer_archive DEPENDS ${KAVRO_LIBFUZZER_GCC})
  add_custom_target(kavro_fuzzers)
  list(APPEND KAVRO_COMMON_OPTIONS -fsanitize-coverage=trace-pc,trace-cmp)
endif()

# kavro_fuzzer(NAME name SOURCE file LIBS ...): the target's folder holds its
# corpus/ and, optionally, name.dict.
function(kavro_fuzzer)
  cmake_parse_arguments(A "" "NAME;SOURCE" "LIBS" ${ARGN})
  get_filename_component(dir ${A_SOURCE} DIRECTORY)
  set(corpus ${dir}/corpus)
  if(NOT IS_DIRECTORY ${corpus})
    message(FATAL_ERROR "kavro_fuzzer ${A_NAME}: no seed corpus at ${corpus}")
  endif()
  set(dict "")
  if(EXISTS ${dir}/${A_NAME}.dict)
    set(dict ${dir}/${A_NAME}.dict)
  endif()
  if(KAVRO_BUILD_FUZZERS)
    add_executable(${A_NAME} ${A_SOURCE})
    kavro_target_defaults(${A_NAME} OWN_REPORTS)
    target_include_directories(${A_NAME} PRIVATE ${KAVRO_FUZZ_ENGINE_DIR})
    add_dependencies(${A_NAME} kavro_libfuzzer_archive)
    target_link_libraries(${A_NAME} PRIVATE ${A_LIBS} kavro_fuzz_coverage ${KAVRO_LIBFUZZER_GCC})
    add_dependencies(kavro_fuzzers ${A_NAME})
    file(APPEND ${KAVRO_FUZZ_TARGETS_FILE} "${A_NAME}\t${CMAKE_CURRENT_BINARY_DIR}/${A_NAME}\t${corpus}\t${dict}\n")
  endif()
  if(KAVRO_BUILD_TESTS)
    add_executable(${A_NAME}_replay ${A_SOURCE})
    kavro_target_defaults(${A_NAME}_replay OWN_REPORTS)
    target_include_directories(${A_NAME}_replay PRIVATE ${KAVRO_FUZZ_ENGINE_DIR})
    target_link_libraries(${A_NAME}_replay PRIVATE ${A_LIBS} kavro_fuzz_replay)
    if(KAVRO_BUILD_FUZZERS)
      target_link_libraries(${A_NAME}_replay PRIVATE kavro_fuzz_coverage)
    endif()
    kavro_add_test(NAME fuzz_corpus.${A_NAME} COMMAND $<TARGET_FILE:${A_NAME}_replay> ${corpus})
    set_tests_properties(fuzz_corpus.${A_NAME} PROPERTIES LABELS fuzz TIMEOUT 300)
  endif()
endfunction()
