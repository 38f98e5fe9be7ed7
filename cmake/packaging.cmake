# The CMake package for programs that link the modules, and the Debian packages:
# gpio-demo (the program, the examples, the man page, the modules' headers and library) and,
# where the board is built, gpio-demo-simboard (the simulated board and its virtual clock).
include(CMakePackageConfigHelpers)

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
gpio_demo polls or drives one plug-in module (push button, flame sensor, relay, LEDs,
buzzer, Hall sensor, rotary encoder: 28 kinds) wired to fixed lines of a single-board
computer's GPIO header, through /sys/class/gpio, and prints one line per observation.
With it: the examples dht12_read and pcf8591_demo, the man page, and the modules'
headers and static library for programs that link them (CMake: gpio_demo::modules).")
if(GPIO_DEMO_BUILD_SIM)
  list(APPEND CPACK_COMPONENTS_ALL simboard)
  set(CPACK_DEBIAN_SIMBOARD_PACKAGE_NAME gpio-demo-simboard)
  # The libraries come from dpkg-shlibdeps; fusermount3 is needed to mount.
  set(CPACK_DEBIAN_SIMBOARD_PACKAGE_DEPENDS fuse3)
  set(CPACK_DEBIAN_SIMBOARD_DESCRIPTION
    "simulated board for gpio_demo
simboard serves /sys/class/gpio and /dev/i2c-0 from user space (FUSE) in a private mount
namespace, with line and device models, an event log, waveforms and a virtual clock, so
gpio_demo runs unchanged where there is no GPIO header.")
endif()

include(CPack)
