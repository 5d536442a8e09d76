# Warnings for every target of the project, as an interface target.
add_library(kavo_warnings INTERFACE)
target_compile_options(kavo_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
  -Wno-sign-conversion)
if(KAVO_WERROR)
  target_compile_options(kavo_warnings INTERFACE -Werror)
endif()
