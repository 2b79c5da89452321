# SPDX-License-Identifier: BSD-2-Clause-Patent
# How the driver's own code is generated in NvmeRecordDxe.efi. The image
# build uses it, and so does the host build of the same sources that
# scripts/bench.sh counts (tests/release), so that the benchmark measures the
# code that ships.
#
# Freestanding C++: only the compiler's own C headers (stdint.h, stddef.h),
# no exceptions, no RTTI, no red zone (firmware interrupt handlers run on the
# same stack), no stack protector, no unwind tables, no guards for static
# locals.
set(NVMEREC_FREESTANDING_FLAGS
    -ffreestanding -nostdlibinc -fno-exceptions -fno-rtti -mno-red-zone -fno-stack-protector
    -fno-unwind-tables -fno-asynchronous-unwind-tables -fno-threadsafe-statics)

# With a Windows target: no stack probes (there is no __chkstk to call), no
# MSVC language extensions.
set(NVMEREC_WINDOWS_TARGET_FLAGS -mno-stack-arg-probe -fno-ms-compatibility)

# The host build of the shipped code uses the image's calling convention
# (Microsoft x64 for every function, as in the image) in ELF objects that the
# host linker takes.
set(NVMEREC_SHIPPED_HOST_TARGET --target=x86_64-pc-windows-elf)

# Every function and every constant in a section of its own, so that the
# linker keeps only what is referenced (/opt:ref): memset and memcpy stay out
# of the image unless the compiler emitted a call to them.
set(NVMEREC_SECTION_FLAGS -ffunction-sections -fdata-sections)

# Code is compiled for size, but for ZeroFill, compiled for speed: it clears
# the 4,096-byte identify buffer of every namespace, and at -O2 the compiler
# widens its byte loop into vector stores (Start's own instructions per
# namespace about 1,300 instead of about 18,000: four instructions a byte).
set(NVMEREC_HOT_SOURCES driver/zero_fill.cpp)
set(NVMEREC_HOT_FLAGS -O2)
set(NVMEREC_COLD_FLAGS -Oz)

# nvmerec_driver_codegen(SOURCES...): gives each of the driver's SOURCES (as
# listed in DRIVER_SOURCES, absolute) its hot or cold flags, for the targets
# of the calling directory (source properties are scoped to a directory, so
# the host tests' own build of the same files is left as it is).
function(nvmerec_driver_codegen)
  set(hot ${NVMEREC_HOT_SOURCES})
  list(TRANSFORM hot PREPEND ${PROJECT_SOURCE_DIR}/)
  foreach(source IN LISTS ARGN)
    if(source IN_LIST hot)
      set(flags ${NVMEREC_HOT_FLAGS})
    else()
      set(flags ${NVMEREC_COLD_FLAGS})
    endif()
    set_source_files_properties(${source} PROPERTIES COMPILE_OPTIONS "${flags};${NVMEREC_SECTION_FLAGS}")
  endforeach()
endfunction()
