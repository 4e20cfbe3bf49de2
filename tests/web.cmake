# The web endpoint's JavaScript side: the client package's tests against a
# small server (web_peer), and the sample game's page in headless Chromium.
# A test that cannot run here is still registered, and ctest reports it as
# skipped with the reason: the tests exit with 77 (skipped) when something
# they need is missing at run time, and a stand-in prints why when it is
# missing at configure time.
set(_kv_skip_code 77)

# Registers NAME as a test that only says why it is skipped.
function(kv_skipped_test name why)
  add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} -E echo "skipped: ${why}")
  set_tests_properties(${name} PROPERTIES SKIP_REGULAR_EXPRESSION "skipped: ")
  message(STATUS "tests: ${name} OFF: ${why}")
endfunction()

set(_kv_browser_wanted OFF)
if(NOT KESTRELVAUNTY_SANITIZE AND TARGET grid_game AND TARGET grid_bot)
  set(_kv_browser_wanted ON)
endif()

find_program(KV_NODE node)
if(NOT KESTRELVAUNTY_WEB OR NOT KV_NODE)
  if(NOT KESTRELVAUNTY_WEB AND Boost_FOUND)
    set(_kv_why "the web endpoint is not built (KESTRELVAUNTY_WEB=OFF)")
  elseif(NOT KESTRELVAUNTY_WEB)
    set(_kv_why "the web endpoint is not built (install libboost-dev)")
  else()
    set(_kv_why "node not found (install nodejs)")
  endif()
  kv_skipped_test(js_client "${_kv_why}")
  kv_skipped_test(js_package "${_kv_why}")
  if(_kv_browser_wanted)
    kv_skipped_test(browser_grid_page "${_kv_why}")
  endif()
  return()
endif()

add_executable(kv_web_peer web_peer.cpp)
target_link_libraries(kv_web_peer PRIVATE kv_test_support kestrelvaunty_warnings)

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

# The package as a user installs it: npm pack, npm install of the tarball in
# a scratch folder, a game of grid_game played through it (no global
# WebSocket: the test passes the `ws` package of clients/js, and is skipped
# without it or without grid_game).
find_program(KV_NPM npm)
if(NOT EXISTS ${PROJECT_SOURCE_DIR}/clients/js/test/package.test.mjs)
elseif(NOT KV_NPM)
  kv_skipped_test(js_package "npm not found (install npm)")
else()
  add_test(NAME js_package
    COMMAND ${KV_NODE} ${PROJECT_SOURCE_DIR}/clients/js/test/package.test.mjs)
  set(_kv_game_env "")
  if(TARGET grid_game)
    set(_kv_game_env "KV_GAME=$<TARGET_FILE:grid_game>;")
  endif()
  set_tests_properties(js_package PROPERTIES TIMEOUT 180 SKIP_RETURN_CODE ${_kv_skip_code}
    ENVIRONMENT "${_kv_game_env}KV_NPM=${KV_NPM};KV_WORK=${CMAKE_CURRENT_BINARY_DIR}/js_package")
endif()

# The page in a real browser, once (not under the sanitizers). The file runs
# as a plain script so that its exit status 77 (no Chromium, no
# playwright-core) reaches ctest.
if(_kv_browser_wanted)
  find_program(KV_CHROMIUM NAMES chromium chromium-browser google-chrome google-chrome-stable)
  if(NOT KV_CHROMIUM)
    message(STATUS "tests: browser_grid_page skipped at run time: install chromium")
  elseif(NOT EXISTS ${PROJECT_SOURCE_DIR}/tests/browser/node_modules/playwright-core)
    message(STATUS "tests: browser_grid_page skipped at run time: run npm ci in tests/browser")
  endif()
  add_test(NAME browser_grid_page
    COMMAND ${KV_NODE} ${PROJECT_SOURCE_DIR}/tests/browser/grid_page.test.mjs)
  set_tests_properties(browser_grid_page PROPERTIES TIMEOUT 180 SKIP_RETURN_CODE ${_kv_skip_code}
    ENVIRONMENT "KV_GAME=$<TARGET_FILE:grid_game>;KV_BOT=$<TARGET_FILE:grid_bot>;KV_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endif()
