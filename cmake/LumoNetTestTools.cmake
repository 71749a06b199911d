# Programs the net tests start: the NTLM authenticator that squid runs for
# the HTTP proxy tests, and a runner that puts a real proxy in front of a
# command (the demo's proxy tests). Both run beside Linux proxies, so a
# Windows build, whose tests reach the proxies of a Linux build, has neither.
if(WIN32)
  # The connect jobs against those Linux peers: one program, run through
  # the runner that starts them (it takes the proxy runner of the native
  # build).
  add_executable(lumo_net_peer_tests
    ${PROJECT_SOURCE_DIR}/lumo/net/proxy_peers_win_test.cc)
  target_compile_options(lumo_net_peer_tests PRIVATE ${LUMO_WARNINGS})
  target_link_libraries(lumo_net_peer_tests PRIVATE
    lumo_static GTest::gmock GTest::gtest_main)
  # Runs a program (the demo) with the user's proxy settings written into
  # the registry, and puts them back afterwards.
  add_executable(lumo_internet_settings_run
    ${PROJECT_SOURCE_DIR}/lumo/net/testing/internet_settings_run_main.cc
    ${PROJECT_SOURCE_DIR}/lumo/net/testing/internet_settings_win.cc)
  target_compile_options(lumo_internet_settings_run PRIVATE ${LUMO_WARNINGS})
  target_include_directories(lumo_internet_settings_run PRIVATE
    ${PROJECT_SOURCE_DIR})
  target_link_options(lumo_internet_settings_run PRIVATE -municode)
  if(LUMO_NATIVE_TOOLS_DIR)
    add_test(NAME net_proxy_peers_windows
             COMMAND bash ${PROJECT_SOURCE_DIR}/cmake/windows/with_peers.sh
                     ${LUMO_NATIVE_TOOLS_DIR}/lumo_http_proxy_run
                     bash ${PROJECT_SOURCE_DIR}/cmake/windows/wine.sh
                     $<TARGET_FILE:lumo_net_peer_tests>)
    set_tests_properties(net_proxy_peers_windows PROPERTIES
                         LABELS net TIMEOUT 300)
  endif()
  return()
endif()
add_executable(lumo_ntlm_test_helper
  ${PROJECT_SOURCE_DIR}/lumo/net/testing/ntlm_test_helper_main.cc)
target_compile_options(lumo_ntlm_test_helper PRIVATE ${LUMO_WARNINGS})
target_link_libraries(lumo_ntlm_test_helper PRIVATE lumo_static)

add_executable(lumo_http_proxy_run
  ${PROJECT_SOURCE_DIR}/lumo/net/testing/http_proxy_run_main.cc
  ${PROJECT_SOURCE_DIR}/lumo/net/testing/http_proxy_test_server.cc)
target_compile_options(lumo_http_proxy_run PRIVATE ${LUMO_WARNINGS})
target_link_libraries(lumo_http_proxy_run PRIVATE lumo_static)
target_compile_definitions(lumo_http_proxy_run PRIVATE
  LUMO_NTLM_TEST_HELPER="$<TARGET_FILE:lumo_ntlm_test_helper>")
add_dependencies(lumo_http_proxy_run lumo_ntlm_test_helper)

if(TARGET lumo_net_tests)
  target_compile_definitions(lumo_net_tests PRIVATE
    LUMO_NTLM_TEST_HELPER="$<TARGET_FILE:lumo_ntlm_test_helper>")
  add_dependencies(lumo_net_tests lumo_ntlm_test_helper)
endif()
