# The CMake package for programs that link the modules, and the Debian packages:
# gpio-demo (the program, the examples, the man page, the modules' headers and library) and,
# where the board is built, gpio-demo-simboard (the simulated board and its virtual clock).
include(CMakePackageConfigHelpers)

# Man pages, the copyright file and the changelog, each package's, compressed as Debian
# wants them (gzip -9n: no name, no time, so the same sources make the same files).
find_program(GPIO_DEMO_GZIP gzip REQUIRED)
set(GPIO_DEMO_PACKAGE_FILES ${CMAKE_CURRENT_BINARY_DIR}/package-files)
set(gpio_demo_compressed_files)
# gpio_demo_compressed(SOURCE NAME): NAME.gz in the build, made from SOURCE.
function(gpio_demo_compressed source name)
  set(output ${GPIO_DEMO_PACKAGE_FILES}/${name}.gz)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${GPIO_DEMO_PACKAGE_FILES}
    COMMAND ${GPIO_DEMO_GZIP} -9 -n -c ${source} > ${output}
    DEPENDS ${source} VERBATIM)
  set(gpio_demo_compressed_files ${gpio_demo_compressed_files} ${output} PARENT_SCOPE)
endfunction()

set(gpio_demo_manual_pages gpio_demo dht12_read pcf8591_demo)
set(simboard_manual_pages simboard simclock)
set(gpio_demo_packages gpio_demo:gpio-demo)
if(GPIO_DEMO_BUILD_SIM)
  list(APPEND gpio_demo_packages simboard:gpio-demo-simboard)
endif()
foreach(page IN LISTS gpio_demo_manual_pages simboard_manual_pages)
  gpio_demo_compressed(${PROJECT_SOURCE_DIR}/docs/${page}.1 ${page}.1)
endforeach()
foreach(entry IN LISTS gpio_demo_packages)
  string(REPLACE ":" ";" entry ${entry})
  list(GET entry 0 component)
  list(GET entry 1 package)
  set(PACKAGE ${package})
  set(VERSION ${PROJECT_VERSION})
  configure_file(packaging/changelog.in ${GPIO_DEMO_PACKAGE_FILES}/${package}.changelog @ONLY)
  gpio_demo_compressed(${GPIO_DEMO_PACKAGE_FILES}/${package}.changelog ${package}.changelog)
  install(FILES ${GPIO_DEMO_PACKAGE_FILES}/${package}.changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} RENAME changelog.gz
    COMPONENT ${component})
  install(FILES packaging/copyright DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
    COMPONENT ${component})
endforeach()
add_custom_target(package_files ALL DEPENDS ${gpio_demo_compressed_files})
foreach(page IN LISTS gpio_demo_manual_pages)
  install(FILES ${GPIO_DEMO_PACKAGE_FILES}/${page}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
    COMPONENT gpio_demo)
endforeach()
if(GPIO_DEMO_BUILD_SIM)
  foreach(page IN LISTS simboard_manual_pages)
    install(FILES ${GPIO_DEMO_PACKAGE_FILES}/${page}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
      COMPONENT simboard)
  endforeach()
  # The scenario format, the clock's notes and the example scenarios that --help points to.
  install(FILES docs/scenario.md docs/simclock.md
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/gpio-demo-simboard COMPONENT simboard)
  install(DIRECTORY examples/scenarios/
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/gpio-demo-simboard/examples COMPONENT simboard
    FILES_MATCHING PATTERN "*.toml")
endif()

set(GPIO_DEMO_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/gpio_demo)
install(EXPORT gpio_demoTargets NAMESPACE gpio_demo:: DESTINATION ${GPIO_DEMO_CMAKE_DIR})
configure_package_config_file(cmake/gpio_demoConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/gpio_demoConfig.cmake INSTALL_DESTINATION ${GPIO_DEMO_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/gpio_demoConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/gpio_demoConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/gpio_demoConfigVersion.cmake DESTINATION ${GPIO_DEMO_CMAKE_DIR})

# Debian names the machine differently from the compiler.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
  set(GPIO_DEMO_DEBIAN_ARCHITECTURE arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|amd64|AMD64)$")
  set(GPIO_DEMO_DEBIAN_ARCHITECTURE amd64)
else()
  execute_process(COMMAND dpkg --print-architecture
    OUTPUT_VARIABLE GPIO_DEMO_DEBIAN_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME gpio-demo)
set(CPACK_PACKAGE_VENDOR "gpio_demo developers")
set(CPACK_PACKAGE_CONTACT "gpio_demo developers <gpio-demo@example.org>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${GPIO_DEMO_DEBIAN_ARCHITECTURE})
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
# Stripped programs in the packages, their debug symbols in -dbgsym packages beside them,
# read and split by the build's own binutils (the cross ones for the arm64 package).
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_OBJCOPY_EXECUTABLE ${CMAKE_OBJCOPY})
set(CPACK_READELF_EXECUTABLE ${CMAKE_READELF})
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/debug-packages.cmake)
if(CMAKE_CROSSCOMPILING)
  # dpkg-shlibdeps cannot see a cross build's libraries. The newest symbol versions the
  # programs use are GLIBC_2.34, GLIBCXX_3.4 and CXXABI_1.3.9.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libstdc++6 (>= 5)")
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL gpio_demo)
set(CPACK_DEBIAN_GPIO_DEMO_PACKAGE_NAME gpio-demo)
# The first line of each description is the package's synopsis.
set(CPACK_DEBIAN_GPIO_DEMO_DESCRIPTION
  "test tool for plug-in modules on sysfs GPIO lines
gpio_demo polls or drives one plug-in module (push button, flame sensor, relay,
LEDs, buzzer, Hall sensor, rotary encoder: 28 kinds) wired to fixed lines of a
single-board computer's GPIO header, through /sys/class/gpio, and prints one
line per observation. With it: the examples dht12_read and pcf8591_demo, and
the modules' headers and static library for programs that link them (CMake:
gpio_demo::modules).")
if(GPIO_DEMO_BUILD_SIM)
  list(APPEND CPACK_COMPONENTS_ALL simboard)
  set(CPACK_DEBIAN_SIMBOARD_PACKAGE_NAME gpio-demo-simboard)
  # The libraries come from dpkg-shlibdeps; fusermount3 is needed to mount.
  set(CPACK_DEBIAN_SIMBOARD_PACKAGE_DEPENDS fuse3)
  set(CPACK_DEBIAN_SIMBOARD_DESCRIPTION
    "simulated board for gpio_demo
simboard serves /sys/class/gpio and /dev/i2c-0 from user space (FUSE) in a
private mount namespace, with line and device models, an event log, waveforms
and a virtual clock, so gpio_demo runs unchanged where there is no GPIO header.
The scenario format and example scenarios are in
/usr/share/doc/gpio-demo-simboard.")
endif()

include(CPack)
