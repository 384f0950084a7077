# windows_path(<out> <path>): the path as a Windows program sees it. Under
# wine, the root of the host's file system is drive Z:.
function(windows_path out path)
  if(CMAKE_CROSSCOMPILING)
    string(REPLACE "/" "\\" native "${path}")
    set(${out} "Z:${native}" PARENT_SCOPE)
  else()
    file(TO_NATIVE_PATH "${path}" native)
    set(${out} "${native}" PARENT_SCOPE)
  endif()
endfunction()
