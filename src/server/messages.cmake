# The "/radio" JSON texts and the WSJT-X status datagram: pure code, no I/O.
add_library(tl_messages STATIC
  ${CMAKE_SOURCE_DIR}/src/server/messages.cpp
  ${CMAKE_SOURCE_DIR}/src/server/wsjtx.cpp)
target_link_libraries(tl_messages PUBLIC tl_core PRIVATE Boost::headers tl_warnings)

file(GLOB TL_MESSAGES_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/messages/*_test.cpp)
if(TL_MESSAGES_TESTS)
  tl_add_test(messages_tests SOURCES ${TL_MESSAGES_TESTS} LIBS tl_messages SINGLE_THREADED)
endif()
