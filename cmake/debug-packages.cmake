# Run by CPack after it made the packages: mends the -dbgsym packages as Debian makes them.
# CPack lists their files in md5sums by the paths of its staging folder, and gives them no
# documentation folder; Debian's debug packages list relative paths and link their folder to
# the package they belong to.
foreach(package_file IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package_file MATCHES "\\.ddeb$")
    continue()
  endif()
  set(tree ${package_file}.tree)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND dpkg-deb -R ${package_file} ${tree} COMMAND_ERROR_IS_FATAL ANY)
  file(STRINGS ${tree}/DEBIAN/md5sums sums)
  list(TRANSFORM sums REPLACE "^([0-9a-f]+)  .*/(usr/lib/debug/.*)$" "\\1  \\2")
  list(JOIN sums "\n" sums)
  file(WRITE ${tree}/DEBIAN/md5sums "${sums}\n")
  file(STRINGS ${tree}/DEBIAN/control name REGEX "^Package: ")
  file(STRINGS ${tree}/DEBIAN/control owner REGEX "^Depends: ")
  string(REGEX REPLACE "^Package: " "" name "${name}")
  string(REGEX REPLACE "^Depends: ([^ ]+) .*$" "\\1" owner "${owner}")
  file(MAKE_DIRECTORY ${tree}/usr/share/doc)
  file(CREATE_LINK ${owner} ${tree}/usr/share/doc/${name} SYMBOLIC)
  execute_process(COMMAND dpkg-deb --root-owner-group -Zxz -b ${tree} ${package_file}
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${tree})
endforeach()
