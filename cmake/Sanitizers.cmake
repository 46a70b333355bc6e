# The sanitizer build types, set before project() like the CI type.
# - Asan: AddressSanitizer and UndefinedBehaviorSanitizer, the whole suite's
#   second run (`KAVRO_BUILD_TYPE=Asan KAVRO_BUILD_DIR=build-asan
#   scripts/test.sh`) and the fuzz targets' build. -O1 keeps the run near a
#   plain build's speed, -g1 gives the reports file and line.
# - Tsan: ThreadSanitizer, for the programs whose tests exercise the
#   service's own threads.
# Undefined behaviour stops the program (-fno-sanitize-recover) so a test
# cannot pass over it. Every program of these types carries the runtimes'
# options (cmake/sanitizers/sanitizer_defaults.cpp, kavro_target_defaults).
set(KAVRO_ASAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined)
string(JOIN " " asan_flags ${KAVRO_ASAN_FLAGS})
set(CMAKE_CXX_FLAGS_ASAN "-O1 -g1 -fno-omit-frame-pointer ${asan_flags}"
    CACHE STRING "Compiler flags of the Asan build type")
set(CMAKE_EXE_LINKER_FLAGS_ASAN "${asan_flags}" CACHE STRING "Linker flags of the Asan build type")
set(CMAKE_SHARED_LINKER_FLAGS_ASAN "${asan_flags}" CACHE STRING "Linker flags of the Asan build type")
# g++ 12 warns (-Wtsan) at each std::atomic_thread_fence, which Asio's
# handler hand-over uses, that ThreadSanitizer does not model fences; the
# hand-over also takes the scheduler's mutex, which it does model.
set(CMAKE_CXX_FLAGS_TSAN "-O1 -g1 -fno-omit-frame-pointer -fsanitize=thread -Wno-tsan"
    CACHE STRING "Compiler flags of the Tsan build type")
set(CMAKE_EXE_LINKER_FLAGS_TSAN "-fsanitize=thread" CACHE STRING "Linker flags of the Tsan build type")
set(CMAKE_SHARED_LINKER_FLAGS_TSAN "-fsanitize=thread" CACHE STRING "Linker flags of the Tsan build type")
unset(asan_flags)
