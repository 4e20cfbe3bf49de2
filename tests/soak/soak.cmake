# The soak program (tests/soak/soak.cpp). The test suite runs it at a reduced
# size, with larger notifications so that clients that never read them fill
# their buffers and queues, and are cut off, within the shorter run (a hard
# limit of 4 MiB, above the soft one, which the slow WebSocket players pass
# and come back under); by hand
# it runs at full size:
#   build/tests/kestrelvaunty_soak
add_executable(kestrelvaunty_soak ${CMAKE_CURRENT_SOURCE_DIR}/soak/soak.cpp)
target_link_libraries(kestrelvaunty_soak PRIVATE kv_test_support kestrelvaunty_warnings)
add_test(NAME soak_reduced
  COMMAND kestrelvaunty_soak --clients 24 --requests 100 --note-pad 8192 --queue-limit 4194304 --deadline 60)
set_tests_properties(soak_reduced PROPERTIES TIMEOUT 120)
