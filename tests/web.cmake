# The web endpoint's JavaScript side: the client package's tests against a
# small server (web_peer), and the sample game's page in headless Chromium.
if(NOT KESTRELVAUNTY_WEB)
  return()
endif()

add_executable(kv_web_peer web_peer.cpp)
target_link_libraries(kv_web_peer PRIVATE kv_test_support kestrelvaunty_warnings)

find_program(KV_NODE node)
if(NOT KV_NODE)
  message(STATUS "tests: node not found, the JavaScript tests are left out")
  return()
endif()
# Node 20 has a WebSocket behind a flag; later ones have it by default.
execute_process(COMMAND ${KV_NODE} --experimental-websocket -e "" RESULT_VARIABLE _kv_ws_flag
  OUTPUT_QUIET ERROR_QUIET)
set(_kv_node_flags "")
if(_kv_ws_flag EQUAL 0)
  set(_kv_node_flags --experimental-websocket)
endif()

add_test(NAME js_client
  COMMAND ${KV_NODE} ${_kv_node_flags} --test ${PROJECT_SOURCE_DIR}/clients/js/test/client.test.mjs)
set_tests_properties(js_client PROPERTIES TIMEOUT 120
  ENVIRONMENT "KV_WEB_PEER=$<TARGET_FILE:kv_web_peer>")

# The page in a real browser, once (not under the sanitizers).
if(NOT KESTRELVAUNTY_SANITIZE AND TARGET grid_game AND TARGET grid_bot)
  add_test(NAME browser_grid_page
    COMMAND ${KV_NODE} --test ${PROJECT_SOURCE_DIR}/tests/browser/grid_page.test.mjs)
  set_tests_properties(browser_grid_page PROPERTIES TIMEOUT 180
    ENVIRONMENT "KV_GAME=$<TARGET_FILE:grid_game>;KV_BOT=$<TARGET_FILE:grid_bot>;KV_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endif()
