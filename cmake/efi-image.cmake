# efi_image(NAME SUBSYSTEM ENTRY SOURCES...): one PE32+ image for x64.
# Every image also links the freestanding runtime (memset and memcpy, which
# the compiler may emit calls to).
function(efi_image NAME SUBSYSTEM ENTRY)
  add_executable(${NAME} ${ARGN} ${PROJECT_SOURCE_DIR}/driver/runtime.cpp)
  target_include_directories(${NAME} PRIVATE ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR})
  target_compile_options(${NAME} PRIVATE ${NVMEREC_WARNINGS})
  set_target_properties(${NAME} PROPERTIES LINK_FLAGS "/subsystem:${SUBSYSTEM} /entry:${ENTRY}")
endfunction()
