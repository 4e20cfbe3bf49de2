# The Agones manifests (deploy/agones/) against the Dockerfile and the fleet
# module's defaults: a node script without packages, skipped without node.
if(NOT KESTRELVAUNTY_SANITIZE)
  find_program(KV_NODE node)
  if(KV_NODE)
    add_test(NAME agones_manifests COMMAND ${KV_NODE} ${PROJECT_SOURCE_DIR}/deploy/agones/check-manifests.mjs ${PROJECT_SOURCE_DIR})
  else()
    add_test(NAME agones_manifests COMMAND sh -c "echo 'node not found: the manifests are not checked'; exit 77")
  endif()
  set_tests_properties(agones_manifests PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 60)
endif()

# The fleet module against a stand-in SDK server (fleet/sdk_stub), and a game
# whose SIGTERM the module drains, run as a child process.
if(NOT KESTRELVAUNTY_FLEET)
  return()
endif()

add_executable(kv_fleet_child fleet/fleet_child.cpp)
target_link_libraries(kv_fleet_child PRIVATE kestrelvaunty_fleet kv_test_support kestrelvaunty_warnings)

add_executable(test_fleet fleet/test_fleet.cpp)
target_link_libraries(test_fleet PRIVATE kestrelvaunty_fleet kv_test_support kestrelvaunty_warnings GTest::gtest GTest::gtest_main)
target_compile_definitions(test_fleet PRIVATE KV_FLEET_CHILD="$<TARGET_FILE:kv_fleet_child>")
add_dependencies(test_fleet kv_fleet_child)
target_compile_definitions(test_fleet PRIVATE KV_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
if(TARGET grid_game)
  target_compile_definitions(test_fleet PRIVATE KV_GRID_GAME="$<TARGET_FILE:grid_game>")
  add_dependencies(test_fleet grid_game)
endif()
gtest_discover_tests(test_fleet DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
