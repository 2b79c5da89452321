# SPDX-License-Identifier: BSD-2-Clause-Patent
# nvmerec_kit(DIR <kit folder> IMAGE <NvmeRecordDxe.efi> [AARCH64_IMAGE <NvmeRecordDxe.efi>]
#             [ALL] [DEPENDS <targets>...])
# defines the `kit` target: dist/assemble_kit.sh lays out the integration kit
# in DIR (NvmeRecordPkg with the x64 image beside its INF, the AArch64 image
# in AARCH64/ beside it and the reference storage services' sources, the
# shell tools and fvtool.py in tools/, the stand-in drivers in standins/,
# INTEGRATION.md and LICENSE), after the targets that build the images.
# Without AARCH64_IMAGE the INF lists X64 alone. The tools and stand-ins of
# each architecture are taken from its driver image's folder, where both
# builds put every image (the AArch64 ones in tools/AARCH64, standins/AARCH64).
# The INF's VERSION_STRING is the project's version (the VERSION file). Both
# builds use it: the efi preset from its own images and a nested AArch64
# build of the driver (build/efi/kit, on request), the host preset from the
# x64 and AArch64 images it builds alongside (build/host/kit, with every
# build).
set(NVMEREC_KIT_IMAGES Prerequisite PassThruService SecurityService SataStorage ReadyListener Exclusion launch loadopt
    nvmerec)
function(nvmerec_kit)
  cmake_parse_arguments(KIT "ALL" "DIR;IMAGE;AARCH64_IMAGE" "DEPENDS" ${ARGN})
  if(NOT KIT_DIR OR NOT KIT_IMAGE)
    message(FATAL_ERROR "nvmerec_kit needs DIR and IMAGE")
  endif()
  set(all)
  if(KIT_ALL)
    set(all ALL)
  endif()
  add_custom_target(kit ${all}
    COMMAND ${PROJECT_SOURCE_DIR}/dist/assemble_kit.sh ${KIT_DIR} ${KIT_IMAGE} ${PROJECT_VERSION} ${KIT_AARCH64_IMAGE}
    COMMENT "Assembling the integration kit in ${KIT_DIR}"
    VERBATIM)
  if(KIT_DEPENDS)
    add_dependencies(kit ${KIT_DEPENDS})
  endif()
  # In the efi build the tools and stand-ins are targets of this build.
  foreach(image IN LISTS NVMEREC_KIT_IMAGES)
    if(TARGET ${image})
      add_dependencies(kit ${image})
    endif()
  endforeach()
endfunction()
