# brinmor_package(<path> [DEPS <packages...>] [LIBS <external...>] [TEST_DEPS <packages...>]
#                 [TEST_LIBS <targets...>])
#
# Declares the static library of the package in the calling folder: every *.cc except
# *_test.cc and main.cc. The target is named brinmor_<path with / as _>. Tests (*_test.cc)
# join the test binary of the package's top-level part (the first path element), built once
# every package is declared; they also link
# TEST_DEPS (packages, by path) and TEST_LIBS (targets). DEPS and TEST_DEPS mirror the includes:
# the lint test package-deps fails when a package includes one it does not declare.
function(brinmor_package path)
  cmake_parse_arguments(P "" "" "DEPS;LIBS;TEST_DEPS;TEST_LIBS;TEST_DATA" ${ARGN})
  string(REPLACE "/" "_" name "${path}")
  set(target brinmor_${name})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  list(FILTER srcs EXCLUDE REGEX "_test\\.cc$")
  list(FILTER srcs EXCLUDE REGEX "/main\\.cc$")
  set(deps)
  foreach(d IN LISTS P_DEPS)
    string(REPLACE "/" "_" dn "${d}")
    list(APPEND deps brinmor_${dn})
  endforeach()
  # The library's headers are on the include path of the library itself and of what links it,
  # under their usual names ("common/conn/addr.h"), through a folder of links that holds this
  # library's headers only: a header of a library that is not among the DEPS (or theirs) cannot
  # be found, so a missing DEPS entry fails the build.
  set(inc ${CMAKE_BINARY_DIR}/include/${name})
  file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  file(REMOVE_RECURSE ${inc})
  file(MAKE_DIRECTORY ${inc}/${path})
  foreach(h IN LISTS headers)
    get_filename_component(hn ${h} NAME)
    file(CREATE_LINK ${h} ${inc}/${path}/${hn} SYMBOLIC)
  endforeach()
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${inc})
    target_link_libraries(${target} PUBLIC ${deps} ${P_LIBS})
    brinmor_use_pch(${target} library)
    brinmor_use_unity(${target})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${inc})
    target_link_libraries(${target} INTERFACE ${deps} ${P_LIBS})
  endif()
  if(tests)
    string(REPLACE "/" ";" parts "${path}")
    list(GET parts 0 area)
    set_property(GLOBAL APPEND PROPERTY BRINMOR_TEST_AREAS ${area})
    set_property(GLOBAL APPEND PROPERTY BRINMOR_TESTS_${area} ${tests})
    set(test_deps)
    foreach(d IN LISTS P_TEST_DEPS)
      string(REPLACE "/" "_" dn "${d}")
      list(APPEND test_deps brinmor_${dn})
    endforeach()
    set_property(GLOBAL APPEND PROPERTY BRINMOR_TESTLIBS_${area} ${target} ${test_deps} ${P_TEST_LIBS})
  endif()
endfunction()

# Declares the test binaries of the wanted areas, and the target `tests` that builds them (and
# nothing else: sanitizer builds build only that).
function(brinmor_finish_tests)
  add_custom_target(tests)
  get_property(areas GLOBAL PROPERTY BRINMOR_TEST_AREAS)
  if(NOT areas)
    return()
  endif()
  list(REMOVE_DUPLICATES areas)
  foreach(area IN LISTS areas)
    get_property(all_tests GLOBAL PROPERTY BRINMOR_TESTS_${area})
    brinmor_test_files_wanted(${area} "${all_tests}" tests)
    if(NOT tests)
      continue()
    endif()
    get_property(libs GLOBAL PROPERTY BRINMOR_TESTLIBS_${area})
    list(REMOVE_DUPLICATES libs)
    set(t ${area}_test)
    add_executable(${t} ${tests})
    target_link_libraries(${t} PRIVATE ${libs} brinmor_platform_base_testing GTest::gmock GTest::gtest_main)
    target_compile_definitions(${t} PRIVATE BRINMOR_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    # Test code is compiled at -O1: about half of a clean build is test files, and -O2 costs them
    # about a third more compile time for code that mostly waits on sockets. The libraries under
    # test keep their own level.
    target_compile_options(${t} PRIVATE ${BRINMOR_TEST_OPT})
    brinmor_use_pch(${t} test)
    brinmor_use_test_unity(${t})
    add_dependencies(tests ${t})
    gtest_discover_tests(${t} DISCOVERY_MODE PRE_TEST
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
      PROPERTIES TIMEOUT 120)
  endforeach()
endfunction()

# brinmor_embed_files(<target> <symbol> <comment> [DETAILS] NAMES <names...> FILES <files...>)
#
# DETAILS adds each file's content type and entity tag and the embedding time (see
# embed_files.cmake).
# Embeds the files, each under its name, into the generated source <symbol in lower case>.inc
# of the calling package (included as "<package path>/<symbol>.inc", e.g.
# "servers/hello/templates.inc"), which the target compiles; see embed_files.cmake.
function(brinmor_embed_files target symbol comment)
  cmake_parse_arguments(E "DETAILS" "" "NAMES;FILES" ${ARGN})
  string(TOLOWER "${symbol}" stem)
  file(RELATIVE_PATH path ${CMAKE_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  set(gen ${CMAKE_CURRENT_BINARY_DIR}/generated/${path})
  # The lists go to the script joined with "|": a ";" would split the command.
  string(REPLACE ";" "|" names_arg "${E_NAMES}")
  string(REPLACE ";" "|" files_arg "${E_FILES}")
  add_custom_command(OUTPUT ${gen}/${stem}.inc
    COMMAND ${CMAKE_COMMAND} -DOUT=${gen}/${stem}.inc -DSYMBOL=${symbol} "-DNAMES=${names_arg}"
            "-DFILES=${files_arg}" -DDETAILS=${E_DETAILS} -P ${CMAKE_SOURCE_DIR}/cmake/embed_files.cmake
    DEPENDS ${E_FILES} ${CMAKE_SOURCE_DIR}/cmake/embed_files.cmake
    COMMENT "${comment}" VERBATIM)
  target_sources(${target} PRIVATE ${gen}/${stem}.inc)
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)
endfunction()
