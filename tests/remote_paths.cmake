# Paths of the command-line client, the sample game and its robot for the
# suites that run them as processes (tests/ is added after cli/ and examples/,
# so the targets exist here).
if(TARGET test_cli AND TARGET kestrelvaunty-cli)
  target_compile_definitions(test_cli PRIVATE KV_CLI_PATH="$<TARGET_FILE:kestrelvaunty-cli>")
  add_dependencies(test_cli kestrelvaunty-cli)
endif()
if(TARGET test_game AND TARGET grid_game AND TARGET grid_bot AND TARGET kestrelvaunty-cli)
  target_compile_definitions(test_game PRIVATE
    KV_GAME_PATH="$<TARGET_FILE:grid_game>"
    KV_BOT_PATH="$<TARGET_FILE:grid_bot>"
    KV_CLI_PATH="$<TARGET_FILE:kestrelvaunty-cli>"
    KV_BINARY_DIR="${PROJECT_BINARY_DIR}")
  add_dependencies(test_game grid_game grid_bot kestrelvaunty-cli)
endif()
if(TARGET test_readme AND TARGET readme_game)
  target_compile_definitions(test_readme PRIVATE KV_README_GAME_PATH="$<TARGET_FILE:readme_game>")
  add_dependencies(test_readme readme_game)
endif()
if(TARGET test_joining AND TARGET kestrelvaunty-cli)
  target_compile_definitions(test_joining PRIVATE KV_CLI_PATH="$<TARGET_FILE:kestrelvaunty-cli>")
  add_dependencies(test_joining kestrelvaunty-cli)
endif()
if(TARGET test_readme AND TARGET lowlevel_game)
  target_compile_definitions(test_readme PRIVATE KV_LOWLEVEL_GAME_PATH="$<TARGET_FILE:lowlevel_game>")
  add_dependencies(test_readme lowlevel_game)
endif()
