# cmake -DBUILD=<build folder> -P package_test.cmake
set(work ${BUILD}/package-test)
file(REMOVE_RECURSE ${work})
file(MAKE_DIRECTORY ${work})


execute_process(COMMAND cpack --config ${BUILD}/CPackConfig.cmake -B ${work}
                RESULT_VARIABLE built OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT (built EQUAL 0))
  message(FATAL_ERROR "cpack failed: ${out}${err}")
endif()
file(GLOB packages ${work}/*.deb)
list(LENGTH packages count)
if(NOT (count EQUAL 1))
  message(FATAL_ERROR "expected one .deb, found: ${packages}")
endif()

execute_process(COMMAND dpkg-deb -f ${packages} Depends OUTPUT_VARIABLE depends)
foreach(needed libftdi1-2 libusb-1.0-0 libwx)
  string(FIND "${depends}" "${needed}" at)
  if(NOT (NOT at EQUAL -1))
  message(FATAL_ERROR "Depends lacks ${needed}: ${depends}")
endif()
endforeach()

execute_process(COMMAND dpkg-deb -c ${packages} OUTPUT_VARIABLE contents)
foreach(file usr/bin/vornaflash usr/bin/vornaflashconfig usr/lib/${ARCH}/vornaflash/libftd2xx.so
             usr/lib/udev/rules.d/60-vornaflash.rules usr/share/applications/vornaflashconfig.desktop
             usr/share/icons/hicolor/scalable/apps/vornaflashconfig.svg usr/share/man/man1/vornaflash.1.gz
             usr/share/man/man1/vornaflashconfig.1.gz usr/share/doc/vornaflash/copyright
             usr/share/doc/vornaflash/changelog.gz usr/share/bash-completion/completions/vornaflash)
  string(FIND "${contents}" "./${file}" at)
  if(NOT (NOT at EQUAL -1))
  message(FATAL_ERROR "the package lacks ${file}:\n${contents}")
endif()
endforeach()

# Debian's checker: no error, no warning, and no remark but the one the packaging
# justifies (the .comment section cpack's strip keeps).
# It warns on standard error when run as root, as CI runs it; its status says whether it checked.
execute_process(COMMAND lintian --tag-display-limit 0 -I ${packages}
                RESULT_VARIABLE linted OUTPUT_VARIABLE tags ERROR_VARIABLE lintErrors)
string(REGEX REPLACE "I: vornaflash: binary-has-unneeded-section \\.comment [^\n]*\n?" "" left "${tags}")
if(NOT left STREQUAL "" OR NOT linted EQUAL 0)
  message(FATAL_ERROR "lintian (${linted}):\n${tags}${lintErrors}")
endif()
execute_process(COMMAND dpkg-deb -f ${packages} Version Maintainer OUTPUT_VARIABLE fields)
if(NOT fields MATCHES "Version: ${VERSION}\n" OR NOT fields MATCHES "Maintainer: [^<\n]+ <[^@>]+@[^>]+>")
  message(FATAL_ERROR "the package's version or maintainer is not ours: ${fields}")
endif()

# Unpacked as dpkg would install it: vornaflash finds our D2XX library beside it.
execute_process(COMMAND dpkg-deb -x ${packages} ${work}/root RESULT_VARIABLE unpacked)
if(NOT (unpacked EQUAL 0))
  message(FATAL_ERROR "dpkg-deb -x failed")
endif()
execute_process(COMMAND env -u LD_LIBRARY_PATH -u VORNA_D2XX_LIBRARY ${work}/root/usr/bin/vornaflash --version
                RESULT_VARIABLE ran OUTPUT_VARIABLE version ERROR_VARIABLE err)
if(NOT (ran EQUAL 0))
  message(FATAL_ERROR "vornaflash --version failed: ${version}${err}")
endif()
string(FIND "${version}" "${work}/root/usr/lib/${ARCH}/vornaflash/libftd2xx.so" at)
if(NOT (NOT at EQUAL -1))
  message(FATAL_ERROR "not our installed library: ${version}")
endif()
file(REMOVE_RECURSE ${work})
