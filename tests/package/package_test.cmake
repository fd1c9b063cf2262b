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
foreach(file usr/bin/vornaflash usr/bin/vornaflashconfig usr/lib/vornaflash/libftd2xx.so
             usr/lib/udev/rules.d/60-vornaflash.rules usr/share/applications/vornaflashconfig.desktop
             usr/share/icons/hicolor/scalable/apps/vornaflashconfig.svg)
  string(FIND "${contents}" "./${file}" at)
  if(NOT (NOT at EQUAL -1))
  message(FATAL_ERROR "the package lacks ${file}:\n${contents}")
endif()
endforeach()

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
string(FIND "${version}" "${work}/root/usr/lib/vornaflash/libftd2xx.so" at)
if(NOT (NOT at EQUAL -1))
  message(FATAL_ERROR "not our installed library: ${version}")
endif()
file(REMOVE_RECURSE ${work})
