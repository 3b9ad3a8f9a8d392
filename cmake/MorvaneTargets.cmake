# Target helpers: every folder group is globbed, so adding a source file
# needs no edit here.

set(MORVANE_ALL_LIBS "" CACHE INTERNAL "")

function(morvane_apply_flags target)
  get_target_property(_type ${target} TYPE)
  if(_type STREQUAL "INTERFACE_LIBRARY")
    return()
  endif()
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(MORVANE_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
    # g++ 12's object-size warnings misfire on inlined std::vector and
    # std::copy code at -O2 (sanitizer and release builds), and its
    # mismatched-new-delete check misfires on Asio's coroutine frames at -O2;
    # they stay visible as warnings but do not fail the build.
    target_compile_options(${target} PRIVATE
      $<$<CXX_COMPILER_ID:GNU>:-Wno-error=stringop-overflow -Wno-error=stringop-overread -Wno-error=array-bounds -Wno-error=restrict -Wno-error=mismatched-new-delete>)
  endif()
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
endfunction()

if(MORVANE_SANITIZE STREQUAL "address")
  # Without the vptr check: it probes an object's memory through a pipe, and
  # the tests that exhaust the process's descriptors on purpose (the TCP
  # accept loop's back-off) then see it report sound exception objects.
  # The preset builds with clang, which compiles this instrumentation in
  # half the time g++ takes; clang 14's function check cannot compile
  # coroutines ("Cannot represent a difference across sections"), and g++
  # has no such check to begin with.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined $<$<CXX_COMPILER_ID:Clang>:-fno-sanitize=function>)
  add_link_options(-fsanitize=address,undefined)
elseif(MORVANE_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  # Asio's handler invocation uses std::atomic_thread_fence, which g++ flags
  # under TSan; the warning would fail -Werror builds of anything using Asio.
  add_compile_options($<$<CXX_COMPILER_ID:GNU>:-Wno-tsan>)
  add_link_options(-fsanitize=thread)
endif()
if(MORVANE_FUZZ)
  # clang 14's function sanitizer (part of "undefined") cannot compile
  # coroutines ("Cannot represent a difference across sections").
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

function(morvane_library name dir)
  cmake_parse_arguments(A "" "" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*.cc)
  list(FILTER _srcs EXCLUDE REGEX "_windows\\.cc$")
  foreach(_x ${A_EXCLUDE})
    list(FILTER _srcs EXCLUDE REGEX "/${dir}/${_x}/")
  endforeach()
  list(FILTER _srcs EXCLUDE REGEX "/main\\.cc$")
  if(_srcs)
    set(_batched OFF)
    if(MORVANE_BATCH_SIZE GREATER 1)
      set(_batched ON)
      morvane_batch_sources(_srcs ${name} ${_srcs})
    endif()
    add_library(${name} STATIC ${_srcs})
    target_link_libraries(${name} PUBLIC ${A_DEPS})
    morvane_apply_flags(${name})
    if(_batched)
      target_compile_options(${name} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
    endif()
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${A_DEPS})
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
  endif()
  set(MORVANE_ALL_LIBS ${MORVANE_ALL_LIBS} ${name} CACHE INTERNAL "")
endfunction()

# tools/<name>/*.cc -> executable <name>
function(morvane_tools)
  file(GLOB _dirs LIST_DIRECTORIES true ${PROJECT_SOURCE_DIR}/tools/*)
  foreach(_d ${_dirs})
    if(IS_DIRECTORY ${_d})
      get_filename_component(_name ${_d} NAME)
      file(GLOB _srcs CONFIGURE_DEPENDS ${_d}/*.cc)
      if(_srcs)
        add_executable(${_name} ${_srcs})
        target_link_libraries(${_name} PRIVATE morvane_client_service)
        morvane_apply_flags(${_name})
      endif()
    endif()
  endforeach()
endfunction()

# Sources compiled in batches, libraries and tests alike: every file of a
# group parses the same heavy headers (Asio, nlohmann-json, GoogleTest, the
# transport) and instantiates the same templates, and parsing alone is more
# than half of a typical file's compile; a batch of them in one translation
# unit shares that work.
# A batch includes its files by their path under the source folder, found
# through the include path, so the generated text is the same in every
# checkout and the compiler cache serves one checkout's objects to another.
# A file that cannot share a unit with others (names that clash at namespace
# scope) is listed in MORVANE_BATCH_ALONE and compiled on its own. A test file
# whose helpers would clash opens a namespace named after itself
# (morvane::quic::quic_connection_test) around its anonymous one instead.
# ctest slots per core that the test scripts give (`ctest -j`); a CPU-bound test
# takes this many.
set(MORVANE_TEST_SLOTS_PER_CPU 2)
set(MORVANE_BATCH_SIZE 8 CACHE STRING "Sources per translation unit (1: each alone)")
set(MORVANE_BATCH_ALONE
  src/client/config/client_update_manifest.cc
  src/client/service/client_upnp_mapper.cc
  src/client/service/vpn_client_worker_tick.cc
  src/p2p/links/quic_datagram_p2p_link.cc
  src/p2p/links/quic_p2p_link.cc
  src/p2p/links/tcp_p2p_link.cc
  src/p2p/protocol/p2p_frame_codec.cc
  src/p2p/punching/p2p_hole_punch_options.cc
  src/p2p/punching/p2p_hole_puncher.cc
  src/p2p/punching/p2p_punch_packet.cc
  src/p2p/session/p2p_multipath_session.cc
  src/quic/security/quic_key_set.cc
  testing/manual_timer_source.cc
  testing/quic/quic_packet_forge.cc)

function(morvane_batch_sources out exe)
  set(_srcs ${ARGN})
  list(SORT _srcs)
  set(_result "")
  set(_batch "")
  set(_count 0)
  set(_index 0)
  foreach(_s ${_srcs} "")
    if(_s)
      file(RELATIVE_PATH _rel ${PROJECT_SOURCE_DIR} ${_s})
      if(_rel IN_LIST MORVANE_BATCH_ALONE)
        list(APPEND _result ${_s})
        continue()
      endif()
      string(APPEND _batch "#include \"${_rel}\"\n")
      math(EXPR _count "${_count} + 1")
    endif()
    if(_count GREATER 0 AND (_count EQUAL MORVANE_BATCH_SIZE OR NOT _s))
      set(_file ${CMAKE_BINARY_DIR}/batch/${exe}_${_index}.cc)
      file(CONFIGURE OUTPUT ${_file} CONTENT "// Generated: one batch of ${exe}'s sources.\n${_batch}")
      list(APPEND _result ${_file})
      math(EXPR _index "${_index} + 1")
      set(_batch "")
      set(_count 0)
    endif()
  endforeach()
  set(${out} ${_result} PARENT_SCOPE)
endfunction()

# tests/<group>/**/*_test.cc -> one executable per group, label "unit";
# tests/integration -> label "integration"; tests/netns -> label "netns".
function(morvane_test_group exe dir label lib)
  cmake_parse_arguments(A "UNBATCHED" "" "" ${ARGN})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*_test.cc)
  if(NOT _srcs)
    return()
  endif()
  set(_batched OFF)
  if(MORVANE_BATCH_SIZE GREATER 1 AND NOT A_UNBATCHED)
    set(_batched ON)
    morvane_batch_sources(_srcs ${exe} ${_srcs})
  endif()
  add_executable(${exe} ${_srcs})
  target_link_libraries(${exe} PRIVATE ${lib} morvane_testing GTest::gmock GTest::gtest_main)
  morvane_apply_flags(${exe})
  if(_batched)
    # In a batch each test file is an included file, and g++ then warns
    # about its anonymous-namespace types inside templates as it would for a
    # header shared between units; a batch is one unit, so nothing is shared.
    target_compile_options(${exe} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
  set_property(GLOBAL APPEND PROPERTY MORVANE_TESTS_${label} ${exe})
  # The namespace tests mostly wait on real time and other processes, and the
  # longest tests are among them: started first, they overlap with the
  # CPU-bound unit tests instead of trailing them on a machine with few cores
  # (ctest orders by cost only until it has timings of its own). The test
  # scripts give ctest two slots per core: a unit or integration test takes
  # two, so those never run more than one a core, and a namespace test one.
  set(_cost 0)
  set(_slots ${MORVANE_TEST_SLOTS_PER_CPU})
  if(label STREQUAL "netns")
    set(_cost 100)
    set(_slots 1)
  endif()
  gtest_discover_tests(${exe}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    PROPERTIES LABELS ${label} TIMEOUT 300 COST ${_cost} PROCESSORS ${_slots})
endfunction()

function(morvane_tests)
  # Each group's tests link only that group (and what it needs), so a
  # change in one group never holds up the tests of another.
  foreach(_g common runtime json policy)
    morvane_test_group(morvane_${_g}_test tests/${_g} unit morvane_${_g})
  endforeach()
  morvane_test_group(morvane_platform_test tests/platform unit "morvane_platform;morvane_testing")
  morvane_test_group(morvane_quic_test tests/quic unit morvane_testing_quic)
  morvane_test_group(morvane_p2p_test tests/p2p unit "morvane_testing_p2p;morvane_testing_coordinator")
  morvane_test_group(morvane_testing_test tests/testing unit morvane_testing)
  morvane_test_group(morvane_client_config_test tests/client/config unit morvane_client_config)
  morvane_test_group(morvane_client_devices_test tests/client/devices unit "morvane_testing_devices;morvane_testing_p2p")
  morvane_test_group(morvane_client_service_test tests/client/service unit
    "morvane_client_service;morvane_testing_upnp;morvane_testing_management;morvane_testing_p2p")
  morvane_test_group(morvane_integration_test tests/integration integration "morvane_client_service;morvane_testing_quic;morvane_testing_management")
  morvane_test_group(morvane_netns_test tests/netns netns
    "morvane_client_service;morvane_testing_quic;morvane_testing_upnp;morvane_testing_devices;morvane_testing_coordinator")
  # What the sanitizer stages run: the unit and integration executables and,
  # through their dependencies, the tools the integration tests start.
  add_custom_target(morvane_unit_integration)
  get_property(_unit GLOBAL PROPERTY MORVANE_TESTS_unit)
  get_property(_integration GLOBAL PROPERTY MORVANE_TESTS_integration)
  if(_unit OR _integration)
    add_dependencies(morvane_unit_integration ${_unit} ${_integration})
  endif()
endfunction()

# bench/*_bench.cc -> one executable each, named morvane_bench_<stem>
function(morvane_benchmarks)
  file(GLOB _srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/bench/*_bench.cc)
  foreach(_s ${_srcs})
    get_filename_component(_stem ${_s} NAME_WE)
    string(REGEX REPLACE "_bench$" "" _stem ${_stem})
    add_executable(morvane_bench_${_stem} ${_s})
    target_link_libraries(morvane_bench_${_stem} PRIVATE morvane_client_service morvane_testing_p2p morvane_testing_coordinator benchmark::benchmark)
    morvane_apply_flags(morvane_bench_${_stem})
  endforeach()
endfunction()

# fuzz/*_fuzz.cc -> one libFuzzer executable each, named fuzz_<stem>
function(morvane_fuzzers)
  add_custom_target(fuzzers)
  file(GLOB _srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/fuzz/*_fuzz.cc)
  foreach(_s ${_srcs})
    get_filename_component(_stem ${_s} NAME_WE)
    string(REGEX REPLACE "_fuzz$" "" _stem ${_stem})
    add_executable(fuzz_${_stem} ${_s})
    # The fuzzers reach no further than the devices layer, so the service layer
    # (management, updates, the worker) is not compiled for them.
    target_link_libraries(fuzz_${_stem} PRIVATE morvane_client_devices)
    target_link_options(fuzz_${_stem} PRIVATE -fsanitize=fuzzer)
    morvane_apply_flags(fuzz_${_stem})
    add_dependencies(fuzzers fuzz_${_stem})
  endforeach()
endfunction()
