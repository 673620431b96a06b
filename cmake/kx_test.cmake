# kx_add_test(<name> SOURCES <files...> LIBS <targets...> [ENV <VAR=value...>]
#             [AGAIN <prefix> <VAR=value...>] [SERIAL])
# One GoogleTest executable per subsystem, registered with CTest and run
# on Qt's offscreen platform so that no display is needed. AGAIN registers
# every case a second time under "<name>.<prefix>." with more variables.
# SERIAL runs each case alone, for tests that share what the system has
# only once (offices, their sockets, the shared temporary folder).
find_package(GTest REQUIRED)
include(GoogleTest)

function(kx_add_test name)
  cmake_parse_arguments(ARG "SERIAL" "" "SOURCES;LIBS;ENV;AGAIN" ${ARGN})
  set(_serial)
  if(ARG_SERIAL)
    set(_serial RUN_SERIAL TRUE)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    TEST_PREFIX "${name}."
    PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen;${ARG_ENV}" ${_serial})
  if(ARG_AGAIN)
    list(POP_FRONT ARG_AGAIN _again_prefix)
    gtest_discover_tests(${name}
      DISCOVERY_MODE PRE_TEST
      TEST_PREFIX "${name}.${_again_prefix}."
      PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen;${ARG_ENV};${ARG_AGAIN}" ${_serial})
  endif()
endfunction()
