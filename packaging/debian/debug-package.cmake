# Run by CPack after it has made the packages (CPACK_POST_BUILD_SCRIPTS). CMake's Debian
# generator writes the debug package's md5sums with the absolute paths of its staging folder
# and gives the package no documentation folder; this rebuilds the .ddeb with md5sums relative
# to the root, as dpkg writes them, and the folder as a link to the main package's, as
# Debian's own debug packages have it (the package depends on the same version exactly).
find_program(DPKG_DEB dpkg-deb REQUIRED)
foreach(package IN LISTS CPACK_PACKAGE_FILES)
    if(NOT package MATCHES "\\.ddeb$")
        continue()
    endif()
    set(tree ${CPACK_TEMPORARY_DIRECTORY}/debug-package-tree)
    file(REMOVE_RECURSE ${tree})
    execute_process(COMMAND ${DPKG_DEB} --raw-extract ${package} ${tree}
        COMMAND_ERROR_IS_FATAL ANY)
    file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${tree} ${tree}/*)
    list(FILTER files EXCLUDE REGEX "^DEBIAN/")
    list(SORT files)
    set(sums "")
    foreach(file IN LISTS files)
        if(NOT IS_SYMLINK ${tree}/${file})
            file(MD5 ${tree}/${file} sum)
            string(APPEND sums "${sum}  ${file}\n")
        endif()
    endforeach()
    file(WRITE ${tree}/DEBIAN/md5sums "${sums}")
    get_filename_component(name ${package} NAME)
    string(REGEX REPLACE "_.*" "" name ${name})
    string(REGEX REPLACE "-dbgsym$" "" main ${name})
    file(MAKE_DIRECTORY ${tree}/usr/share/doc)
    file(CREATE_LINK ${main} ${tree}/usr/share/doc/${name} SYMBOLIC)
    execute_process(COMMAND ${DPKG_DEB} --root-owner-group --build ${tree} ${package}
        OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
    file(REMOVE_RECURSE ${tree})
endforeach()
