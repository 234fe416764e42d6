# Copies the WebGPU runtime SOURCE into each folder of DESTINATIONS ("|" between) when it
# exists and differs; removes stale copies when it does not, so a build
# without the runtime behaves as one.
string(REPLACE "|" ";" DESTINATIONS "${DESTINATIONS}")
foreach(dir IN LISTS DESTINATIONS)
  set(name libwebgpu_wrapper.so)
  if(EXISTS ${SOURCE})
    file(MAKE_DIRECTORY ${dir})
    file(COPY_FILE ${SOURCE} ${dir}/${name} ONLY_IF_DIFFERENT)
  elseif(EXISTS ${dir}/${name})
    file(REMOVE ${dir}/${name})
  endif()
endforeach()
