# The Windows .exe carries its C and C++ runtime and thread library inside,
# so that it runs from any folder with no DLL beside it.
function(kavo_static_runtime target)
  if(WIN32)
    target_link_options(${target} PRIVATE -static -static-libgcc -static-libstdc++)
  endif()
endfunction()
