# The automation layer (client and local-server sides) and the OmniRig back end.
add_library(tl_automation STATIC
  ${CMAKE_SOURCE_DIR}/src/platform/automation/apartment.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/automation/client.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/automation/message_table.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/automation/registration.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/automation/server.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/automation/values.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/automation/wire.cpp)
target_include_directories(tl_automation PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(tl_automation PUBLIC tl_core fmt::fmt Threads::Threads PRIVATE tl_warnings)

add_library(tl_omnirig STATIC ${CMAKE_SOURCE_DIR}/src/omnirig.cpp)
target_link_libraries(tl_omnirig PUBLIC tl_core tl_automation PRIVATE tl_warnings)

file(GLOB TL_OMNIRIG_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/omnirig/*_test.cpp)
if(TL_OMNIRIG_TESTS AND TUNELINK_TESTS)
  tl_add_test(omnirig_tests SOURCES ${TL_OMNIRIG_TESTS} ${CMAKE_SOURCE_DIR}/tests/omnirig/rig_server_process.cpp
    LIBS tl_omnirig tl_automation)
  add_dependencies(omnirig_tests rigserver)
endif()
