# Common settings for the project's own targets: warnings as errors, sanitizers, platform.

if(BRELLOW_SANITIZE)
  set(_brellow_san_flags -fsanitize=${BRELLOW_SANITIZE} -fno-omit-frame-pointer -g)
  if(BRELLOW_SANITIZE MATCHES "undefined")
    # Plug-ins are built without the type information the vptr check needs.
    list(APPEND _brellow_san_flags -fno-sanitize=vptr -fno-sanitize-recover=undefined)
  endif()
  add_compile_options(${_brellow_san_flags})
  add_link_options(${_brellow_san_flags})
endif()

if(WIN32)
  set(BRELLOW_PLATFORM win32)
else()
  set(BRELLOW_PLATFORM posix)
endif()

# brellow_target(<target>): warnings and definitions every project target gets.
# Headers are included by folder ("net/socket.h") from the project root.
function(brellow_target target)
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Werror
    -Werror=non-virtual-dtor -Woverloaded-virtual -Werror=return-type
    -Wno-missing-field-initializers)
  if(WIN32)
    target_compile_definitions(${target} PRIVATE UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX
                               _WIN32_WINNT=0x0601)
  endif()
endfunction()

# brellow_platform_sources(<target> <stem>...): adds <stem>_posix.cpp or <stem>_win32.cpp.
function(brellow_platform_sources target)
  foreach(stem IN LISTS ARGN)
    target_sources(${target} PRIVATE ${stem}_${BRELLOW_PLATFORM}.cpp)
  endforeach()
endfunction()
