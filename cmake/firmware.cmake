# Firmware images (stick_add_firmware) and tests that run ARM images under QEMU (stick_add_qemu_test).

# stick_add_firmware(<name> [SOURCES] <src>... [LIBRARIES <lib>...] [STACK_SIZE <bytes>] [STACK_IN_CCM])
#
# Builds <name>.elf for the board of this build (STICK_BOARD: discovery or qemu),
# linked with that board's start-up code and linker script, plus <name>.bin,
# <name>.hex and <name>.map next to it, and prints the image's size. The stack is
# the board's default (2 KiB on the board, 16 KiB under QEMU) unless STACK_SIZE says;
# STACK_IN_CCM puts it at the bottom of the board's CCM instead of above the data.
function(stick_add_firmware name)
  if(NOT CMAKE_CROSSCOMPILING)
    message(FATAL_ERROR "stick_add_firmware(${name}): firmware images need an arm-none-eabi preset")
  endif()
  cmake_parse_arguments(FW "STACK_IN_CCM" "STACK_SIZE" "SOURCES;LIBRARIES" ${ARGN})
  add_executable(${name} ${FW_SOURCES} ${FW_UNPARSED_ARGUMENTS})
  set_target_properties(${name} PROPERTIES SUFFIX ".elf")
  target_link_libraries(${name} PRIVATE stick_board ${FW_LIBRARIES})
  get_property(script GLOBAL PROPERTY STICK_BOARD_LINKER_SCRIPT)
  if(script)
    set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${script})
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${name})
  target_link_options(${name} PRIVATE -Wl,-Map=${out}.map,--cref)
  if(FW_STACK_SIZE)
    target_link_options(${name} PRIVATE -Wl,--defsym=STACK_SIZE=${FW_STACK_SIZE})
  endif()
  if(FW_STACK_IN_CCM)
    target_link_options(${name} PRIVATE -Wl,--defsym=STACK_IN_CCM=1)
  endif()
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:${name}> ${out}.bin
    COMMAND ${CMAKE_OBJCOPY} -O ihex $<TARGET_FILE:${name}> ${out}.hex
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/size-report $<TARGET_FILE:${name}>
    BYPRODUCTS ${out}.bin ${out}.hex ${out}.map
    VERBATIM)
endfunction()

# Host builds find the ARM images of the other presets here.
set(STICK_DISCOVERY_DIR "${CMAKE_SOURCE_DIR}/build/discovery" CACHE PATH "Build folder of the discovery preset (board images)")
set(STICK_QEMU_DIR "${CMAKE_SOURCE_DIR}/build/qemu" CACHE PATH "Build folder of the qemu preset (semihosting images)")

# stick_add_qemu_test(<test-name> IMAGE <elf> [TIMEOUT <s>] [SHIFT <n>] [EXIT_CODE <c>] [QEMU_ARGS <arg>...])
#
# A CTest test that runs a semihosting image under QEMU and passes when the image
# exits with EXIT_CODE (default 0). <elf> is a path, usually under ${STICK_QEMU_DIR}; the test is skipped
# (not failed) when the image has not been built.
function(stick_add_qemu_test name)
  cmake_parse_arguments(QT "" "IMAGE;TIMEOUT;SHIFT;EXIT_CODE" "QEMU_ARGS" ${ARGN})
  if(NOT QT_IMAGE)
    message(FATAL_ERROR "stick_add_qemu_test(${name}): IMAGE is required")
  endif()
  if(NOT QT_TIMEOUT)
    set(QT_TIMEOUT 120)
  endif()
  if(NOT QT_SHIFT)
    set(QT_SHIFT 3)
  endif()
  if(NOT QT_EXIT_CODE)
    set(QT_EXIT_CODE 0)
  endif()
  add_test(NAME ${name}
    COMMAND ${CMAKE_SOURCE_DIR}/boards/qemu/run-image --timeout ${QT_TIMEOUT} --shift ${QT_SHIFT} --expect ${QT_EXIT_CODE}
            ${QT_IMAGE} -- ${QT_QEMU_ARGS})
  set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT ${QT_TIMEOUT})
endfunction()
