set(LUMO_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)

# Platform files: foo_posix.cc and foo_win.cc sit beside the portable
# foo.cc, and so do their tests (foo_posix_test.cc, foo_win_test.cc). A build
# takes its own platform's files and drops the other's.
if(WIN32)
  set(LUMO_OTHER_PLATFORM_REGEX "_posix(_test)?\\.cc$")
else()
  set(LUMO_OTHER_PLATFORM_REGEX "_win(_test)?\\.cc$")
endif()

# Library sources of one subsystem: every .cc below lumo/<sub>/ except tests,
# test support (testing/) and the other platform's files.
function(lumo_subsystem_sources sub out)
  file(GLOB_RECURSE all CONFIGURE_DEPENDS
       "${PROJECT_SOURCE_DIR}/lumo/${sub}/*.cc")
  list(FILTER all EXCLUDE REGEX "_test\\.cc$")
  list(FILTER all EXCLUDE REGEX "/testing/")
  list(FILTER all EXCLUDE REGEX "${LUMO_OTHER_PLATFORM_REGEX}")
  set(${out} ${all} PARENT_SCOPE)
endfunction()

# Test files that the Windows build leaves out, each for its reason:
set(LUMO_POSIX_ONLY_TESTS
  # the descriptor limit (RLIMIT_NOFILE) and /proc/self/fd
  descriptor_limit_test.cc
  io_thread_teardown_test.cc
  # private network namespaces and a DNS server on POSIX sockets
  host_resolver_test.cc
  # scripted peers and proxy processes started with fork() on POSIX sockets
  socks5_client_socket_test.cc
  socks_connect_job_test.cc
  http_proxy_client_socket_test.cc
  http_proxy_connect_job_test.cc
  http_proxy_connect_job_real_proxy_test.cc
  tls_connect_job_test.cc
  tls_stream_socket_test.cc)
# ... and test support that only they use.
set(LUMO_POSIX_ONLY_TEST_SUPPORT
  isolated_network.cc slow_dns_server.cc scripted_http_proxy.cc
  http_proxy_test_server.cc tls_test_server.cc)

# One test binary per subsystem: lumo/<sub>/**/*_test.cc plus the shared test
# support in lumo/<sub>/testing/.
function(lumo_subsystem_tests sub)
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS
       "${PROJECT_SOURCE_DIR}/lumo/${sub}/*_test.cc")
  list(FILTER tests EXCLUDE REGEX "${LUMO_OTHER_PLATFORM_REGEX}")
  # Test programs of their own, run by a runner that starts their peers.
  list(FILTER tests EXCLUDE REGEX "_peers(_win)?_test\\.cc$")
  if(WIN32)
    foreach(left_out IN LISTS LUMO_POSIX_ONLY_TESTS)
      list(FILTER tests EXCLUDE REGEX "/lumo/${sub}/${left_out}$")
    endforeach()
  endif()
  if(NOT tests)
    return()
  endif()
  file(GLOB_RECURSE support CONFIGURE_DEPENDS
       "${PROJECT_SOURCE_DIR}/lumo/${sub}/testing/*.cc")
  list(FILTER support EXCLUDE REGEX "_test\\.cc$")
  # Test programs of their own (helpers the tests start) have a main().
  list(FILTER support EXCLUDE REGEX "_main\\.cc$")
  list(FILTER support EXCLUDE REGEX "${LUMO_OTHER_PLATFORM_REGEX}")
  if(WIN32)
    foreach(left_out IN LISTS LUMO_POSIX_ONLY_TEST_SUPPORT)
      list(FILTER support EXCLUDE REGEX "/testing/${left_out}$")
    endforeach()
  endif()
  set(name lumo_${sub}_tests)
  add_executable(${name} ${tests} ${support})
  target_compile_options(${name} PRIVATE ${LUMO_WARNINGS})
  target_link_libraries(${name} PRIVATE
    lumo_static GTest::gmock GTest::gtest_main OpenSSL::Crypto ${LUMO_TEST_LIBS})
  target_compile_definitions(${name} PRIVATE
    LUMO_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${sub} TIMEOUT 300)
endfunction()
