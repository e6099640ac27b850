# The layers of vardo.so include downwards only: lib/util includes nothing
# else of lib/ and only the utilities' public headers; lib/device includes
# util, its own headers and the device's public headers, never a service
# header (lib/service/ or include/adsb_service.h). lib/service is the top
# layer and may include any of them.
#
# SOURCE_DIR: the project's source directory.
cmake_minimum_required(VERSION 3.18)
set(util_public vardo_export.h Bit.h DataOutputFormats.h Json.h calendar.h error_callback.h)
set(device_public device_uhd.h device_uhd_c.h iq_payload.h)

function(headers_of layer out)
  file(GLOB_RECURSE paths ${SOURCE_DIR}/lib/${layer}/*.h)
  set(names)
  foreach(p ${paths})
    get_filename_component(n ${p} NAME)
    list(APPEND names ${n})
  endforeach()
  set(${out} ${names} PARENT_SCOPE)
endfunction()

headers_of(util util_own)
headers_of(device device_own)
set(allowed_util ${util_public} ${util_own})
set(allowed_device ${allowed_util} ${device_public} ${device_own})

set(fail FALSE)
foreach(layer util device)
  file(GLOB_RECURSE sources ${SOURCE_DIR}/lib/${layer}/*.h ${SOURCE_DIR}/lib/${layer}/*.cpp)
  foreach(src ${sources})
    file(STRINGS ${src} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line ${lines})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" header "${line}")
      get_filename_component(header ${header} NAME)
      if(NOT header IN_LIST allowed_${layer})
        file(RELATIVE_PATH rel ${SOURCE_DIR} ${src})
        message(SEND_ERROR "${rel} includes \"${header}\": not a header of lib/${layer} or below")
        set(fail TRUE)
      endif()
    endforeach()
  endforeach()
endforeach()
if(fail)
  message(FATAL_ERROR "an include reaches up across the layers of lib/")
endif()
