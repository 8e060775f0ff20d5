# SPDX-License-Identifier: Apache-2.0
# The program's size is memory paid on every run: the kernel maps program text around each
# page a run touches in blocks of many pages, so a smaller text means fewer resident pages.
# Unused functions and data are dropped at link time, and the program's own code is
# optimised for size (apply nimbrel_size_options to each target of ours): its running time
# is spent in the TLS and crypto libraries and in waiting for relays, not in our code.
# ELF targets only; sanitizer builds keep their own options.
if(WIN32 OR NIMBREL_SANITIZE)
  function(nimbrel_size_options)
  endfunction()
  return()
endif()
add_compile_options(-ffunction-sections -fdata-sections)
add_link_options(-Wl,--gc-sections)
function(nimbrel_size_options)
  foreach(target IN LISTS ARGN)
    # After the build type's -O flag, so this one wins.
    target_compile_options(${target} PRIVATE -Os)
  endforeach()
endfunction()
