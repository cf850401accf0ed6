# The base every module stands on: errors, the rig core, logging, options.
file(GLOB TL_CORE_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/src/errors.cpp
  ${CMAKE_SOURCE_DIR}/src/rig.cpp
  ${CMAKE_SOURCE_DIR}/src/dummy.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/log*.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/panic.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/known_folders.cpp
  ${CMAKE_SOURCE_DIR}/src/shell/options.cpp
  ${CMAKE_SOURCE_DIR}/src/shell/logging_setup.cpp)
add_library(tl_core STATIC ${TL_CORE_SOURCES})
target_include_directories(tl_core PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(tl_core PUBLIC fmt::fmt Threads::Threads PRIVATE tl_warnings)
target_compile_definitions(tl_core PUBLIC TUNELINK_VERSION_TAG="tunelink-v1.2.0")

# Panic call stacks: Boost.Stacktrace on libbacktrace, which names functions,
# files and lines from the binary's debug information without a helper process.
find_package(Boost 1.81 REQUIRED COMPONENTS stacktrace_backtrace)
target_link_libraries(tl_core PRIVATE Boost::headers Boost::stacktrace_backtrace ${CMAKE_DL_LIBS})
target_compile_definitions(tl_core PRIVATE BOOST_STACKTRACE_LINK BOOST_STACKTRACE_USE_BACKTRACE)

file(GLOB TL_CORE_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/core/*_test.cpp)
if(TL_CORE_TESTS)
  tl_add_test(core_tests SOURCES ${TL_CORE_TESTS} LIBS tl_core)
endif()
