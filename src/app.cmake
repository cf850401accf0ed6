# The program itself: the shell (one-copy check, tray, GUI loop), the
# program's start-up and end, its resources, and the tunelink executable.
pkg_check_modules(CAIRO REQUIRED IMPORTED_TARGET cairo)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
# The StatusNotifierItem's menu goes over D-Bus as dbusmenu.
pkg_check_modules(DBUSMENU_GTK3 REQUIRED IMPORTED_TARGET dbusmenu-gtk3-0.4)
find_program(GLIB_COMPILE_RESOURCES glib-compile-resources REQUIRED)

# The icon is drawn at build time and compiled, with the other resources,
# into the binary.
add_executable(tl_make_icon ${CMAKE_SOURCE_DIR}/resources/make_icon.cpp)
target_link_libraries(tl_make_icon PRIVATE PkgConfig::CAIRO tl_warnings)
set(TL_RESOURCE_DIR ${CMAKE_BINARY_DIR}/resources)
add_custom_command(
  OUTPUT ${TL_RESOURCE_DIR}/icon-1.png
  COMMAND ${CMAKE_COMMAND} -E make_directory ${TL_RESOURCE_DIR}
  COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0 $<TARGET_FILE:tl_make_icon>
          ${TL_RESOURCE_DIR}/icon-1.png
  DEPENDS tl_make_icon
  COMMENT "Drawing the program icon")
add_custom_command(
  OUTPUT ${TL_RESOURCE_DIR}/tl_resources.c
  COMMAND ${GLIB_COMPILE_RESOURCES} --generate-source --c-name tl_resources --manual-register
          --sourcedir ${TL_RESOURCE_DIR} --target ${TL_RESOURCE_DIR}/tl_resources.c
          ${CMAKE_SOURCE_DIR}/resources/tunelink.gresource.xml
  DEPENDS ${CMAKE_SOURCE_DIR}/resources/tunelink.gresource.xml ${TL_RESOURCE_DIR}/icon-1.png
  COMMENT "Compiling the program resources")
add_library(tl_resources STATIC ${TL_RESOURCE_DIR}/tl_resources.c)
target_link_libraries(tl_resources PUBLIC PkgConfig::GTK3)

# Shell pieces that do not need the web server.
add_library(tl_shell STATIC
  ${CMAKE_SOURCE_DIR}/src/platform/named_mutex.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/gui_loop.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/tray.cpp
  ${CMAKE_SOURCE_DIR}/src/shell/instance.cpp
  ${CMAKE_SOURCE_DIR}/src/tray_icon.cpp)
target_include_directories(tl_shell PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(tl_shell PUBLIC tl_core tl_server PkgConfig::GTK3 PkgConfig::X11 CURL::libcurl fmt::fmt
  PRIVATE PkgConfig::DBUSMENU_GTK3 tl_resources tl_warnings)

# The start-up and end, the server thread and the rig choice.
add_library(tl_program STATIC ${CMAKE_SOURCE_DIR}/src/program.cpp)
target_link_libraries(tl_program PUBLIC tl_shell tl_app_server tl_omnirig tl_boost PRIVATE tl_warnings)

# tl_add_tunelink_executable(<name> <server_host>): the program, built in the
# build folder's top, reaching the remote spot service at <server_host>.
function(tl_add_tunelink_executable name server_host)
  add_executable(${name} ${CMAKE_SOURCE_DIR}/src/main.cpp)
  target_compile_definitions(${name} PRIVATE TUNELINK_SERVER_HOST="${server_host}")
  target_link_libraries(${name} PRIVATE tl_program tl_warnings)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
endfunction()

tl_add_tunelink_executable(tunelink "${TUNELINK_SERVER_HOST}")

if(TUNELINK_TESTS)
  file(GLOB TL_SHELL_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/shell/*_test.cpp)
  if(TL_SHELL_TESTS)
    tl_add_test(shell_tests SOURCES ${TL_SHELL_TESTS} LIBS tl_shell)
    add_dependencies(shell_tests tunelink)
  endif()

  # End-to-end: the real binary on its own Xvfb display with a tray. Each
  # entry is "case|fixed port|...": the ports it uses, which tests share only
  # where they cannot run in namespaces of their own.
  find_program(TL_PYTHON3 python3 REQUIRED)
  set(TL_SHELL_E2E
    "RunningCopyTest.test_start_serves_and_the_tray_menu_opens_and_quits|3002"
    "RunningCopyTest.test_exit_route_ends_the_program|3002"
    "RunningCopyTest.test_busy_port_leaves_a_tray_that_still_quits|3002"
    "SecondStartTest.test_second_start_opens_the_page_and_close_ends_the_first|3002"
    "SecondStartTest.test_close_without_a_running_copy|"
    "SecondStartTest.test_copies_with_other_options_run_side_by_side|3002|3006"
    "SecondStartTest.test_running_copy_that_does_not_answer|3002"
    "SecondStartTest.test_second_start_with_no_listener_fails|3002"
    "RigTest.test_without_rig_server_the_error_page_opens_and_the_program_ends|3000"
    "RigTest.test_with_rig_server_it_connects|3000"
    "FailureTest.test_error_with_two_causes_is_numbered|"
    "FailureTest.test_runtime_that_cannot_be_built_leaves_a_tray_that_quits|"
    "FailureTest.test_tray_that_goes_away_is_logged_and_exit_still_works|3002"
    "FailureTest.test_lost_display_is_logged_not_a_crash|3002"
    "NoTrayTest.test_no_notification_area_ends_the_start|3002"
    "QuitDeliveryTest.test_close_from_a_second_start_reaches_every_page|3002"
    "QuitDeliveryTest.test_exit_route_answers_and_reaches_every_page|3002"
    "QuitDeliveryTest.test_tray_quit_reaches_every_page|3002"
    "QuitDeliveryTest.test_a_connection_that_never_lets_go_does_not_hold_the_end|3002")
  foreach(entry ${TL_SHELL_E2E})
    string(REPLACE "|" ";" parts "${entry}")
    list(POP_FRONT parts case)
    tl_add_e2e_test(e2e_shell.${case} COMMAND ${TL_PYTHON3} -m unittest -v test_shell.${case}
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/tests/e2e/shell PORTS ${parts}
      ENVIRONMENT "TUNELINK_SERVER_HOST=${TUNELINK_SERVER_HOST}")
    # Fifty quits in a row, each with a start of the program.
    if(case MATCHES "^QuitDeliveryTest")
      set_tests_properties(e2e_shell.${case} PROPERTIES TIMEOUT 900)
    endif()
  endforeach()

  # End-to-end on a StatusNotifierItem desktop: a session bus of its own
  # with a watcher and an SNI host, and an XEmbed tray where a case needs it.
  set(TL_SNI_E2E
    "SniItemTest.test_item_registers_with_its_title_and_menu_and_the_host_drives_it|3002"
    "WatcherComesAndGoesTest.test_icon_moves_to_the_xembed_tray_and_back_with_the_watcher|3002"
    "NoWatcherTest.test_bus_without_watcher_puts_the_icon_in_the_xembed_tray|3002"
    "NoNotificationAreaTest.test_bus_without_watcher_and_no_tray_ends_the_start|3002")
  foreach(entry ${TL_SNI_E2E})
    string(REPLACE "|" ";" parts "${entry}")
    list(POP_FRONT parts case)
    tl_add_e2e_test(e2e_sni.${case} COMMAND ${TL_PYTHON3} -m unittest -v test_sni.${case}
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/tests/e2e/shell PORTS ${parts})
  endforeach()

  # Real rig servers: rigserver in front of Hamlib's dummy rig (rigctld -m 1,
  # on a port the system chooses), and rig servers that end and come back.
  set(TL_HAMLIB_E2E
    "HamlibTest.test_page_follows_rigctld_and_its_commands_reach_the_radio"
    "HamlibTest.test_rigctld_that_goes_away_shows_disconnected_until_it_is_back"
    "RigServerLossTest.test_rig_server_killed_and_started_again_is_connected_for_new_pages"
    "RigServerLossTest.test_on_demand_server_survives_the_not_responding_reconnects")
  foreach(case ${TL_HAMLIB_E2E})
    tl_add_e2e_test(e2e_hamlib.${case} COMMAND ${TL_PYTHON3} -m unittest -v test_hamlib.${case}
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/tests/e2e/shell PORTS 3000
      ENVIRONMENT "TUNELINK_SERVER_HOST=${TUNELINK_SERVER_HOST}")
  endforeach()
endif()
