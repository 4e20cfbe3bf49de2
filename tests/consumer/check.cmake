# Builds the library the ways an outside project or a packager does, and
# checks that each builds only what it asks for. Arguments: -DSOURCE=<repo>
# -DWORK=<scratch dir> -DGENERATOR=<generator> -DCXX=<C++ compiler>
# -DVERSION=<project version> -DWEB=<whether the web endpoint is built>.
file(REMOVE_RECURSE ${WORK})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed (${result}): ${ARGN}")
  endif()
endfunction()

function(expect_files)
  foreach(path ${ARGN})
    if(NOT EXISTS ${path})
      message(FATAL_ERROR "missing: ${path}")
    endif()
  endforeach()
endfunction()

function(expect_no_files)
  foreach(path ${ARGN})
    if(EXISTS ${path})
      message(FATAL_ERROR "should not exist: ${path}")
    endif()
  endforeach()
endfunction()

# GoogleTest is out of reach in every build below: none of them builds tests.
set(no_gtest -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON)

# 1. add_subdirectory: the library alone, and none of our install rules in
#    the game's install.
run(${CMAKE_COMMAND} -S ${SOURCE}/tests/consumer -B ${WORK}/sub -G ${GENERATOR} -DKV_SOURCE=${SOURCE} -DKV_EXPECT_WEB=${WEB}
    ${no_gtest})
run(${CMAKE_COMMAND} --build ${WORK}/sub)
run(${WORK}/sub/consumer)
run(${WORK}/sub/consumer_fleet)
run(${WORK}/sub/consumer_game)
# The parent project's cache is the parent's: no build type of ours in it.
file(STRINGS ${WORK}/sub/CMakeCache.txt parent_build_type REGEX "^CMAKE_BUILD_TYPE:")
if(NOT parent_build_type MATCHES "^CMAKE_BUILD_TYPE:[A-Z]+=$")
  message(FATAL_ERROR "add_subdirectory wrote the parent's build type: ${parent_build_type}")
endif()
run(${CMAKE_COMMAND} --install ${WORK}/sub --prefix ${WORK}/sub-prefix)
file(GLOB_RECURSE installed ${WORK}/sub-prefix/*)
if(installed)
  message(FATAL_ERROR "add_subdirectory installed files of the library: ${installed}")
endif()

# 2. The README's program command: the program alone, tests switched off by
#    the preset.
run(${CMAKE_COMMAND} --preset program -S ${SOURCE} -B ${WORK}/program ${no_gtest})
run(${CMAKE_COMMAND} --build ${WORK}/program --target kestrelvaunty_program)
expect_files(${WORK}/program/kestrelvaunty)
expect_no_files(${WORK}/program/kestrelvaunty-cli ${WORK}/program/grid_game ${WORK}/program/tests/test_server)
execute_process(COMMAND ${WORK}/program/kestrelvaunty WORKING_DIRECTORY ${SOURCE} RESULT_VARIABLE listed
                OUTPUT_QUIET)
if(NOT listed EQUAL 1)
  message(FATAL_ERROR "the program exited with ${listed}, not 1 after listing map/")
endif()

# 3. A packager's build: everything but the tests, installed.
run(${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK}/lib -G ${GENERATOR} -DKESTRELVAUNTY_BUILD_TESTS=OFF ${no_gtest})
run(${CMAKE_COMMAND} --build ${WORK}/lib)
run(${CMAKE_COMMAND} --install ${WORK}/lib --prefix ${WORK}/prefix)
set(prefix ${WORK}/prefix)
expect_files(${prefix}/bin/kestrelvaunty ${prefix}/bin/kestrelvaunty-cli ${prefix}/bin/grid_game ${prefix}/bin/grid_bot
             ${prefix}/include/kestrelvaunty/kestrelvaunty.hpp ${prefix}/include/kestrelvaunty/version.hpp
             ${prefix}/include/kestrelvaunty/game/game.hpp
             ${prefix}/share/doc/kestrelvaunty/LICENSE ${prefix}/share/kestrelvaunty/map/arena.txt
             ${prefix}/include/kestrelvaunty/fleet/fleet.hpp)
if(WEB)
  # The sample game's page, where an installed grid_game looks for it.
  expect_files(${prefix}/share/kestrelvaunty/web/index.html ${prefix}/share/kestrelvaunty/web/kestrelvaunty.js)
endif()
file(GLOB_RECURSE config_version ${prefix}/*/kestrelvauntyConfigVersion.cmake)
file(GLOB_RECURSE pc_file ${prefix}/*/pkgconfig/kestrelvaunty.pc)
if(NOT config_version OR NOT pc_file)
  message(FATAL_ERROR "package files missing: config version '${config_version}', pkg-config '${pc_file}'")
endif()
execute_process(COMMAND ${prefix}/bin/kestrelvaunty-cli --version OUTPUT_VARIABLE cli_version RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR NOT cli_version STREQUAL "kestrelvaunty-cli ${VERSION}\n")
  message(FATAL_ERROR "kestrelvaunty-cli --version gave '${cli_version}' (${result})")
endif()

# 4. find_package, with the installation on CMAKE_PREFIX_PATH as the README
#    shows it.
run(${CMAKE_COMMAND} -S ${SOURCE}/tests/consumer -B ${WORK}/pkg -G ${GENERATOR} -DCMAKE_PREFIX_PATH=${prefix}
    -DKV_EXPECTED_VERSION=${VERSION} -DKV_EXPECT_WEB=${WEB})
run(${CMAKE_COMMAND} --build ${WORK}/pkg)
run(${WORK}/pkg/consumer)
run(${WORK}/pkg/consumer_fleet)
run(${WORK}/pkg/consumer_game)

# 5. pkg-config, when the machine has it.
find_program(PKG_CONFIG NAMES pkg-config pkgconf)
if(NOT PKG_CONFIG)
  message(STATUS "pkg-config not found (install pkg-config): the .pc file is installed but not tried")
  return()
endif()
get_filename_component(pc_dir ${pc_file} DIRECTORY)
set(ENV{PKG_CONFIG_PATH} ${pc_dir})
execute_process(COMMAND ${PKG_CONFIG} --modversion kestrelvaunty OUTPUT_VARIABLE pc_version
                OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR NOT pc_version STREQUAL VERSION)
  message(FATAL_ERROR "pkg-config --modversion gave '${pc_version}' (${result}), not ${VERSION}")
endif()
execute_process(COMMAND ${PKG_CONFIG} --cflags --libs kestrelvaunty OUTPUT_VARIABLE pc_flags
                OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "pkg-config --cflags --libs failed")
endif()
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
# A web-built library declares launch_web_server to its pkg-config users
# too: the definition that the CMake package carries is in the .pc file.
set(expect_web "")
if(WEB)
  set(expect_web -DKV_EXPECT_WEB=1)
endif()
run(${CXX} -std=c++20 ${expect_web} ${SOURCE}/tests/consumer/main.cpp ${pc_flags} -o ${WORK}/consumer-pc)
run(${WORK}/consumer-pc)

# The fleet module through its own .pc file, which requires the library's.
execute_process(COMMAND ${PKG_CONFIG} --cflags --libs kestrelvaunty-fleet OUTPUT_VARIABLE pc_fleet_flags
                OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "pkg-config --cflags --libs kestrelvaunty-fleet failed")
endif()
separate_arguments(pc_fleet_flags UNIX_COMMAND "${pc_fleet_flags}")
run(${CXX} -std=c++20 ${SOURCE}/tests/consumer/fleet_main.cpp ${pc_fleet_flags} -o ${WORK}/consumer-fleet-pc)
run(${WORK}/consumer-fleet-pc)
# The game layer's own .pc file, which requires the library's.
execute_process(COMMAND ${PKG_CONFIG} --cflags --libs kestrelvaunty-game OUTPUT_VARIABLE pc_game_flags
                OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "pkg-config --cflags --libs kestrelvaunty-game failed")
endif()
separate_arguments(pc_game_flags UNIX_COMMAND "${pc_game_flags}")
run(${CXX} -std=c++20 ${SOURCE}/tests/consumer/main_game.cpp ${pc_game_flags} -o ${WORK}/consumer-game-pc)
run(${WORK}/consumer-game-pc)
