# Helpers that give every project target the same warnings, layout and test wiring.

set(KAVRO_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)

# Definitions every project target is compiled with. They are the same
# everywhere so that one precompiled header serves every target.
# A precompiled header is only used where every macro matches the one it was
# built with, so the definitions the imported libraries add to their users
# (Boost.URL, fmt, spdlog, GoogleTest, and -pthread's _REENTRANT) are listed
# here too, for all targets alike. Configure with -DCMAKE_CXX_FLAGS=-Winvalid-pch
# to see a target that falls back to parsing the headers.
set(KAVRO_COMMON_DEFINITIONS
  # Asio and Beast are compiled once, in services/lib/base/boost_impl.cpp.
  BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED
  SPDLOG_FMT_EXTERNAL SPDLOG_SHARED_LIB SPDLOG_COMPILED_LIB FMT_SHARED
  BOOST_URL_NO_LIB BOOST_URL_DYN_LINK GTEST_HAS_PTHREAD=1)
set(KAVRO_COMMON_OPTIONS ${KAVRO_WARNINGS} -pthread)

# The project's libraries are shared in the test build type: a change to one
# library file then relinks that library alone, where with static libraries
# every test program linking it relinks too (most of a warm rebuild's time).
# Executables do not relink when only a shared library's body changed, and
# find the libraries through the build tree's RPATH. Every unit is compiled
# position independent, executables included, because one precompiled header
# serves libraries and programs alike and a header built with other code
# generation flags is not used. The other types keep static libraries: their
# programs are copied and run outside the build tree.
# The sanitizer types are test builds too.
if(CMAKE_BUILD_TYPE MATCHES "^(CI|Asan|Tsan)$")
  set(KAVRO_LIBRARY_TYPE SHARED)
  set(CMAKE_LINK_DEPENDS_NO_SHARED ON)
  list(APPEND KAVRO_COMMON_OPTIONS -fPIC)
else()
  set(KAVRO_LIBRARY_TYPE STATIC)
endif()

# Unity builds in the test build type and the optimised ones (what the local
# stack and benchmarks build; a newcomer's first run compiles every file of
# the programs); Debug keeps one unit per file. Each unit loads a precompiled header
# and, at its end, instantiates every template the header's inline code
# uses (about 2 s of CPU per unit, even for an empty one), then emits its
# own copy of every template instance its files use. A larger unit pays the
# first once and shares the second: libraries and programs come in batches
# of 32 files (the workspace and service libraries a fifth less CPU than in
# batches of 16, measured cold with one compile per core; the unit of the
# HTTP client and server, the heaviest, takes some 80 CPU-s to rebuild warm,
# a typical library unit 20 to 30), and each test program is one unit of up
# to 32 files. A warm rebuild after a change to one file recompiles its
# batch.
# Files of one target share a unit, so their file-local names must differ.
option(KAVRO_UNITY_BUILD "Batch each target's files into unity units (all types but Debug)" ON)
if(CMAKE_BUILD_TYPE MATCHES "^(CI|Asan|Tsan|Release|RelWithDebInfo|MinSizeRel)$" AND KAVRO_UNITY_BUILD)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE 8)
  set(KAVRO_UNITY_LIBRARY_BATCH 32 CACHE STRING "Files per unity unit of a library or program")
  set(KAVRO_UNITY_TEST_BATCH 32 CACHE STRING "Files per unity unit of a test program")
  # The compiler takes a .cpp included into a unity unit for a header, and
  # warns of types with linkage whose members use a file-local type (as the
  # frame of a coroutine that awaits a file-local helper does); in a unit
  # of its own such a file is fine.
  list(APPEND KAVRO_COMMON_OPTIONS -Wno-subobject-linkage)
endif()

# Fuzz targets (they add g++'s coverage calls to every unit's options).
include(${CMAKE_CURRENT_LIST_DIR}/KavroFuzzers.cmake)

# Precompiled headers, each built once and reused by every target of its
# kind: parsing these headers is most of what a translation unit costs, and
# loading a large one is a fixed cost per unit, so there are two sizes.
# - light: the standard library, nlohmann-json (through pch/json_assert.hpp,
#   whose failed reads throw, and with the one conversion of character arrays
#   in pch/json_char_arrays.hpp: every unit must see both alike) and fmt, for
#   code that does not await anything (the schema guard, the release side);
# - net: light plus Asio's coroutine core, for the rest. Beast and Asio's
#   sockets are left out: the few files that use them include them, and every
#   other unit would pay for loading them (a third of the header's size).
set(KAVRO_PCH_LIGHT
  <string> <string_view> <vector> <map> <memory> <optional> <expected> <functional>
  <chrono> <filesystem>
  ${CMAKE_CURRENT_LIST_DIR}/pch/json_assert.hpp ${CMAKE_CURRENT_LIST_DIR}/pch/json_char_arrays.hpp <fmt/format.h>)
set(KAVRO_PCH_NET ${KAVRO_PCH_LIGHT}
  <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/io_context.hpp>
  <boost/asio/steady_timer.hpp> <boost/asio/use_awaitable.hpp> <boost/asio/as_tuple.hpp>
  <boost/asio/strand.hpp> <boost/asio/experimental/awaitable_operators.hpp>)
add_library(kavro_pch_headers INTERFACE)
target_link_libraries(kavro_pch_headers INTERFACE Boost::headers nlohmann_json::nlohmann_json fmt::fmt spdlog::spdlog)

# kavro_pch_target(name HEADERS... [TEST]): an empty target that only builds a
# precompiled header; TEST adds GoogleTest and GoogleMock, which a few hundred
# test files would otherwise each parse.
function(kavro_pch_target name)
  cmake_parse_arguments(A "TEST" "" "HEADERS" ${ARGN})
  add_library(${name} OBJECT ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/pch/kavro_pch.cpp)
  target_compile_options(${name} PRIVATE ${KAVRO_COMMON_OPTIONS})
  target_compile_definitions(${name} PRIVATE ${KAVRO_COMMON_DEFINITIONS})
  target_link_libraries(${name} PRIVATE kavro_pch_headers)
  set(headers ${A_HEADERS})
  if(A_TEST)
    target_link_libraries(${name} PRIVATE GTest::gmock)
    list(APPEND headers <gtest/gtest.h> <gmock/gmock.h>)
  endif()
  target_precompile_headers(${name} PRIVATE ${headers})
  # ccache hashes a precompiled header into the key of every unit that uses
  # it: reading a header of 100-200 MB costs about a second per unit. With
  # CCACHE_PCH_EXTSUM it reads this digest instead, made once
  # whenever the header is rebuilt.
  set(gch ${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${name}.dir/cmake_pch.hxx.gch)
  add_custom_command(OUTPUT ${gch}.sum
    COMMAND ${CMAKE_COMMAND} -DFILE=${gch} -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/WriteDigest.cmake
    DEPENDS ${gch} VERBATIM)
  add_custom_target(${name}_digest DEPENDS ${gch}.sum)
  add_dependencies(${name}_digest ${name})
endfunction()

kavro_pch_target(kavro_pch HEADERS ${KAVRO_PCH_NET})
kavro_pch_target(kavro_pch_light HEADERS ${KAVRO_PCH_LIGHT})
if(KAVRO_BUILD_TESTS)
  kavro_pch_target(kavro_test_pch HEADERS ${KAVRO_PCH_NET} TEST)
  kavro_pch_target(kavro_test_pch_light HEADERS ${KAVRO_PCH_LIGHT} TEST)
endif()

# The sanitizer runtimes' options, linked into every program of the sanitizer
# types (cmake/sanitizers/sanitizer_defaults.cpp): one object reporting on
# stderr, for test programs and whatever a person runs, and one reporting
# into <build>/sanitizer-reports/, for the programs that tests start.
if(CMAKE_BUILD_TYPE MATCHES "^(Asan|Tsan)$")
  set(KAVRO_SANITIZER_REPORTS_DIR ${CMAKE_BINARY_DIR}/sanitizer-reports)
  file(MAKE_DIRECTORY ${KAVRO_SANITIZER_REPORTS_DIR})
  foreach(kind stderr reports)
    add_library(kavro_sanitizer_${kind} OBJECT ${CMAKE_CURRENT_LIST_DIR}/sanitizers/sanitizer_defaults.cpp)
    target_compile_options(kavro_sanitizer_${kind} PRIVATE ${KAVRO_WARNINGS})
    set_target_properties(kavro_sanitizer_${kind} PROPERTIES POSITION_INDEPENDENT_CODE ON UNITY_BUILD OFF)
  endforeach()
  target_compile_definitions(kavro_sanitizer_reports PRIVATE KAVRO_SANITIZER_REPORTS=${KAVRO_SANITIZER_REPORTS_DIR}/report)
endif()

# Gives a target the project's warnings, definitions and precompiled header
# (TEST: the one with the test frameworks; LIGHT: the one without Asio).
# A program of a sanitizer type gets the runtimes' options, reporting on
# stderr when it is a test program or `OWN_REPORTS` says so (a fuzz target,
# whose runner reads its output), else into the reports folder.
function(kavro_target_defaults name)
  cmake_parse_arguments(A "TEST;LIGHT;OWN_REPORTS" "" "" ${ARGN})
  get_target_property(type ${name} TYPE)
  if(TARGET kavro_sanitizer_stderr AND type STREQUAL "EXECUTABLE")
    if(A_TEST OR A_OWN_REPORTS)
      target_link_libraries(${name} PRIVATE kavro_sanitizer_stderr)
    else()
      target_link_libraries(${name} PRIVATE kavro_sanitizer_reports)
    endif()
  endif()
  # ASan's checks hide initialisation from g++ 12's flow analysis at -O1:
  # -Wmaybe-uninitialized then reports std::regex's own state moves, which
  # the test support's and some tests' patterns instantiate. Test code and
  # the benchmarks and fuzz targets (OWN_REPORTS) built on it only: the
  # libraries and programs compile clean with it on, and keep it.
  if(CMAKE_BUILD_TYPE STREQUAL "Asan" AND (A_TEST OR A_OWN_REPORTS))
    target_compile_options(${name} PRIVATE -Wno-maybe-uninitialized)
  endif()
  target_compile_options(${name} PRIVATE ${KAVRO_COMMON_OPTIONS})
  target_compile_definitions(${name} PRIVATE ${KAVRO_COMMON_DEFINITIONS})
  set(pch kavro_pch)
  if(A_TEST)
    set(pch kavro_test_pch)
  endif()
  if(A_LIGHT)
    set(pch ${pch}_light)
  endif()
  target_precompile_headers(${name} REUSE_FROM ${pch})
  add_dependencies(${name} ${pch}_digest)
  if(CMAKE_UNITY_BUILD)
    if(A_TEST)
      set_target_properties(${name} PROPERTIES UNITY_BUILD_BATCH_SIZE ${KAVRO_UNITY_TEST_BATCH})
    else()
      set_target_properties(${name} PROPERTIES UNITY_BUILD_BATCH_SIZE ${KAVRO_UNITY_LIBRARY_BATCH})
    endif()
  endif()
endfunction()

# kavro_library(NAME name DIR src [LIGHT] [PUBLIC_LIBS ...] [PRIVATE_LIBS ...] [EXCLUDE subdir ...])
# Compiles every .cpp below DIR but those below an EXCLUDE folder (which a
# library of its own builds); the folder itself is the include root. Static
# or shared as KAVRO_LIBRARY_TYPE says.
function(kavro_library)
  cmake_parse_arguments(A "LIGHT" "NAME;DIR" "PUBLIC_LIBS;PRIVATE_LIBS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${A_DIR}/*.cpp)
  foreach(sub ${A_EXCLUDE})
    list(FILTER sources EXCLUDE REGEX "^${A_DIR}/${sub}/")
  endforeach()
  add_library(${A_NAME} ${KAVRO_LIBRARY_TYPE} ${sources})
  target_include_directories(${A_NAME} PUBLIC ${A_DIR})
  set(light)
  if(A_LIGHT)
    set(light LIGHT)
  endif()
  kavro_target_defaults(${A_NAME} ${light})
  target_link_libraries(${A_NAME} PUBLIC ${A_PUBLIC_LIBS} PRIVATE ${A_PRIVATE_LIBS})
endfunction()

# kavro_program(NAME name SOURCES ... LIBS ...)
function(kavro_program)
  cmake_parse_arguments(A "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${A_NAME} ${A_SOURCES})
  kavro_target_defaults(${A_NAME})
  target_link_libraries(${A_NAME} PRIVATE ${A_LIBS})
endfunction()

# Seconds the ctest entries of 20 s or more take (wall, in a run of the
# whole suite on two pinned cores of a busy machine, ctest -j6, 2026-12-19;
# a part split off later from its tests' share of the entry it came from).
# ctest starts tests in falling COST; without cost data of its own (a fresh
# clone) it would start them in the order they were added, and a long
# program that starts last stretches the run on few cores (the declared
# tools' 323 s ended that run alone). Tests added with add_test directly
# carry their COST where they are added. The 10,000-note deletion's and the
# 5,000-note move's costs are estimated (308 s and 322 s on 13 busy cores,
# 2026-12-27): they must start first, and so must the watcher's kill runs
# (the folder move's 620 s on 13 busy cores, 2026-12-28). The outage walk's
# is estimated too (106 s beside three other stacks, 2026-12-28), and so is
# the recovery of a large module's watcher (51 s for 5,000 notes at load 9,
# 2026-12-30; it has 8,000), and so is the left-running test's (two
# time-outs of a minute and four starts).
set(KAVRO_TEST_COSTS
    dedidiv_watcher_db_tests.bulk_delete=600 dedidiv_watcher_db_tests.bulk_move=600
    dedidiv_watcher_restart_db_tests.kill_move=900 dedidiv_watcher_restart_db_tests.kill_write=230
    dedidiv_watcher_restart_db_tests.recovery=200
    mcp_service_tests.live=224 mcp_service_tests.rest=208 mcp_service_tests.bot_ask=206
    mcp_bot_turn_tests.rest=191 local_stack_modes_tests.web_app=184 local_stack_modes_tests.stock=168
    local_stack_modes_tests.web_notes=150 local_stack_modes_tests.disable=90 local_stack_modes_tests.outage=160
    local_stack_modes_tests.bots_outage=132 local_stack_modes_tests.examples=158 lib_module_web_app_tests=157 dedidiv_watcher_db_tests.rest=144 mcp_bot_turn_tests.waits=132
    local_stack_modes_tests.reset=130 mcp_dispatch_road_tests.find_web_app=130 mcp_service_tests.app_children=125
    mcp_service_tests.web_api=125 lib_module_substrate_db_tests.delete=122 lib_module_git_tests=121
    lib_schema_apply_db_tests=120 mcp_dispatch_road_tests.pack=118 lib_kernel_tests.accounts=117
    dedidiv_watcher_db_tests.reconcile=115 local_stack_modes_tests.upgrade=113 lib_local_tools_tests=110
    local_stack_place_root_tests=106 lib_module_substrate_db_tests.rest=104 lib_kernel_tests.rest=96
    lib_module_substrate_db_tests.failures=94 dedidiv_watcher_db_tests.conversion=91 mcp_dispatch_road_tests.creation=89
    cli_tests=88 local_stack_modes_tests.rest=160 lib_repo_dir_ops_tests=79 mcp_dispatch_road_tests.rest=79
    mcp_bot_mcp_db_tests=76 mcp_hosted_git_service_tests=66 mcp_files_api_tests=64 lib_pack_git_tests=62
    lib_pack_install_tests=58 deployment_db_tests=57 local_stack_web_app_toolchain_tests=54
    lib_module_substrate_db_tests.retire=51 local_stack_serve_tests=51 mcp_service_tests.guard=50
    mcp_bot_mcp_tests=50 lib_session_admission_tests=50 lib_registry_tests=49 lib_pack_update_tests=46
    mcp_heartbeat_db_tests=45 mcp_query_db_tests=45 lib_repo_session_tests=39 mcp_tool_kit_tests=37 deruvudira_tests=34
    lib_mcp_tests=32 lib_conversion_tests=31 lib_git_snapshot_tests=30 local_stack_web_app_toolchain_fetch_tests=30
    lib_oauth_tests=25 lib_ai_store_tests=25 mcp_audit_offline_tests=24 mcp_github_enrollment_tests=24
    mcp_documents_tests=23 dedidiv_watcher_restart_db_tests.rest=47 mcp_file_tools_tests=22 mcp_audit_call_tests=21
    mcp_mcp_endpoint_outage_tests=50 mcp_bot_turn_outage_tests=111 mcp_service_left_running_tests=180)

# kavro_test(NAME name DIR dir [LIBS ...] [LABELS ...] [DB] [LIGHT] [PARTS part=filter ...]
#            [EXCLUDE subdir ...])
# One test program per folder of tests, registered as one ctest entry; a folder
# inside it that is a test program of its own (a nested source folder's tests)
# is named in EXCLUDE. DB marks
# programs that start the database front: they share one front per program and
# carry the "db" label, so `ctest -L db` selects them.
#
# PARTS splits a long program into several ctest entries so that few cores
# stay busy to the end of a run: `name.part` runs the tests its GoogleTest
# filter names (`web=WebApi.*:WebConnections.*`), and `name.rest` every test
# no part names, so each test runs exactly once, and a test or suite added
# later lands in `rest`. Each entry is a process of its own (a DB program
# starts a front per entry), so a part should hold whole suites that share a
# fixture.
function(kavro_test)
  if(NOT KAVRO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "DB;LIGHT" "NAME;DIR" "LIBS;LABELS;PARTS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${A_DIR}/*.cpp)
  foreach(sub ${A_EXCLUDE})
    list(FILTER sources EXCLUDE REGEX "^${A_DIR}/${sub}/")
  endforeach()
  add_executable(${A_NAME} ${sources})
  set(light)
  if(A_LIGHT)
    set(light LIGHT)
  endif()
  kavro_target_defaults(${A_NAME} TEST ${light})
  set(main kavro_test_main)
  set(labels ${A_LABELS})
  if(A_DB)
    set(main kavro_db_test_main)
    list(APPEND labels db)
  endif()
  target_link_libraries(${A_NAME} PRIVATE ${A_LIBS} kavro_test_support GTest::gmock ${main})
  # Every function in the dynamic symbol table, so the stack a fatal signal
  # prints (support/fatal_signal.cpp) names the functions, not offsets.
  target_link_options(${A_NAME} PRIVATE -rdynamic)
  if(NOT A_PARTS)
    kavro_test_entry(${A_NAME} ${A_NAME} "${labels}")
    return()
  endif()
  # Each part leaves out what an earlier part named, so no test runs twice
  # even where two filters overlap.
  set(named)
  foreach(part IN LISTS A_PARTS)
    if(NOT part MATCHES "^([a-z0-9_]+)=([^-]+)$")
      message(FATAL_ERROR "kavro_test ${A_NAME}: a part is `label=filter` (no negative patterns), not `${part}`")
    endif()
    set(filter ${CMAKE_MATCH_2})
    if(named)
      kavro_test_entry(${A_NAME}.${CMAKE_MATCH_1} ${A_NAME} "${labels}" --gtest_filter=${filter}-${named})
      string(APPEND named ":${filter}")
    else()
      kavro_test_entry(${A_NAME}.${CMAKE_MATCH_1} ${A_NAME} "${labels}" --gtest_filter=${filter})
      set(named ${filter})
    endif()
  endforeach()
  kavro_test_entry(${A_NAME}.rest ${A_NAME} "${labels}" --gtest_filter=-${named})
endfunction()

# kavro_add_test(NAME name COMMAND program args... [WORKING_DIRECTORY dir])
# The one way a ctest entry is added: its command runs under
# scripts/run-reaped.py, which ends every process the command leaves running
# when it ends, however it ends (a failure, a crash, ctest's time-out), and
# fails an entry that passed but left one. Each entry runs in a process
# group of its own (--own-group): a signal to ctest's group reaches the
# launchers, which pass it on to their commands alone, so it never reaches
# every entry's programs at once. A program of the build is named by its
# path ($<TARGET_FILE:target>): a target's name is only looked up in the
# first word of a command.
if(KAVRO_BUILD_TESTS)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(KAVRO_TEST_LAUNCHER ${Python3_EXECUTABLE} -S ${CMAKE_SOURCE_DIR}/scripts/run-reaped.py --own-group --)
endif()
function(kavro_add_test)
  cmake_parse_arguments(A "" "NAME;WORKING_DIRECTORY" "COMMAND" ${ARGN})
  if(NOT A_NAME OR NOT A_COMMAND OR A_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "kavro_add_test: NAME name COMMAND program args... [WORKING_DIRECTORY dir]")
  endif()
  set(place)
  if(A_WORKING_DIRECTORY)
    set(place WORKING_DIRECTORY ${A_WORKING_DIRECTORY})
  endif()
  add_test(NAME ${A_NAME} COMMAND ${KAVRO_TEST_LAUNCHER} ${A_COMMAND} ${place})
endfunction()

# One ctest entry `entry` running `program` with `args`, with its COST from
# KAVRO_TEST_COSTS.
function(kavro_test_entry entry program labels)
  kavro_add_test(NAME ${entry} COMMAND $<TARGET_FILE:${program}> --gtest_brief=1 ${ARGN})
  # Only a hang should reach this, never a slow run: the longest program
  # takes some 400 s on two busy cores, and a shared machine may be slower.
  set_tests_properties(${entry} PROPERTIES LABELS "${labels}" TIMEOUT 1800)
  foreach(cost IN LISTS KAVRO_TEST_COSTS)
    if(cost MATCHES "^(.+)=([0-9]+)$" AND CMAKE_MATCH_1 STREQUAL entry)
      set_tests_properties(${entry} PROPERTIES COST ${CMAKE_MATCH_2})
    endif()
  endforeach()
endfunction()

# kavro_benchmark(NAME name SOURCES ... LIBS ...): built, never run by ctest.
function(kavro_benchmark)
  if(NOT KAVRO_BUILD_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(A "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${A_NAME} ${A_SOURCES})
  kavro_target_defaults(${A_NAME} OWN_REPORTS)
  target_link_libraries(${A_NAME} PRIVATE ${A_LIBS} benchmark::benchmark)
endfunction()
